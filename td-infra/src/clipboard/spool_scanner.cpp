#include "td_infra/clipboard/spool_scanner.hpp"

#include <fmt/format.h>

#include "tdlib/log/log.hpp"

namespace td_infra::clipboard::spool_scanner {

namespace {
constexpr const char* kTarget = "td_infra::clipboard::spool_scanner";
using Kind = td_core::clipboard::PayloadState::Kind;
}  // namespace

SpoolScanner::SpoolScanner(std::shared_ptr<spool_manager::SpoolManager> spool,
                           std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations,
                           BlobWorkerSender worker)
    : spool_(std::move(spool)), representations_(std::move(representations)), worker_(std::move(worker)) {}

boost::asio::awaitable<std::expected<std::uint64_t, tdlib::error::Error>> SpoolScanner::scan() {
    auto entries = co_await spool_->list_entries();
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    std::uint64_t recovered = 0;
    for (const auto& entry : *entries) {
        const auto& id = entry.representation_id;
        auto row = co_await representations_->get_representation_by_id(id);
        // A failing repository ends the scan; the entries not visited yet stay for the next one.
        if (!row) co_return std::unexpected(std::move(row.error()));
        if (!*row) {
            TD_WARN(kTarget, "Representation missing for spool entry; deleting stale file", {"representation_id", id.str()});
            if (auto d = co_await spool_->remove(id); !d) {
                TD_WARN(kTarget, "Failed to delete orphaned spool file", {"representation_id", id.str()},
                        {"error", d.error().to_string()});
            }
            continue;
        }
        const auto state = (*row)->payload_state().kind();
        if (state == Kind::Staged || state == Kind::Processing) {
            if (auto sent = co_await worker_.send(id); !sent) {
                TD_WARN(kTarget, "Failed to re-queue representation during recovery", {"representation_id", id.str()},
                        {"error", "channel closed"});
                continue;
            }
            ++recovered;
            continue;
        }
        if (auto d = co_await spool_->remove(id); !d) {
            TD_WARN(kTarget, "Failed to delete stale spool file", {"representation_id", id.str()},
                    {"error", d.error().to_string()});
        }
    }
    TD_INFO(kTarget, fmt::format("Spool scan completed; recovered {} items", recovered),
            {"spool_dir", spool_->spool_dir().string()});
    co_return recovered;
}

}  // namespace td_infra::clipboard::spool_scanner
