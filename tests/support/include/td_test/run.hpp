#pragma once
// Runs one coroutine to completion on a private io_context and returns its value; an exception
// it throws is rethrown here. Header-only: the test target brings Boost.Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace td_test {

template <class T>
T run(boost::asio::awaitable<T> a) {
    boost::asio::io_context io;
    std::exception_ptr error;
    const auto done = [&](std::exception_ptr e) { error = e; };
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(a), done);
        io.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> out;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); }, done);
        io.run();
        if (error) std::rethrow_exception(error);
        return std::move(*out);
    }
}

}  // namespace td_test
