#pragma once
#include <filesystem>
#include <mutex>

#include "td_core/settings/setup_status.hpp"

namespace td_infra::setup_status {

// Keeps ".setup_status". Writes replace the file durably (mode 0600), so a crash never leaves an
// empty file that would read as "not set up".
class FileSetupStatusRepository : public td_core::SetupStatusPort {
public:
    explicit FileSetupStatusRepository(std::filesystem::path path) : path_(std::move(path)) {}

    boost::asio::awaitable<std::expected<td_core::SetupStatus, tdlib::error::Error>> get_status() override;
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> set_status(
        const td_core::SetupStatus& status) override;

    std::expected<td_core::SetupStatus, tdlib::error::Error> get_status_now() const;
    std::expected<void, tdlib::error::Error> set_status_now(const td_core::SetupStatus& status);

private:
    std::filesystem::path path_;
    std::mutex write_mutex_;
};

}  // namespace td_infra::setup_status
