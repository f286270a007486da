#pragma once
#include <filesystem>
#include <memory>

#include "td_core/settings/pending_sponsor.hpp"
#include "td_infra/file_store_state.hpp"

namespace td_infra::pending_sponsor {

// Keeps ".join_sponsor": {"sponsor_device_id": "...", "space_id": "..."} or null. Writes replace the file durably
// (mode 0600); a missing or empty file names no sponsor.
class FilePendingSponsorStore : public td_core::PendingSponsorPort {
public:
    explicit FilePendingSponsorStore(std::filesystem::path path) : shared_(std::make_shared<FileStoreState>(std::move(path))) {}

    boost::asio::awaitable<std::expected<std::optional<td_core::PendingSponsor>, std::string>> get() override;
    boost::asio::awaitable<std::expected<void, std::string>> set(std::optional<td_core::PendingSponsor> sponsor) override;

private:
    std::shared_ptr<FileStoreState> shared_;
};

}  // namespace td_infra::pending_sponsor
