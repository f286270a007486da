#include "td_infra/clipboard/staged_payloads.hpp"

namespace td_infra::clipboard {

td_core::ports::Task<void> StagedPayloads::discard(const td_core::RepresentationId& representation_id) {
    cache_->remove_now(representation_id);
    // The id is taken by value: made outside the co_await expression (HACKING.md).
    auto removal = spool_->remove(representation_id);
    co_return co_await std::move(removal);
}

}  // namespace td_infra::clipboard
