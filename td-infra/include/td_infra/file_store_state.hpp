#pragma once
#include <filesystem>
#include <mutex>

namespace td_infra {

// A file store's path and the lock that serialises its writes. Jobs that a store runs on the
// blocking pool hold it, so it outlives a store dropped while a job is still running.
struct FileStoreState {
    explicit FileStoreState(std::filesystem::path p) : path(std::move(p)) {}
    std::filesystem::path path;
    std::mutex mutex;
};

}  // namespace td_infra
