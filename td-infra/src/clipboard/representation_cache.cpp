/*
 * Keeps recent representation bytes in memory within an entry limit and a byte limit. The map
 * holds the bytes and their status, while order_ holds the ids from oldest to newest insertion;
 * mu_ guards both along with the running byte total. Each put evicts until both limits hold,
 * taking Spooled entries before others. The awaitable methods wrap the synchronous ones and do not
 * suspend while the lock is held.
 */
#include "td_infra/clipboard/representation_cache.hpp"

#include <algorithm>
#include <limits>

namespace td_infra::clipboard::representation_cache {

namespace {
// Adds without wrapping: a sum past the 64-bit maximum stays at the maximum, so an overflow cannot
// make the cache look nearly empty.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t size_of(const td_core::SharedBytes& bytes) { return bytes ? bytes->size() : 0; }
}  // namespace

// Finds the oldest id with the given status. Ids in order that have no map entry are skipped. The
// scan is linear, so its cost grows with the number of cached entries.
std::optional<std::size_t> position_with_status(const std::deque<td_core::RepresentationId>& order,
                                                const EntryMap& entries, CachedBytesStatus status) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto it = entries.find(order[i]);
        if (it != entries.end() && it->second.status == status) return i;
    }
    return std::nullopt;
}

RepresentationCache::RepresentationCache(std::uint64_t max_entries, std::uint64_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

// The caller must already hold mu_, as this does not lock. It updates the byte total, the map and
// order_ together, and does nothing for an unknown id.
void RepresentationCache::drop_locked(const td_core::RepresentationId& id) {
    if (auto it = entries_.find(id); it != entries_.end()) {
        current_bytes_ = sat_sub(current_bytes_, size_of(it->second.bytes));
        entries_.erase(it);
    }
    std::erase(order_, id);
}

void RepresentationCache::put_now(const td_core::RepresentationId& id, td_core::SharedBytes bytes) {
    if (!bytes) bytes = td_core::share_bytes({});
    std::lock_guard lk(mu_);
    // Dropping an older entry first keeps its size from being counted twice and its id from
    // appearing twice in order_. A repeated put therefore also makes the id the newest again and
    // resets its status to Pending.
    drop_locked(id);
    current_bytes_ = sat_add(current_bytes_, bytes->size());
    entries_.insert_or_assign(id, CachedBytes{std::move(bytes), CachedBytesStatus::Pending});
    order_.push_back(id);
    // With max_entries 2, A Pending, B Spooled and a new C, the size is 3, so B goes although A is
    // older. If nothing is Spooled, the oldest entry goes. A payload larger than max_bytes_ on its
    // own empties the cache, itself included, so a put does not guarantee a later hit.
    while (entries_.size() > max_entries_ || current_bytes_ > max_bytes_) {
        td_core::RepresentationId victim;
        if (auto pos = position_with_status(order_, entries_, CachedBytesStatus::Spooled)) {
            // The id is moved out before the erase, which would otherwise destroy it or shift
            // another id into its place.
            victim = std::move(order_[*pos]);
            order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(*pos));
        } else if (order_.empty()) {
            // With no id left to evict the loop could not make progress, so it stops.
            break;
        } else {
            victim = std::move(order_.front());
            order_.pop_front();
        }
        if (auto it = entries_.find(victim); it != entries_.end()) {
            current_bytes_ = sat_sub(current_bytes_, size_of(it->second.bytes));
            entries_.erase(it);
        }
    }
}

// Returns null for an unknown id. A read does not change order_, so eviction follows insertion
// order and not last use.
td_core::SharedBytes RepresentationCache::get_now(const td_core::RepresentationId& id) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    return it->second.bytes;
}

// Does nothing if the entry has already been evicted, so a late status change cannot bring back an
// entry without bytes.
void RepresentationCache::set_status_now(const td_core::RepresentationId& id, CachedBytesStatus status) {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.status = status;
}

void RepresentationCache::remove_now(const td_core::RepresentationId& id) {
    std::lock_guard lk(mu_);
    drop_locked(id);
}

std::optional<CachedBytesStatus> RepresentationCache::status_of(const td_core::RepresentationId& id) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.status;
}

std::uint64_t RepresentationCache::current_bytes() const {
    std::lock_guard lk(mu_);
    return current_bytes_;
}

std::size_t RepresentationCache::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

boost::asio::awaitable<void> RepresentationCache::put(const td_core::RepresentationId& id, td_core::SharedBytes bytes) {
    put_now(id, std::move(bytes));
    co_return;
}
boost::asio::awaitable<td_core::SharedBytes> RepresentationCache::get(const td_core::RepresentationId& id) {
    co_return get_now(id);
}
boost::asio::awaitable<void> RepresentationCache::mark_spooled(const td_core::RepresentationId& id) {
    set_status_now(id, CachedBytesStatus::Spooled);
    co_return;
}
boost::asio::awaitable<void> RepresentationCache::mark_spooling(const td_core::RepresentationId& id) {
    set_status_now(id, CachedBytesStatus::Spooling);
    co_return;
}
boost::asio::awaitable<void> RepresentationCache::remove(const td_core::RepresentationId& id) {
    remove_now(id);
    co_return;
}
boost::asio::awaitable<void> RepresentationCache::set_status(const td_core::RepresentationId& id,
                                                             CachedBytesStatus status) {
    set_status_now(id, status);
    co_return;
}

}  // namespace td_infra::clipboard::representation_cache
