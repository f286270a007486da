/*
 * Fetches the blobs a peer's clipboard snapshot refers to and returns the snapshot with local
 * content in their place. Refs bound to a representation index come first, and their bytes replace
 * that representation in memory; the others are then fetched into files in a per-entry directory
 * under the cache directory. A peer's file name is sanitized, shortened and reserved as an empty
 * file before the fetch gets its path. The paths become file URLs that replace the snapshot's file
 * lists, or form a new one if it has none. The first failure ends materialize with an error.
 */
#include "td_application/usecases/clipboard_sync/apply_inbound/materializer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "td_core/clipboard/representation.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/fs/unique_fd.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/url.hpp"
#include "usecases/clipboard_sync/file_list.hpp"

namespace td_application::usecases::clipboard_sync::apply_inbound {

namespace {

constexpr std::string_view kTarget = "td_application::usecases::clipboard_sync::apply_inbound::materializer";

namespace fs = std::filesystem;
namespace bt = facade::blob_transfer;
using td_core::clipboard::ClipboardRepresentation;
using td_core::clipboard::ClipboardSnapshot;
using tdlib::error::Error;
using Materialized = std::expected<ClipboardSnapshot, Error>;

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::msg(std::move(text))); }

// Takes the code as an argument instead of reading errno, so that open_level can return a code and
// its caller can turn it into text later.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Covers both slashes, the colon, the control characters up to 0x1F, and 0x7F to 0x9F. Dots pass
// here because sanitize_path_component removes them only at the ends of a name.
bool replaced_in_names(char32_t c) {
    return c == U'/' || c == U':' || c == U'\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bt::BlobFetchRequest request_for(const payload_codec::BlobRef& ref, const std::string& from_device,
                                 const std::string& entry_id) {
    // Local clients follow the transfer, and the local store keeps the blob, under the local entry
    // id (so that deleting that entry releases it); the sender gets its reports under its own.
    return bt::BlobFetchRequest{
        .tracking = bt::TransferTracking{.total_bytes = ref.size_bytes, .transfer_id = entry_id, .peer_id = from_device},
        .report_entry_id = ref.entry_id.str(),
        .report_device = td_core::DeviceId(from_device),
        .ticket = td_core::ports::BlobFetchTicket{ref.ticket},
        .entry_id = td_core::EntryId(entry_id),
        // The provider may send no more than the sender said the blob holds.
        .max_bytes = ref.size_bytes,
    };
}

// The directory an entry's files go to, opened once per call: every level below the cache
// directory is created and opened relative to its parent without following links, so nothing
// planted in the cache can redirect a peer's file.
class EntryDir {
public:
    // Walks from base through kPeerBlobsDir to component, keeping a descriptor for the level
    // reached. The component must be a single name that has been sanitized: a ".." would be opened
    // as the parent directory. Links are refused below base only; base itself may be one.
    static std::expected<EntryDir, std::string> open(const fs::path& base, const std::string& component) {
        // Owner-only like every directory of the profile, whatever the umask.
        if (auto made = tdlib::fs::create_private_dir(base); !made)
            return std::unexpected(fmt::format("failed to create {}: {}", base.string(), made.error().to_string()));
        tdlib::fs::UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(fmt::format("failed to open {}: {}", base.string(), errno_text(errno)));
        fs::path path = base;
        for (const auto& level : {std::string(kPeerBlobsDir), component}) {
            if (level.empty()) continue;  // an id that sanitizes to nothing adds no level
            path /= level;
            auto next = open_level(fd.get(), level);
            if (!next) return std::unexpected(fmt::format("failed to create {}: {}", path.string(), errno_text(next.error())));
            // The level just opened becomes the parent for the next one, so the loop never
            // resolves the whole path again.
            fd = std::move(*next);
        }
        return EntryDir(std::move(path), std::move(fd));
    }

    const fs::path& path() const { return path_; }

    // Creates `name` as a new empty file (never through a link, never over an existing file);
    // false when the name is taken.
    std::expected<bool, std::string> reserve(const std::string& name) const {
        // O_CREAT with O_EXCL makes the check and the creation one atomic step, and also reports
        // EEXIST for a link that points nowhere. The empty file stays behind as the claim on the
        // name.
        tdlib::fs::UniqueFd f(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f.get() >= 0) return true;
        if (errno == EEXIST) return false;
        return std::unexpected(fmt::format("failed to create {}: {}", (path_ / name).string(), errno_text(errno)));
    }

private:
    EntryDir(fs::path path, tdlib::fs::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    // Opens one level below parent, creating it if needed, and returns the errno value on failure.
    // A directory that was there already keeps its mode; only one created here gets the fchmod.
    static std::expected<tdlib::fs::UniqueFd, int> open_level(int parent, const std::string& name) {
        const bool created = ::mkdirat(parent, name.c_str(), 0700) == 0;
        // EEXIST is no failure, since an earlier call for the same entry may have made the
        // directory. It does not prove that the name is a directory; the open below settles that,
        // failing for a plain file or a link.
        if (!created && errno != EEXIST) return std::unexpected(errno);
        tdlib::fs::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(errno);
        // 0700 whatever the umask.
        if (created && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(errno);
        return fd;
    }

    // Used for messages and for the path handed to the fetch; creating files goes through fd_
    // instead.
    fs::path path_;
    // The deepest level opened: the entry's own directory, or the one of kPeerBlobsDir when the
    // component was empty.
    tdlib::fs::UniqueFd fd_;
};

// A name not used in this call and free on disk, reserved as an empty file.
std::expected<std::string, std::string> reserve_unique(const EntryDir& dir, const std::string& name,
                                                       std::set<std::string>& used) {
    // Tries the plain name first, then numbered variants until one is free. With two files called
    // "a.txt" in one call, the first gets "a.txt"; for the second that name is in used, so n = 1
    // gives "1-a.txt". The number goes in front so that shortening, which cuts at the end of the
    // stem, does not remove it.
    for (std::uint64_t n = 0;; ++n) {
        // A sender's name may be longer than a file system takes; so may its numbered variant.
        std::string candidate = shorten_file_name(n == 0 ? name : fmt::format("{}-{}", n, name));
        if (used.contains(candidate)) continue;
        // Recorded before the disk is asked, so a name found taken there is not tried again in
        // this call.
        used.insert(candidate);
        auto reserved = dir.reserve(candidate);
        if (!reserved) return std::unexpected(reserved.error());
        if (*reserved) return candidate;
    }
}

}  // namespace

// Turns untrusted text into a single path component: characters are replaced first, then the ends
// are trimmed, then dots are stripped from both ends. "../x:y." becomes ".._x_y." and then "_x_y".
// The result may be empty, as for "..", and callers must handle that: blob_file_name falls back to
// a numbered name and EntryDir::open skips the level.
std::string sanitize_path_component(std::string_view component) {
    std::string out;
    out.reserve(component.size());
    for (const auto& ch : tdlib::text::Utf8Chars(component)) {
        if (replaced_in_names(ch.c)) {
            out += '_';
        } else {
            // Copies the character's original bytes, so multi-byte characters come through
            // unchanged.
            out.append(component.substr(ch.offset, ch.len));
        }
    }
    std::string_view kept = tdlib::text::trim(out);
    const auto first = kept.find_first_not_of('.');
    if (first == std::string_view::npos) return {};
    // Once a first non-dot is found a last one exists too, so the length is at least 1. For
    // "..a.b." first is 2 and the last is at 4, which gives 3 bytes, "a.b".
    kept = kept.substr(first, kept.find_last_not_of('.') - first + 1);
    return std::string(kept);
}

// The limit counts bytes, not characters, and the extension is kept where possible. With max_bytes
// 12, "photograph.jpeg" (15 bytes) has a 5-byte extension, within the half of 6, so the stem is
// cut to 7 bytes and the result is "photogr.jpeg".
std::string shorten_file_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    // The cut point: the last character boundary at or before `limit`.
    auto cut = [](std::string_view text, std::size_t limit) {
        std::size_t end = 0;
        for (const auto& ch : tdlib::text::Utf8Chars(text)) {
            // A character that would cross the limit is dropped whole, so the result can be
            // shorter than the limit but never ends in half a character.
            if (ch.offset + ch.len > limit) break;
            end = ch.offset + ch.len;
        }
        return text.substr(0, end);
    };
    const auto dot = name.rfind('.');
    // An extension is what follows the last dot, when it leaves at least half of the room to the stem.
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= max_bytes / 2) {
        // The dot counts as part of the extension. Its size is at most half of max_bytes, so the
        // subtraction below cannot wrap. A name whose only dot is the first character does not get
        // here and is cut as a whole.
        const std::string_view ext = name.substr(dot);
        return std::string(cut(name.substr(0, dot), max_bytes - ext.size())) + std::string(ext);
    }
    return std::string(cut(name, max_bytes));
}

// Uses what follows the last slash, so "a/b/c.txt" gives "c.txt". A missing name, one ending in a
// slash, one that is not valid UTF-8 and one that sanitizes to nothing all give "blob-" and idx.
// The result is therefore never empty, which creating the file depends on.
std::string blob_file_name(const std::optional<std::string>& filename, std::size_t idx) {
    if (filename) {
        const std::string_view whole = *filename;
        const auto slash = whole.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
        if (tdlib::text::is_valid_utf8(last)) {
            if (auto name = sanitize_path_component(last); !name.empty()) return name;
        }
    }
    return fmt::format("blob-{}", idx);
}

InboundBlobMaterializer::InboundBlobMaterializer(fs::path file_cache_dir, std::shared_ptr<bt::BlobFetchPort> fetch)
    : file_cache_dir_(std::move(file_cache_dir)), fetch_(std::move(fetch)) {}

boost::asio::awaitable<Materialized> InboundBlobMaterializer::materialize(std::string from_device, std::string entry_id,
                                                                    ClipboardSnapshot snapshot,
                                                                    std::vector<payload_codec::BlobRef> refs) {
    if (refs.empty()) co_return snapshot;
    // Both lists point into refs, which lives in the coroutine frame and is not changed, so the
    // pointers stay valid across the awaits.
    std::vector<const payload_codec::BlobRef*> bound;
    std::vector<const payload_codec::BlobRef*> files;
    // The test is whether an index is present, not its value: a ref with index 0 is bound to the
    // first representation.
    for (const auto& ref : refs) (ref.representation_index ? bound : files).push_back(&ref);

    for (const auto* ref : bound) {
        const std::uint64_t index = *ref->representation_index;
        // A representation's bytes become part of an entry: never more than a capture keeps.
        if (ref->size_bytes > td_core::clipboard::kMaxPayloadBytes) {
            TD_WARN(kTarget, "materialize: representation-bound blob larger than an entry may hold; not fetched",
                    {"entry_id", ref->entry_id.str()}, {"size_bytes", ref->size_bytes},
                    {"limit_bytes", td_core::clipboard::kMaxPayloadBytes}, {"representation_index", index});
            co_return fail(fmt::format("materialize: representation blob of {} bytes exceeds the limit of {} bytes",
                                       ref->size_bytes, td_core::clipboard::kMaxPayloadBytes));
        }
        TD_DEBUG(kTarget, "materialize: fetching representation-bound blob", {"entry_id", ref->entry_id.str()},
                 {"size_bytes", ref->size_bytes}, {"representation_index", index}, {"mime", ref->mime.value_or("")});
        auto request = request_for(*ref, from_device, entry_id);
        auto fetching = fetch_->fetch(std::move(request));  // named (HACKING.md)
        auto fetched = co_await std::move(fetching);
        if (!fetched) {
            TD_WARN(kTarget, "materialize: representation-bound blob fetch failed", {"entry_id", ref->entry_id.str()},
                    {"size_bytes", ref->size_bytes}, {"representation_index", index}, {"error", fetched.error().to_string()});
            co_return fail(fetched.error().to_string());
        }
        // The index comes with the ref and is not tied to this snapshot's size, so it must be
        // checked before the subscript: index 2 with two representations is refused.
        if (index >= snapshot.representations.size()) {
            co_return fail(fmt::format("materialize: representation_index {} out of bounds (snapshot has {} reps)", index,
                                       snapshot.representations.size()));
        }
        auto& rep = snapshot.representations[index];
        const std::uint64_t written = fetched->bytes ? fetched->bytes->size() : 0;
        // Only the content changes; id, format and MIME type carry over. A fetch that succeeds
        // without a buffer gives an empty one, so the representation is not built from a null
        // pointer.
        rep = ClipboardRepresentation(rep.id(), rep.format_id(),
                                      fetched->bytes ? fetched->bytes : std::make_shared<const td_core::Bytes>(), rep.mime_type());
        TD_INFO(kTarget, "materialize: blob inlined back into representation", {"entry_id", ref->entry_id.str()},
                {"representation_index", index}, {"bytes_written", written});
    }

    if (files.empty()) co_return snapshot;
    const std::string dir_component = sanitize_path_component(entry_id);
    // Stays null until the first file's job opens the directory; later jobs share the same object.
    std::shared_ptr<EntryDir> dir;
    std::set<std::string> used;
    std::vector<fs::path> local_paths;
    const std::uint64_t total = files.size();
    for (std::size_t idx = 0; idx < files.size(); ++idx) {
        const auto& ref = *files[idx];
        TD_DEBUG(kTarget, "materialize: fetching blob", {"idx", static_cast<std::uint64_t>(idx)}, {"total", total},
                 {"entry_id", ref.entry_id.str()}, {"size_bytes", ref.size_bytes}, {"filename", ref.filename.value_or("")});
        std::string wanted = blob_file_name(ref.filename, idx);
        // Directory and name are settled on the blocking pool; the job owns its inputs.
        auto settle = [base = file_cache_dir_, dir_component, dir, wanted = std::move(wanted),
                       used]() mutable -> std::expected<std::tuple<std::shared_ptr<EntryDir>, std::string, std::set<std::string>>, std::string> {
            // The job works on its own copies of dir and used, so whatever it changes has to
            // travel back in the returned tuple.
            if (!dir) {
                auto opened = EntryDir::open(base, dir_component);
                if (!opened) return std::unexpected(opened.error());
                dir = std::make_shared<EntryDir>(std::move(*opened));
            }
            auto name = reserve_unique(*dir, wanted, used);
            if (!name) return std::unexpected(name.error());
            return std::tuple{dir, std::move(*name), std::move(used)};
        };
        auto settled = co_await tdlib::async::run_blocking(std::move(settle));
        // The outer result says whether the job could be run, the inner one whether the directory
        // and name were settled.
        if (!settled) co_return fail(settled.error().to_string());
        if (!*settled) co_return fail(settled->error());
        std::string name;
        // Carries the directory and the names tried into the next round; without this each file
        // would open the directory again and retry the names already taken.
        std::tie(dir, name, used) = std::move(**settled);
        const fs::path path = dir->path() / name;

        auto request = request_for(ref, from_device, entry_id);
        // The path already exists as the empty file reserved above, so the port has to accept an
        // existing file as its target.
        auto fetching = fetch_->fetch_to_path(std::move(request), path);
        auto fetched = co_await std::move(fetching);
        if (!fetched) {
            TD_WARN(kTarget, "materialize: blob fetch failed", {"idx", static_cast<std::uint64_t>(idx)}, {"total", total},
                    {"entry_id", ref.entry_id.str()}, {"size_bytes", ref.size_bytes}, {"error", fetched.error().to_string()});
            // One failed file fails the whole call, so a list with some of its files missing is
            // not returned.
            co_return fail(fetched.error().to_string());
        }
        TD_INFO(kTarget, "materialize: blob cached to local path (streaming)", {"idx", static_cast<std::uint64_t>(idx)},
                {"total", total}, {"entry_id", ref.entry_id.str()}, {"bytes_written", fetched->bytes_written},
                {"path", path.string()});
        local_paths.push_back(path);
    }

    // One URL per line in the order of the refs. Each line ends with a newline, so kept lines can
    // be appended directly.
    std::string uri_list;
    for (const auto& path : local_paths) {
        auto url = tdlib::url::path_to_file_url(path.string());
        if (!url) co_return fail(fmt::format("failed to convert cache path to file URL: {}", path.string()));
        uri_list += *url;
        uri_list += '\n';
    }
    // Shared by the file lists that have no lines of their own to keep, and by the list added when
    // there was none.
    auto list_bytes = std::make_shared<const td_core::Bytes>(uri_list.begin(), uri_list.end());
    std::uint64_t rewritten = 0;
    for (auto& rep : snapshot.representations) {
        if (!names_files(rep)) continue;
        // The lines that named no file of the sender's (links, other hosts' files) stay.
        std::string kept;
        const std::string_view listed(reinterpret_cast<const char*>(rep.bytes().data()), rep.bytes().size());
        if (tdlib::text::is_valid_utf8(listed)) {
            for (const auto& line : td_core::clipboard::parse_uri_list(listed)) {
                // Such a line names a file on the sender's side, and the local URLs already stand
                // in for those. A list of one file and one web link thus comes out as the local
                // URLs followed by the link.
                if (tdlib::url::file_url_to_path(line)) continue;
                kept += line;
                kept += '\n';
            }
        }
        td_core::SharedBytes bytes = list_bytes;
        if (!kept.empty()) {
            // The kept lines differ between representations, so this one gets its own buffer and
            // the shared list stays as it is.
            const std::string whole = uri_list + kept;
            bytes = std::make_shared<const td_core::Bytes>(whole.begin(), whole.end());
        }
        rep = ClipboardRepresentation(rep.id(), rep.format_id(), std::move(bytes), rep.mime_type());
        ++rewritten;
    }
    const std::uint64_t path_count = local_paths.size();
    if (rewritten > 0) {
        TD_INFO(kTarget, "materialize: rewrote file-list reps with local paths", {"rewritten_rep_count", rewritten},
                {"local_path_count", path_count});
    } else {
        // With no file list to rewrite, nothing in the snapshot would name the cached files, so a
        // list is added under a fresh id.
        snapshot.representations.emplace_back(td_core::RepresentationId(td_core::new_random_id()), "files", list_bytes,
                                               std::optional<std::string>("text/uri-list"));
        TD_INFO(kTarget, "materialize: appended synthetic files rep (no file-list rep in payload)",
                {"local_path_count", path_count});
    }
    co_return snapshot;
}

// Takes the local entry id, the same one request_for gives the port as entry_id. A failure is
// logged and not returned, so the caller cannot react to it.
boost::asio::awaitable<void> InboundBlobMaterializer::release(std::string entry_id) {
    auto releasing = fetch_->release(td_core::EntryId(entry_id));
    if (auto released = co_await std::move(releasing); !released) {
        TD_WARN(kTarget, "materialize: failed to release the blobs of an entry not stored", {"entry_id", entry_id},
                {"error", released.error().to_string()});
    }
}

}  // namespace td_application::usecases::clipboard_sync::apply_inbound
