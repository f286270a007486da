/*
 * Connects to one peer by running several dial attempts with staggered starts and keeping the
 * first connection that succeeds. connect_with_staggered_retry spawns one task per start offset up
 * front; a task sleeps out its offset, then races the dial against its own timeout. Results are
 * taken in the order the tasks finish, so a late attempt can win over an earlier one that is still
 * dialling. The first success aborts the rest; if none succeeds, the collected failures become the
 * error text.
 */
#include "td_infra/network/staggered_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tdlib/async/task_set.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::network::staggered_connect {
namespace {

constexpr const char* kTarget = "td_infra::network::staggered_connect";

using tdlib::p2p::Connection;
using Ms = std::chrono::milliseconds;

class EndpointDialer final : public Dialer {
public:
    explicit EndpointDialer(std::shared_ptr<tdlib::p2p::Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    boost::asio::awaitable<std::expected<Connection, std::string>> connect(tdlib::p2p::DialAddress address,
                                                                           std::string alpn) override {
        // This copy lives in the coroutine frame and keeps the endpoint alive while the dial is
        // suspended, even if the dialer itself is destroyed.
        auto endpoint = endpoint_;
        auto c = co_await endpoint->connect(std::move(address), std::move(alpn));
        if (!c) co_return std::unexpected(c.error().to_string());
        co_return std::move(*c);
    }
    std::optional<std::vector<tdlib::p2p::PathInfo>> paths(const tdlib::p2p::EndpointId& peer) const override {
        return endpoint_->paths(peer);
    }

private:
    std::shared_ptr<tdlib::p2p::Endpoint> endpoint_;
};

// Tasks finish in no fixed order, so the attempt number travels with the result for the logs and
// the failure text.
struct Outcome {
    std::uint64_t attempt = 0;
    std::expected<Connection, std::string> result;
};

// Arguments by value: the task outlives nothing of its caller.
boost::asio::awaitable<Outcome> attempt(std::shared_ptr<Dialer> endpoint, tdlib::p2p::DialAddress address,
                                        std::string alpn, std::string purpose, Ms offset, Ms timeout, std::uint64_t n) {
    using namespace boost::asio::experimental::awaitable_operators;
    // With as_tuple a cancelled wait hands back its error code instead of throwing, which is what
    // the check after the start delay relies on.
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    const auto ex = co_await boost::asio::this_coro::executor;
    if (offset.count() > 0) {
        boost::asio::steady_timer start(ex, offset);
        // Woken early only when the call abandoned this attempt: it must not dial, nor say it does.
        if (auto [ec] = co_await start.async_wait(use_tuple); ec)
            co_return Outcome{n, std::unexpected(std::string("abandoned before it started"))};
    }
    const auto timeout_ms = static_cast<std::uint64_t>(timeout.count());
    TD_DEBUG(kTarget, "connect attempt started", {"purpose", purpose}, {"attempt", n}, {"timeout_ms", timeout_ms});
    // Copied now because address is moved into the dial below, and the peer id is still needed for
    // the path lookup and the log line.
    const auto peer = address.id;
    // The clock starts after the offset has passed: with an offset of 500 ms and a timeout of 3000
    // ms, the attempt gives up about 3500 ms after it was spawned.
    boost::asio::steady_timer deadline(ex, timeout);
    auto connect = endpoint->connect(std::move(address), alpn);
    auto expiry = deadline.async_wait(use_tuple);
    // The side that completes first cancels the other. A dial that returns an error also completes
    // the race, so a refused dial is reported at once and does not wait for the deadline.
    auto raced = co_await (std::move(connect) || std::move(expiry));

    if (raced.index() == 1) co_return Outcome{n, std::unexpected(fmt::format("timed out after {}ms", timeout_ms))};
    auto connected = std::move(std::get<0>(raced));
    if (!connected) co_return Outcome{n, std::unexpected(std::move(connected.error()))};
    std::optional<std::vector<tdlib::p2p::PathInfo>> paths;
    try {
        paths = endpoint->paths(peer);
    } catch (const std::exception&) {
        // Only a log line depends on it.
    }
    TD_INFO(kTarget, "connection path selected", {"purpose", purpose}, {"attempt", n}, {"peer", peer.short_hex()},
            {"conn_type", connection_type_label(paths)});
    co_return Outcome{n, std::move(*connected)};
}

}  // namespace

std::shared_ptr<Dialer> endpoint_dialer(std::shared_ptr<tdlib::p2p::Endpoint> endpoint) {
    return std::make_shared<EndpointDialer>(std::move(endpoint));
}

// Active remotes are joined with commas in the order given. No list at all gives "unavailable",
// while a list without an active path gives "no_active_paths".
std::string connection_type_label(const std::optional<std::vector<tdlib::p2p::PathInfo>>& paths) {
    if (!paths) return "unavailable";
    std::string out;
    for (const auto& p : *paths) {
        if (!p.active) continue;
        if (!out.empty()) out += ',';
        out += p.remote.to_string();
    }
    return out.empty() ? "no_active_paths" : out;
}

boost::asio::awaitable<std::expected<Connection, std::string>> connect_with_staggered_retry(
    std::shared_ptr<Dialer> endpoint, PeerDialAddress address, std::string alpn, std::string purpose,
    StaggeredSchedule schedule) {
    const auto dial = to_dial_address(address);
    tdlib::async::TaskSet<Outcome> attempts(co_await boost::asio::this_coro::executor);
    std::uint64_t n = 0;
    // Numbering starts at 1, so offsets {0, 500} become attempts 1 and 2. Attempt 2 keeps its
    // offset even when attempt 1 fails early.
    for (const auto offset : schedule.start_offsets)
        attempts.spawn(attempt(endpoint, dial, alpn, purpose, offset, schedule.attempt_timeout, ++n));

    std::string failures;
    auto add_failure = [&failures](std::string entry) {
        if (!failures.empty()) failures += "; ";
        failures += entry;
    };
    // There are two layers of failure: the task itself may have failed, or it ran and its Outcome
    // carries a connect error. Neither ends the loop, as another attempt may still succeed.
    while (auto next = co_await attempts.join_next()) {
        if (!*next) {
            const auto text = next->error().to_string();
            TD_WARN(kTarget, "connect attempt task failed", {"purpose", purpose}, {"error", text});
            add_failure(fmt::format("task failed: {}", text));
            continue;
        }
        auto& outcome = **next;
        if (outcome.result) {
            if (outcome.attempt > 1)
                TD_DEBUG(kTarget, "connection succeeded on staggered retry", {"purpose", purpose}, {"attempt", outcome.attempt});
            // Attempts still sleeping or dialling end here; one that connected meanwhile is dropped with its set.
            attempts.abort_all();
            co_return std::move(*outcome.result);
        }
        TD_DEBUG(kTarget, "connect attempt failed", {"purpose", purpose}, {"attempt", outcome.attempt},
                 {"error", outcome.result.error()});
        add_failure(fmt::format("attempt {}: {}", outcome.attempt, outcome.result.error()));
    }
    // Reached when no attempt is left. The entries stand in order of completion, such as "attempt
    // 2: ...; attempt 1: timed out after 3000ms".
    co_return std::unexpected(std::move(failures));
}

}  // namespace td_infra::network::staggered_connect
