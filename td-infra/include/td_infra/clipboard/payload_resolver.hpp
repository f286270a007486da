#pragma once
// Where a stored representation's bytes are now: inline, in a blob, in the cache or in the spool.
// Bytes found for a representation not yet in a blob are handed to the blob worker again.

#include <memory>

#include "td_core/clipboard/storage_ports.hpp"
#include "td_infra/clipboard/durable_spool_queue.hpp"
#include "td_infra/clipboard/representation_cache.hpp"
#include "td_infra/clipboard/spool_manager.hpp"

namespace td_infra::clipboard::payload_resolver {

class PayloadResolver final : public td_core::clipboard::PayloadResolverPort {
public:
    PayloadResolver(std::shared_ptr<representation_cache::RepresentationCache> cache,
                    std::shared_ptr<spool_manager::SpoolManager> spool, BlobWorkerSender worker);

    boost::asio::awaitable<std::expected<td_core::clipboard::ResolvedPayload, tdlib::error::Error>> resolve(
        const td_core::clipboard::SnapshotRepresentation& representation) override;

private:
    void requeue(const td_core::RepresentationId& id);

    std::shared_ptr<representation_cache::RepresentationCache> cache_;
    std::shared_ptr<spool_manager::SpoolManager> spool_;
    BlobWorkerSender worker_;
};

}  // namespace td_infra::clipboard::payload_resolver
