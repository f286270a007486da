/*
 * Decides what a clipboard change sends to other devices: nothing, the snapshot alone, or the
 * snapshot with files. The origin is checked first, then the settings, then each file's size. An
 * empty plan means that nothing is sent.
 */
#include "td_application/sync_planner/planner.hpp"

#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_application::sync_planner::planner {

namespace {
constexpr std::string_view kTarget = "td_application::sync_planner::planner";
}  // namespace

OutboundSyncPlanner::OutboundSyncPlanner(std::shared_ptr<td_core::SettingsPort> settings) : settings_(std::move(settings)) {}

boost::asio::awaitable<OutboundPlan> OutboundSyncPlanner::plan(td_core::clipboard::ClipboardChangeOrigin origin,
                                                               td_core::clipboard::ClipboardSnapshot snapshot,
                                                               std::vector<FileCandidate> candidates,
                                                               std::size_t extracted_path_count) const {
    using td_core::clipboard::ClipboardChangeOrigin;
    // What another device pushed is never echoed back.
    if (origin == ClipboardChangeOrigin::RemotePush) co_return OutboundPlan{};

    auto settings = co_await settings_->load();
    if (!settings) {
        TD_WARN(kTarget, "OutboundSyncPlanner: failed to load settings; using safe defaults (clipboard sync allowed, no file sync)",
                {"error", settings.error().to_string()});
        co_return OutboundPlan{std::move(snapshot), {}};
    }
    const auto& file_sync = settings->file_sync;
    // Files go along only with a local capture while file sync is enabled; otherwise the
    // candidates are ignored and the snapshot travels alone.
    if (origin != ClipboardChangeOrigin::LocalCapture || !file_sync.file_sync_enabled) {
        co_return OutboundPlan{std::move(snapshot), {}};
    }

    std::vector<PlannedFile> files;
    for (auto& c : candidates) {
        // The limit is inclusive: with a maximum of 1000 bytes, a file of 1000 is kept and one of
        // 1001 is skipped without affecting the rest.
        if (c.size_bytes > file_sync.max_file_size) continue;
        // The name has to be read before the path is moved on the next line.
        auto name = tdlib::text::decode_utf8_lossy(c.path.filename().native());
        files.push_back(PlannedFile{std::move(c.path), std::move(name), c.size_bytes});
    }
    // Every named file unreadable or too large: the list alone would point at nothing.
    if (extracted_path_count != 0 && files.empty()) co_return OutboundPlan{};
    co_return OutboundPlan{std::move(snapshot), std::move(files)};
}

}  // namespace td_application::sync_planner::planner
