/*
 * Records which IP addresses members connect from, so that a later start can load them. load has
 * to run first, because it stores the executor on which seen spawns its writes. seen does not
 * wait: it ignores strangers and pairs written recently, then leaves the database work to a
 * spawned coroutine. The mutex guards the executor and the table of recent writes.
 */
#include "td_infra/network/member_sources.hpp"

#include <boost/asio/this_coro.hpp>

#include "tdlib/log/log.hpp"

namespace td_infra::network {
namespace {

constexpr const char* kTarget = "td_infra::network::member_sources";
// Pairs of member and address written in this run that are remembered; past it, all are forgotten
// (the next sighting of each costs one write again).
constexpr std::size_t kWrittenRemembered = 1024;

}  // namespace

MemberSourceBook::MemberSourceBook(std::shared_ptr<db::repositories::SqliteMemberSourceRepository> repo,
                                   std::shared_ptr<MemberKeyCache> keys,
                                   std::shared_ptr<const tdlib::async::ClockPort> clock,
                                   std::chrono::milliseconds rewrite_after)
    : repo_(std::move(repo)), keys_(std::move(keys)), clock_(std::move(clock)), rewrite_after_(rewrite_after) {}

boost::asio::awaitable<std::vector<boost::asio::ip::address>> MemberSourceBook::load() {
    {
        auto ex = co_await boost::asio::this_coro::executor;
        std::lock_guard lk(mu_);
        ex_ = std::move(ex);
    }
    std::vector<boost::asio::ip::address> out;
    auto rows = co_await repo_->load();
    if (!rows) {
        TD_WARN(kTarget, "members' last addresses could not be read; members coming from them are strangers until they prove their keys",
                {"error", rows.error()});
        co_return out;
    }
    for (const auto& text : *rows) {
        boost::system::error_code ec;
        auto a = boost::asio::ip::make_address(text, ec);
        // Stored text that is not an IP address is skipped, and the rest still load.
        if (!ec) out.push_back(a);
    }
    co_return out;
}

void MemberSourceBook::seen(const tdlib::p2p::EndpointId& remote, const boost::asio::ip::address& from) {
    auto device = keys_->device_of(remote);
    if (!device) return;
    auto address = from.to_string();
    // The steady clock measures the rewrite interval, so wall clock changes do not disturb it. The
    // stored time comes from clock_ instead.
    const auto now = std::chrono::steady_clock::now();
    tdlib::async::Executor ex;
    {
        std::lock_guard lk(mu_);
        if (!ex_) return;
        auto key = std::make_pair(*device, address);
        // With an interval of 60 minutes, sightings at 0 and 20 minutes cost one write, and one at
        // 60 writes again.
        if (auto it = written_.find(key); it != written_.end() && now - it->second < rewrite_after_) return;
        if (written_.size() >= kWrittenRemembered) written_.clear();
        // Marked before the write is done, so a burst of sightings spawns one write.
        written_[std::move(key)] = now;
        ex = *ex_;
    }
    (void)tdlib::async::spawn(ex, write(shared_from_this(), std::move(*device), std::move(address)));
}

boost::asio::awaitable<void> MemberSourceBook::write(std::shared_ptr<MemberSourceBook> self, std::string device,
                                                     std::string address) {
    // Milliseconds to whole seconds, rounded down: 1999 becomes 1.
    const auto seen_at = self->clock_->now_ms() / 1000;
    auto done = co_await self->repo_->record(device, address, seen_at);
    if (!done) {
        TD_WARN(kTarget, "a member's address could not be stored; the next start will not know it", {"error", done.error()});
        std::lock_guard lk(self->mu_);
        // Takes back the mark set by seen, so the next sighting tries again without waiting out
        // the interval.
        self->written_.erase(std::make_pair(device, address));
    }
}

}  // namespace td_infra::network
