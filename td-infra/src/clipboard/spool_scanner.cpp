/*
 * Brings spool files and repository rows back into agreement after a restart or crash. scan goes
 * from files to rows: unfinished representations are queued for the worker again, and files that
 * no longer serve a row are deleted. drop_interrupted_writes goes the other way, marking rows Lost
 * when their bytes never reached the spool. Both return how many rows they recovered or gave up.
 */
#include "td_infra/clipboard/spool_scanner.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "tdlib/async/runtime.hpp"

#include "tdlib/log/log.hpp"

namespace td_infra::clipboard::spool_scanner {

namespace {
constexpr const char* kTarget = "td_infra::clipboard::spool_scanner";
using Kind = td_core::clipboard::PayloadState::Kind;
using td_core::clipboard::PayloadState;
using Outcome = td_core::clipboard::ProcessingUpdateOutcome;

// Named, not braced lists inside co_await expressions (HACKING.md).
const std::vector<PayloadState> kUnsettled{Kind::Staged, Kind::Processing};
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
        // The lookup worked but found no row, so nothing refers to this file. A failed deletion is
        // only logged, and the file will be listed again by the next scan.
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
            // The file stays in place whether or not the send succeeds. After a failed send the
            // row is still unfinished, so a later scan can queue it again.
            if (auto sent = co_await worker_.send(id); !sent) {
                TD_WARN(kTarget, "Failed to re-queue representation during recovery", {"representation_id", id.str()},
                        {"error", "channel closed"});
                continue;
            }
            ++recovered;
            continue;
        }
        // Reached for rows in a state other than Staged or Processing. Their files are removed and
        // do not add to the recovered count.
        if (auto d = co_await spool_->remove(id); !d) {
            TD_WARN(kTarget, "Failed to delete stale spool file", {"representation_id", id.str()},
                    {"error", d.error().to_string()});
        }
    }
    TD_INFO(kTarget, fmt::format("Spool scan completed; recovered {} items", recovered),
            {"spool_dir", spool_->spool_dir().string()});
    co_return recovered;
}

// Must run before new writes begin. A Staged row whose file has not been written yet looks the
// same as one cut off by a crash and would be marked Lost, and clearing the temporaries would
// break writes in progress.
boost::asio::awaitable<std::expected<std::uint64_t, tdlib::error::Error>> SpoolScanner::drop_interrupted_writes() {
    auto ids = co_await spool_->clear_temporaries();
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    if (!ids->empty())
        TD_INFO(kTarget, "Removed temporaries of interrupted spool writes", {"count", static_cast<std::uint64_t>(ids->size())});
    // A crash can also come before a write began: the representation is Staged with neither a
    // spool file nor a temporary.
    auto staged = co_await representations_->list_staged_ids();
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    for (auto& id : *staged) {
        // An id can have a temporary and also be Staged, so it is added only once. Temporaries of
        // a and b with Staged rows b and c give a, b, c.
        if (std::find(ids->begin(), ids->end(), id) == ids->end()) ids->push_back(std::move(id));
    }
    std::uint64_t lost = 0;
    for (const auto& id : *ids) {
        // A file under the id means an earlier write of the same bytes did complete.
        auto probe = [path = spool_->path_of(id)] {
            struct stat st {};
            return ::lstat(path.c_str(), &st) == 0;
        };
        auto spooled = co_await tdlib::async::run_blocking(std::move(probe));
        // If the probe could not be run, nothing is known about the file, so the row is left alone
        // and not declared Lost.
        if (!spooled || *spooled) continue;
        const std::optional<std::string> note = kInterruptedWriteError;
        const PayloadState lost_state = Kind::Lost;
        // Passing the unsettled states as a condition keeps a row that has moved on since, or that
        // belongs to an old temporary, from being turned into Lost.
        auto marked = co_await representations_->update_processing_result(id, kUnsettled, std::nullopt, lost_state, note);


        // A repository error ends the run. Rows already marked stay Lost, and the remaining Staged
        // ones are found again by the next run through list_staged_ids.
        if (!marked) co_return std::unexpected(std::move(marked.error()));
        // Other outcomes mean that the row was not changed, so it is neither logged nor counted.
        if (marked->kind != Outcome::Kind::Updated) continue;
        TD_WARN(kTarget, "Marked representation Lost after an interrupted spool write", {"representation_id", id.str()});
        ++lost;
    }
    co_return lost;
}

}  // namespace td_infra::clipboard::spool_scanner
