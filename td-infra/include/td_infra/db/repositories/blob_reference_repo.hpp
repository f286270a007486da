/*
 * Answers which digest a plaintext hash was last published under, with the database and the
 * injected clock as its only state.
 */
#pragma once
// SQLite repository of the plaintext-hash to published-digest cache.

#include <memory>

#include "td_core/ports/blob.hpp"
#include "td_infra/db/pool.hpp"
#include "tdlib/async/clock.hpp"

namespace td_infra::db::repositories {

class SqliteBlobReferenceRepository final : public td_core::ports::BlobReferenceRepositoryPort {
public:
    // The clock stamps created_at (whole seconds) of every upsert.
    SqliteBlobReferenceRepository(DbPool pool, std::shared_ptr<const tdlib::async::ClockPort> clock)
        : pool_(std::move(pool)), clock_(std::move(clock)) {}

    // Success with an empty optional means the hash has no recorded digest; a failure is the error
    // string, so callers test both levels.
    boost::asio::awaitable<std::expected<std::optional<td_core::BlobDigest>, std::string>> get_reference(
        const td_core::PlaintextHash& plaintext_hash) override;
    // Both arguments come by value, so a coroutine body owns them across its suspensions; the two
    // reference-taking calls need theirs alive until awaited.
    boost::asio::awaitable<std::expected<void, std::string>> upsert_reference(td_core::PlaintextHash plaintext_hash,
                                                                              td_core::BlobDigest digest) override;
    boost::asio::awaitable<std::expected<void, std::string>> delete_reference(
        const td_core::PlaintextHash& plaintext_hash) override;

private:
    DbPool pool_;
    std::shared_ptr<const tdlib::async::ClockPort> clock_;
};

}  // namespace td_infra::db::repositories
