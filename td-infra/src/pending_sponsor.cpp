/*
 * Keeps at most one pending sponsor in a JSON file. The coroutines get and set only package a job
 * with its own copy of shared_ and await it on the blocking pool; read_now and write_now do the
 * file work there. Having no sponsor is a normal state, stored as JSON null.
 */
#include "td_infra/pending_sponsor.hpp"

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/state_file.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/json/record.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::pending_sponsor {

namespace json = tdlib::json;

namespace {

// Shape used for reading only. write_now builds its object by hand, so a renamed or added key has
// to be changed in both places.
struct Record {
    std::string sponsor_device_id;
    std::optional<std::string> space_id;
};
auto json_record(json::Tag<Record>) {
    return json::record<Record>("PendingSponsor", json::field("sponsor_device_id", &Record::sponsor_device_id),
                                json::field("space_id", &Record::space_id));
}

// A missing file, a file of nothing but whitespace and a JSON null all mean no sponsor. Unreadable
// text, bad JSON or a wrong shape is an error, so damage is not mistaken for absence.
std::expected<std::optional<td_core::PendingSponsor>, std::string> read_now(const FileStoreState& s) {
    if (!state_file::exists(s.path)) return std::nullopt;
    auto text = state_file::read_utf8(s.path);
    if (!text) return std::unexpected(text.error().to_string());
    if (tdlib::text::trim(*text).empty()) return std::nullopt;
    auto v = json::parse(*text);
    if (!v) return std::unexpected(fmt::format("parse {}: {}", s.path.filename().string(), v.error().to_string()));
    if (v->is_null()) return std::nullopt;
    auto r = json::decode<Record>(*v);
    if (!r) return std::unexpected(fmt::format("parse {}: {}", s.path.filename().string(), r.error().to_string()));
    return td_core::PendingSponsor{td_core::DeviceId(std::move(r->sponsor_device_id)), std::move(r->space_id)};
}

// Clearing the sponsor writes null instead of deleting the file. An absent space_id is left out of
// the object.
std::expected<void, std::string> write_now(FileStoreState& s, const std::optional<td_core::PendingSponsor>& sponsor) {
    if (auto dir = state_file::ensure_parent_dir(s.path); !dir) return std::unexpected(dir.error().second.message());
    json::Json out = nullptr;
    if (sponsor) {
        out = json::Json{{"sponsor_device_id", sponsor->device.str()}};
        if (sponsor->space_id) out["space_id"] = *sponsor->space_id;
    }
    auto bytes = json::dump_pretty(out);
    if (!bytes) return std::unexpected(bytes.error().to_string());
    // Taken after the bytes are ready, so it covers only the file write. Of two overlapping calls,
    // the one that gets the lock last decides the content.
    std::lock_guard lock(s.mutex);
    // Mode 0600 lets only the file's owner read and write it.
    auto written = tdlib::fs::write_file_durably(s.path, *bytes, {.mode = 0600});
    if (!written) return std::unexpected(written.error().to_string());
    return {};
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<td_core::PendingSponsor>, std::string>> FilePendingSponsorStore::get() {
    auto job = [shared = shared_] { return read_now(*shared); };
    co_return co_await td_infra::run_on_blocking_pool(std::move(job), [](std::string why) { return why; });
}

boost::asio::awaitable<std::expected<void, std::string>> FilePendingSponsorStore::set(std::optional<td_core::PendingSponsor> sponsor) {
    // The sponsor is moved into the job, so the pool thread works on the job's own value and not
    // on this coroutine's parameter.
    auto job = [shared = shared_, sponsor = std::move(sponsor)] { return write_now(*shared, sponsor); };
    co_return co_await td_infra::run_on_blocking_pool(std::move(job), [](std::string why) { return why; });
}

}  // namespace td_infra::pending_sponsor
