#pragma once
// The adapters' hop to the blocking pool.

#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/runtime.hpp"

namespace td_infra {

// Runs an adapter's blocking work (files, SQLite, secret calls) on the blocking pool; a job that
// threw or a pool that is shut down becomes the adapter's own error through `on_fail`.
template <class F, class OnFail, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_on_blocking_pool(F job, OnFail on_fail) {
    auto r = co_await tdlib::async::run_blocking(std::move(job));
    if (!r) co_return std::unexpected(on_fail(r.error().to_string()));
    co_return std::move(*r);
}

}  // namespace td_infra
