#pragma once
// An HTTP handler served on a free port of 127.0.0.1 (or of `address`) for a test's lifetime. Include only in tests
// linked with tdlib_http.
#include <expected>
#include <string>

#include <gtest/gtest.h>

#include "tdlib/async/runtime.hpp"
#include "tdlib/http/http.hpp"

namespace td_test::http {

struct Served {
    tdlib::async::Runtime rt;
    tdlib::async::CancellationToken stop;
    std::uint16_t port = 0;
    tdlib::async::JoinHandle<std::expected<void, std::string>> task;

    explicit Served(tdlib::http::Handler h, std::size_t threads = 2, tdlib::http::ServerLimits limits = {},
                    std::string address = "127.0.0.1")
        : rt(tdlib::async::Runtime::Options{.worker_threads = threads}) {
        auto l = rt.block_on(tdlib::http::Listener::bind(std::move(address), 0));
        EXPECT_TRUE(l.has_value());
        port = l->port();
        task = rt.spawn(tdlib::http::serve(std::move(*l), std::move(h), stop, limits));
    }
    std::expected<void, std::string> shut_down() {
        stop.cancel();
        auto r = rt.block_on(task.join());
        return r ? *r : std::unexpected(r.error().to_string());
    }
    ~Served() {
        if (!task.is_finished()) (void)shut_down();
    }
};

}  // namespace td_test::http
