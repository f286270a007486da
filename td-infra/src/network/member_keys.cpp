/*
 * Holds the members' key fingerprints in memory, so that a remote key can be tested without a
 * repository read, and uses them to tell a listener which stored peer addresses belong to members.
 * MemberKeyCache wraps the member repository: refresh loads the rows, and later writes go to the
 * repository first and reach the cache when they succeed. MemberEndpointBook wraps the address
 * repository in the same way and calls its listener after a successful change. A cache that has
 * not been filled knows no members.
 */
#include "td_infra/network/member_keys.hpp"

#include <algorithm>

#include "td_infra/network/peer_dial_address.hpp"

namespace td_infra::network {
namespace {

// Cached fingerprints are compared with ungrouped() text, so the separators must go: "AB12-CD34"
// becomes "AB12CD34".
std::string without_dashes(std::string text) {
    std::erase(text, '-');
    return text;
}

}  // namespace

MemberKeyCache::MemberKeyCache(std::shared_ptr<td_core::ports::MemberRepositoryPort> inner,
                               std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints)
    : inner_(std::move(inner)), fingerprints_(std::move(fingerprints)) {}

boost::asio::awaitable<std::expected<void, td_core::MembershipError>> MemberKeyCache::refresh() {
    // Fetched before the lock is taken, so the mutex is not held across a suspension. A failed
    // fetch returns with the old cache intact.
    auto rows = co_await inner_->list();
    if (!rows) co_return std::unexpected(rows.error());
    std::lock_guard lk(mu_);
    by_device_.clear();
    fingerprints_held_.clear();
    for (const auto& m : *rows) {
        auto fp = without_dashes(m.identity_fingerprint.as_str());
        by_device_[m.device_id.str()] = fp;
        // Counted because devices may share a fingerprint: with two holders the count is 2, and
        // dropping one device leaves 1, so contains still answers true.
        ++fingerprints_held_[fp];
    }
    co_return std::expected<void, td_core::MembershipError>{};
}

bool MemberKeyCache::contains(const tdlib::p2p::EndpointId& remote) const {
    auto fp = fingerprints_->derive_fingerprint(remote.bytes);
    // A key that yields no fingerprint is treated as a stranger.
    if (!fp) return false;
    const auto key = fp->ungrouped();
    std::lock_guard lk(mu_);
    return fingerprints_held_.contains(key);
}

std::optional<std::string> MemberKeyCache::device_of(const tdlib::p2p::EndpointId& remote) const {
    auto fp = fingerprints_->derive_fingerprint(remote.bytes);
    if (!fp) return std::nullopt;
    const auto key = fp->ungrouped();
    std::lock_guard lk(mu_);
    // A scan over the devices, as the map is keyed the other way. If two devices share the
    // fingerprint, the first one met is returned.
    for (const auto& [device, fingerprint] : by_device_)
        if (fingerprint == key) return device;
    return std::nullopt;
}

void MemberKeyCache::put(const std::string& device, std::string fingerprint) {
    std::lock_guard lk(mu_);
    // The device's old fingerprint is released before the new one is counted. Going from A to B
    // takes A from 1 to 0, which erases it, and B from 0 to 1. Storing the same fingerprint again
    // ends at the same count. Readers see none of the steps between, since the lock covers them.
    if (auto it = by_device_.find(device); it != by_device_.end()) {
        if (auto held = fingerprints_held_.find(it->second); held != fingerprints_held_.end() && --held->second == 0)
            fingerprints_held_.erase(held);
    }
    ++fingerprints_held_[fingerprint];
    by_device_[device] = std::move(fingerprint);
}

void MemberKeyCache::drop(const std::string& device) {
    std::lock_guard lk(mu_);
    auto it = by_device_.find(device);
    if (it == by_device_.end()) return;
    // The count goes down first, because it->second is the key needed to find it and is gone once
    // the device entry is erased.
    if (auto held = fingerprints_held_.find(it->second); held != fingerprints_held_.end() && --held->second == 0)
        fingerprints_held_.erase(held);
    by_device_.erase(it);
}

boost::asio::awaitable<std::expected<std::optional<td_core::SpaceMember>, td_core::MembershipError>> MemberKeyCache::get(
    const td_core::DeviceId& device_id) {
    co_return co_await inner_->get(device_id);
}

boost::asio::awaitable<std::expected<std::vector<td_core::SpaceMember>, td_core::MembershipError>> MemberKeyCache::list() {
    co_return co_await inner_->list();
}

boost::asio::awaitable<std::expected<void, td_core::MembershipError>> MemberKeyCache::upsert(const td_core::SpaceMember& member) {
    // Copied: the caller's member may be gone by the time the write returns.
    auto device = member.device_id.str();
    auto fingerprint = without_dashes(member.identity_fingerprint.as_str());
    auto written = co_await inner_->upsert(member);
    if (written) put(device, std::move(fingerprint));
    co_return written;
}

boost::asio::awaitable<std::expected<bool, td_core::MembershipError>> MemberKeyCache::remove(const td_core::DeviceId& device_id) {
    auto device = device_id.str();
    auto removed = co_await inner_->remove(device_id);
    // This tests that the call succeeded, not the bool inside it. Dropping a device the cache does
    // not hold does nothing.
    if (removed) drop(device);
    co_return removed;
}

std::vector<tdlib::p2p::EndpointId> member_endpoints(const std::vector<td_core::PeerAddressRecord>& rows,
                                                     const MemberKeyCache& keys) {
    std::vector<tdlib::p2p::EndpointId> out;
    for (const auto& row : rows) {
        auto address = decode_peer_dial_address(row.addr_blob);
        // A row that cannot be decoded is skipped, so one bad blob does not hide the other
        // members.
        if (!address) continue;
        const tdlib::p2p::EndpointId id{address->id.bytes};
        if (keys.contains(id)) out.push_back(id);
    }
    return out;
}

MemberEndpointBook::MemberEndpointBook(std::shared_ptr<td_core::ports::PeerAddressRepository> inner,
                                       std::shared_ptr<MemberKeyCache> keys)
    : inner_(std::move(inner)), keys_(std::move(keys)) {}

boost::asio::awaitable<std::vector<tdlib::p2p::EndpointId>> MemberEndpointBook::current() {
    auto rows = co_await inner_->list();
    if (!rows) co_return std::vector<tdlib::p2p::EndpointId>{};
    co_return member_endpoints(*rows, *keys_);
}

void MemberEndpointBook::listen(Listener listener) {
    std::lock_guard lk(mu_);
    // There is one slot: a new listener replaces the one before.
    listener_ = std::move(listener);
}

boost::asio::awaitable<void> MemberEndpointBook::tell() {
    Listener listener;
    {
        // The listener is copied under the lock and called outside it, so it may itself call
        // listen without a deadlock, and the lock is not held while current waits. A listener
        // replaced during that wait still gets this one call.
        std::lock_guard lk(mu_);
        listener = listener_;
    }
    if (!listener) co_return;
    auto ids = co_await current();
    listener(std::move(ids));
}

boost::asio::awaitable<std::expected<std::optional<td_core::PeerAddressRecord>, td_core::PeerAddressRepositoryError>>
MemberEndpointBook::get(const td_core::DeviceId& device_id) {
    co_return co_await inner_->get(device_id);
}

boost::asio::awaitable<std::expected<void, td_core::PeerAddressRepositoryError>> MemberEndpointBook::upsert(
    const td_core::PeerAddressRecord& record) {
    auto written = co_await inner_->upsert(record);
    // Awaited before returning, so a set listener has been told by the time the caller sees the
    // result.
    if (written) co_await tell();
    co_return written;
}

boost::asio::awaitable<std::expected<std::vector<td_core::PeerAddressRecord>, td_core::PeerAddressRepositoryError>>
MemberEndpointBook::list() {
    co_return co_await inner_->list();
}

boost::asio::awaitable<std::expected<void, td_core::PeerAddressRepositoryError>> MemberEndpointBook::remove(
    const td_core::DeviceId& device_id) {
    auto removed = co_await inner_->remove(device_id);
    if (removed) co_await tell();
    co_return removed;
}

}  // namespace td_infra::network
