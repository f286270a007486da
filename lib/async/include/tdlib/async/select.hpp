#pragma once
// A fair wait on two channel receivers: each pass looks at the two in a random order, so neither
// can starve the other, and an item is only taken from the side that is returned.

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/detail/wait.hpp"
#include "tdlib/async/mpsc.hpp"

namespace tdlib::async {

// Which side answered: its item, or nullopt when that channel is closed and drained.
template <class A, class B>
using Either = std::variant<std::optional<A>, std::optional<B>>;

template <class A, class B>
boost::asio::awaitable<Either<A, B>> recv_either(mpsc::Receiver<A>& a, mpsc::Receiver<B>& b) {
    using Out = Either<A, B>;
    auto look_a = [&a]() -> std::optional<Out> {
        auto r = a.try_recv();
        if (r) return Out(std::in_place_index<0>, std::move(*r));
        if (r.error() == TryRecvError::Closed) return Out(std::in_place_index<0>, std::nullopt);
        return std::nullopt;
    };
    auto look_b = [&b]() -> std::optional<Out> {
        auto r = b.try_recv();
        if (r) return Out(std::in_place_index<1>, std::move(*r));
        if (r.error() == TryRecvError::Closed) return Out(std::in_place_index<1>, std::nullopt);
        return std::nullopt;
    };
    for (;;) {
        const auto ea = a.wait_list().epoch();
        const auto eb = b.wait_list().epoch();
        if (detail::coin_flip()) {
            if (auto r = look_a()) co_return std::move(*r);
            if (auto r = look_b()) co_return std::move(*r);
        } else {
            if (auto r = look_b()) co_return std::move(*r);
            if (auto r = look_a()) co_return std::move(*r);
        }
        co_await detail::wait({&a.wait_list(), ea}, {&b.wait_list(), eb});
    }
}

}  // namespace tdlib::async
