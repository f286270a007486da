/*
 * Converts a migration phase to and from a small JSON object and keeps it in the file at the
 * store's shared path. Reading goes from file text to parsed value to "kind", which decides the
 * other members to decode; writing builds the object, or JSON null for no phase, and puts it in
 * place with one durable write. The awaitable methods run the blocking ones on the pool, through a
 * second store object made from the same shared state, so path and mutex outlive the caller and
 * are common to all those jobs. File trouble is reported as Storage, a failed conversion as
 * Internal.
 */
#include "td_infra/migration_state.hpp"

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/state_file.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/json/record.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::migration_state {

namespace json = tdlib::json;
using td_core::MigrationPhase;
using td_core::MigrationStateError;

namespace {

// The kinds the reader accepts. A new one needs a text in the table below and a case in
// read_phase, and the text must equal what kind_text() gives, because write_phase takes its "kind"
// from there and not from this table.
enum class PhaseKind { Prepared, HandshakeDone, Swapped };
constexpr json::EnumText<PhaseKind> phase_kind_texts[] = {
    {PhaseKind::Prepared, "prepared"}, {PhaseKind::HandshakeDone, "handshake_done"}, {PhaseKind::Swapped, "swapped"}};
json::EnumDesc<PhaseKind> json_enum(json::Tag<PhaseKind>) { return {"MigrationPhase", phase_kind_texts}; }

// The phase is read in two passes over one parsed value: first "kind" alone, then the members
// that kind uses; everything else is skipped, so a "target_space_id" of any type in a
// "prepared" object is ignored.
struct KindMember {
    PhaseKind kind = PhaseKind::Prepared;
};
auto json_record(json::Tag<KindMember>) {
    return json::record<KindMember>("MigrationPhase", json::field("kind", &KindMember::kind));
}

// Used for the prepared kind, which is stored without a target.
struct RunMember {
    std::string run_id;
};
auto json_record(json::Tag<RunMember>) {
    return json::record<RunMember>("MigrationPhase", json::field("run_id", &RunMember::run_id));
}

struct RunAndTarget {
    std::string run_id;
    std::string target_space_id;
};
auto json_record(json::Tag<RunAndTarget>) {
    return json::record<RunAndTarget>("MigrationPhase", json::field("run_id", &RunAndTarget::run_id),
                                      json::field("target_space_id", &RunAndTarget::target_space_id));
}

// Phase is filled by position, so its first member must be the run id and its second the target.
// Both are strings, so a swapped order would still compile.
template <class Phase>
json::Result<MigrationPhase> with_target(const json::Value& v) {
    auto m = json::decode<RunAndTarget>(v);
    if (!m) return std::unexpected(std::move(m.error()));
    return MigrationPhase{Phase{std::move(m->run_id), std::move(m->target_space_id)}};
}

}  // namespace

// No phase is written as the JSON text null, which read_phase turns back into nullopt. Clearing
// the state therefore leaves a file behind, not a gap.
json::Result<std::string> write_phase(const std::optional<MigrationPhase>& phase) {
    if (!phase) return json::dump_pretty(json::Json(nullptr));
    json::Json out = json::Json::object();
    out["kind"] = std::string(phase->kind_text());
    std::visit(
        [&](const auto& p) {
            out["run_id"] = p.run_id;
            // The test is made at compile time: for Prepared the assignment is dropped, so that
            // type needs no target_space_id member. A plain if would not compile without one.
            if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, MigrationPhase::Prepared>)
                out["target_space_id"] = p.target_space_id;
        },
        phase->value);
    return json::dump_pretty(out);
}

// A null value is a success without a phase; a value that fails to parse or decode comes back as a
// JSON error, so the caller can tell the two apart.
json::Result<std::optional<MigrationPhase>> read_phase(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->is_null()) return std::nullopt;
    auto kind = json::decode<KindMember>(*v);
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (kind->kind) {
    case PhaseKind::Prepared: {
        auto m = json::decode<RunMember>(*v);
        if (!m) return std::unexpected(std::move(m.error()));
        return MigrationPhase{MigrationPhase::Prepared{std::move(m->run_id)}};
    }
    case PhaseKind::HandshakeDone: return with_target<MigrationPhase::HandshakeDone>(*v);
    case PhaseKind::Swapped: return with_target<MigrationPhase::Swapped>(*v);
    }
    // Reached only if the enum holds a value without a case above; it gives that path a defined
    // result.
    return std::unexpected(json::Error{"unreachable phase kind"});
}

std::expected<std::optional<MigrationPhase>, MigrationStateError> FileMigrationStateStore::get_current_now() const {
    // Asked first so that a store never written to reads as no phase and not as a Storage error.
    if (!state_file::exists(shared_->path)) return std::nullopt;
    auto text = state_file::read_utf8(shared_->path);
    if (!text) return std::unexpected(MigrationStateError{MigrationStateError::Kind::Storage, text.error().to_string()});
    // Emptiness is judged on the trimmed text; the untrimmed text is what gets parsed.
    if (tdlib::text::trim(*text).empty()) return std::nullopt;
    auto phase = read_phase(*text);
    // A damaged record is an error and not an absent phase, so the caller never mistakes one for
    // the other.
    if (!phase)
        return std::unexpected(MigrationStateError{
            MigrationStateError::Kind::Internal, fmt::format("parse migration state: {}", phase.error().to_string())});
    return std::move(*phase);
}

std::expected<void, MigrationStateError> FileMigrationStateStore::set_current_now(
    const std::optional<MigrationPhase>& phase) {
    // The directory and the text are made before the lock is taken. The mutex then covers the
    // write alone, and a phase that cannot be serialized leaves the present file as it was.
    if (auto dir = state_file::ensure_parent_dir(shared_->path); !dir)
        return std::unexpected(MigrationStateError{MigrationStateError::Kind::Storage, dir.error().second.message()});
    auto bytes = write_phase(phase);
    if (!bytes)
        return std::unexpected(MigrationStateError{
            MigrationStateError::Kind::Internal, fmt::format("serialize migration state: {}", bytes.error().to_string())});
    // The mutex sits in the shared state, so writes from separate store objects over that state
    // take turns. The lock is held on a pool thread and never across a co_await.
    std::lock_guard lock(shared_->mutex);
    auto written = tdlib::fs::write_file_durably(shared_->path, *bytes, {.mode = 0600});
    if (!written)
        return std::unexpected(MigrationStateError{MigrationStateError::Kind::Storage, written.error().to_string()});
    return {};
}

boost::asio::awaitable<std::expected<std::optional<MigrationPhase>, MigrationStateError>>
FileMigrationStateStore::get_current() {
    // Captures the shared state and not this, so the job stays valid if the store object goes away
    // first.
    auto job = [shared = shared_] { return FileMigrationStateStore(shared).get_current_now(); };
    auto on_fail = [](std::string why) { return MigrationStateError{MigrationStateError::Kind::Storage, std::move(why)}; };
    auto r = co_await td_infra::run_on_blocking_pool(std::move(job), std::move(on_fail));
    co_return r;
}

boost::asio::awaitable<std::expected<void, MigrationStateError>> FileMigrationStateStore::set_current(
    std::optional<MigrationPhase> phase) {
    // The job owns the phase as well, since it runs on another thread.
    auto job = [shared = shared_, phase = std::move(phase)] { return FileMigrationStateStore(shared).set_current_now(phase); };
    auto on_fail = [](std::string why) { return MigrationStateError{MigrationStateError::Kind::Storage, std::move(why)}; };
    auto r = co_await td_infra::run_on_blocking_pool(std::move(job), std::move(on_fail));
    co_return r;
}

}  // namespace td_infra::migration_state
