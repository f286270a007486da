#pragma once
// A timer on a place's whole-step deadline, for doors that run on Asio: at the deadline an
// unproven place expires (freed, its on_evict called); releasing or proving it first makes the
// timer a no-op and cancels it.
#include <boost/asio/any_io_executor.hpp>

#include "tdlib/net/admission.hpp"

namespace tdlib::net {

void watch_deadline(const boost::asio::any_io_executor& ex, Place& place);

}  // namespace tdlib::net
