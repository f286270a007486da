#pragma once
// Whether a captured snapshot goes to the paired devices at all, and which of the files it names
// go with it as blobs. Only the file-sync settings decide; nothing is stored.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "td_core/clipboard/representation.hpp"
#include "td_core/clipboard/snapshot_representation.hpp"
#include "td_core/settings/settings_port.hpp"

namespace td_application::sync_planner::planner {

// A file path of the snapshot whose metadata could be read.
struct FileCandidate {
    std::filesystem::path path;
    std::uint64_t size_bytes = 0;
};

struct PlannedFile {
    std::filesystem::path path;
    // The last path component, invalid UTF-8 replaced; empty when the path has none.
    std::string file_name;
    std::uint64_t size_bytes = 0;
    friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

struct OutboundPlan {
    // None: the whole capture is suppressed, files included.
    std::optional<td_core::clipboard::ClipboardSnapshot> clipboard;
    std::vector<PlannedFile> files;  // in candidate order
};

class OutboundSyncPlanner {
public:
    explicit OutboundSyncPlanner(std::shared_ptr<td_core::SettingsPort> settings);

    // Never fails: unreadable settings allow the clipboard and no files.
    // `extracted_path_count` counts every distinct path pulled out of the snapshot, readable or not.
    boost::asio::awaitable<OutboundPlan> plan(td_core::clipboard::ClipboardChangeOrigin origin,
                                              td_core::clipboard::ClipboardSnapshot snapshot,
                                              std::vector<FileCandidate> candidates, std::size_t extracted_path_count) const;

private:
    std::shared_ptr<td_core::SettingsPort> settings_;
};

}  // namespace td_application::sync_planner::planner
