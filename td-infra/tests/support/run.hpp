#pragma once
// Runs one coroutine to completion on a private io_context.

#include <boost/asio/awaitable.hpp>
#include "tdlib/crypto/crypto.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace td_infra_test {

template <class T>
T run(boost::asio::awaitable<T> a) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    io.run();
    return fut.get();
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Predictable bytes for golden outputs: 0, 1, 2, ... continuing across calls.
class CountingRandom final : public tdlib::crypto::RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) b = next_++;
    }

private:
    std::uint8_t next_ = 0;
};

}  // namespace td_infra_test
