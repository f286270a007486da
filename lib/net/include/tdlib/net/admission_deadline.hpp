#pragma once
// The whole-step deadline of a place, for every door that runs on Asio: a timer at the place's
// deadline, fixed when it was taken. At that moment an unproven place expires: it is freed and
// `on_expire` runs when given (a door that answers a lapse otherwise than a takeover: a refusal,
// another close code), else its on_evict. Releasing it first makes the timer a no-op and cancels
// it; so does proving it, unless the door's step holds its holder to the deadline after proof too
// (`AfterProof::step_goes_on`: a handshake whose peer is known by its key before it has shown it
// holds that key), where a proven place is kept and only `on_expire` runs. Like on_evict,
// `on_expire` runs on the timer's thread: it only hands the close to its own connection.
#include <boost/asio/any_io_executor.hpp>

#include "tdlib/net/admission.hpp"

namespace tdlib::net {

enum class AfterProof : bool { deadline_ends, step_goes_on };

void watch_deadline(const boost::asio::any_io_executor& ex, Place& place, Admission::OnEvict on_expire = nullptr,
                    AfterProof after_proof = AfterProof::deadline_ends);

}  // namespace tdlib::net
