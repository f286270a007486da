#pragma once
// Cancellation tokens: cancel() is sticky; a child is cancelled with its parent, and a child made
// after the parent was cancelled starts cancelled. Cancelling a child leaves the parent alone.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/detail/wait.hpp"

namespace tdlib::async {

class CancellationToken {
public:
    CancellationToken();

    CancellationToken child_token() const;
    void cancel() const;
    bool is_cancelled() const noexcept;
    // Resumes once the token is cancelled (at once when it already is).
    boost::asio::awaitable<void> cancelled() const;

    detail::WaitList& wait_list() const noexcept;

    friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept { return a.s_ == b.s_; }

private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace tdlib::async
