#pragma once
// In-memory bytes of staged representations, from capture until they are safe on disk. Bounded by
// entry count and total bytes; over a bound it drops entries already spooled first, then the
// oldest put.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "td_core/clipboard/storage_ports.hpp"

namespace td_infra::clipboard::representation_cache {

using td_core::clipboard::CachedBytesStatus;

struct CachedBytes {
    td_core::SharedBytes bytes;
    CachedBytesStatus status = CachedBytesStatus::Pending;
};

using EntryMap = std::unordered_map<td_core::RepresentationId, CachedBytes>;

// Position in `order` of the first id whose entry is in `entries` with `status`; ids no longer in
// the map are counted and skipped.
std::optional<std::size_t> position_with_status(const std::deque<td_core::RepresentationId>& order,
                                                const EntryMap& entries, CachedBytesStatus status);

class RepresentationCache final : public td_core::clipboard::RepresentationCachePort {
public:
    RepresentationCache(std::uint64_t max_entries, std::uint64_t max_bytes);

    boost::asio::awaitable<void> put(const td_core::RepresentationId& id, td_core::SharedBytes bytes) override;
    boost::asio::awaitable<td_core::SharedBytes> get(const td_core::RepresentationId& id) override;
    boost::asio::awaitable<void> mark_spooled(const td_core::RepresentationId& id) override;
    boost::asio::awaitable<void> mark_spooling(const td_core::RepresentationId& id) override;
    boost::asio::awaitable<void> remove(const td_core::RepresentationId& id) override;
    boost::asio::awaitable<void> set_status(const td_core::RepresentationId& id, CachedBytesStatus status);

    // Synchronous forms of the above (no operation here ever waits).
    void put_now(const td_core::RepresentationId& id, td_core::SharedBytes bytes);
    td_core::SharedBytes get_now(const td_core::RepresentationId& id) const;
    void set_status_now(const td_core::RepresentationId& id, CachedBytesStatus status);
    void remove_now(const td_core::RepresentationId& id);

    std::optional<CachedBytesStatus> status_of(const td_core::RepresentationId& id) const;
    std::uint64_t current_bytes() const;
    std::size_t size() const;

private:
    void drop_locked(const td_core::RepresentationId& id);

    const std::uint64_t max_entries_;
    const std::uint64_t max_bytes_;
    mutable std::mutex mu_;
    EntryMap entries_;
    std::deque<td_core::RepresentationId> order_;
    std::uint64_t current_bytes_ = 0;
};

}  // namespace td_infra::clipboard::representation_cache
