#pragma once
// Drops the plaintext copies of a staged representation: its cache entry and its spool file.

#include <memory>

#include "td_core/ports/history_cleanup.hpp"
#include "td_infra/clipboard/representation_cache.hpp"
#include "td_infra/clipboard/spool_manager.hpp"

namespace td_infra::clipboard {

class StagedPayloads final : public td_core::ports::StagedPayloadPort {
public:
    StagedPayloads(std::shared_ptr<representation_cache::RepresentationCache> cache,
                   std::shared_ptr<spool_manager::SpoolManager> spool)
        : cache_(std::move(cache)), spool_(std::move(spool)) {}

    td_core::ports::Task<void> discard(const td_core::RepresentationId& representation_id) override;

private:
    std::shared_ptr<representation_cache::RepresentationCache> cache_;
    std::shared_ptr<spool_manager::SpoolManager> spool_;
};

}  // namespace td_infra::clipboard
