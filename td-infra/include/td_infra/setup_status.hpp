#pragma once
#include <filesystem>
#include <memory>

#include "td_core/settings/setup_status.hpp"
#include "td_infra/file_store_state.hpp"

namespace td_infra::setup_status {

// Keeps ".setup_status". Writes replace the file durably (mode 0600), so a crash never leaves an
// empty file that would read as "not set up".
class FileSetupStatusRepository : public td_core::SetupStatusPort {
public:
    explicit FileSetupStatusRepository(std::filesystem::path path)
        : shared_(std::make_shared<Shared>(std::move(path))) {}

    boost::asio::awaitable<std::expected<td_core::SetupStatus, tdlib::error::Error>> get_status() override;
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> set_status(
        const td_core::SetupStatus& status) override;

    std::expected<td_core::SetupStatus, tdlib::error::Error> get_status_now() const;
    std::expected<void, tdlib::error::Error> set_status_now(const td_core::SetupStatus& status);

private:
    using Shared = FileStoreState;
    explicit FileSetupStatusRepository(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace td_infra::setup_status
