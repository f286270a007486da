#pragma once
// Reading the daemon's small JSON files whole, and making their directory.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "tdlib/async/runtime.hpp"

namespace td_infra::state_file {

struct ReadError {
    std::error_code code;  // ENOENT when nothing is at the path; EILSEQ when the text is not UTF-8

    bool not_found() const { return code == std::errc::no_such_file_or_directory; }
    std::string to_string() const;
};

// Far above any settings or state file the daemon writes; the JSON reader's nodes stay small
// against it.
inline constexpr std::uint64_t kMaxBytes = 1 << 20;

// The whole file as UTF-8 text: a regular file of at most kMaxBytes, read without following a
// final link or waiting on a FIFO.
std::expected<std::string, ReadError> read_utf8(const std::filesystem::path& path);

// Whether anything can be queried at the path (a broken link or unreadable metadata: no).
bool exists(const std::filesystem::path& path);

// Creates the file's directory with its missing ancestors when it is missing (private, 0700).
// Returns the directory that failed with the error.
std::expected<void, std::pair<std::filesystem::path, std::error_code>> ensure_parent_dir(
    const std::filesystem::path& file);

// Runs a store's blocking file work on the blocking pool; a job that threw or a pool that is
// shut down becomes the store's own error through `on_fail`.
template <class F, class OnFail, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> off_io_thread(F job, OnFail on_fail) {
    auto r = co_await tdlib::async::run_blocking(std::move(job));
    if (!r) co_return std::unexpected(on_fail(r.error().to_string()));
    co_return std::move(*r);
}

}  // namespace td_infra::state_file
