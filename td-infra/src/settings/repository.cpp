/*
 * Loads and saves settings as JSON on disk and brings older schema versions up to date one
 * registered step at a time. Loading turns file text into a parsed value, then runs the migration
 * loop over it. Saving serializes first, then prepares the directory, then writes through a
 * temporary file under the shared mutex. The async entry points hand a job to the blocking pool,
 * where a short-lived repository built on the same shared state runs the matching synchronous
 * method. Failures travel back as values, with the cause kept beneath a message naming what
 * failed.
 */
#include "td_infra/settings/repository.hpp"

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/state_file.hpp"
#include "tdlib/fs/fs.hpp"

namespace td_infra::settings::repository {

using tdlib::error::Error;

// What value holds depends on kind: a schema version for the first two, the round limit for
// LoopExceeded.
std::string SettingsMigrationError::to_string() const {
    switch (kind) {
    case Kind::NoMigrationFound: return fmt::format("no migration found from schema version {}", value);
    case Kind::DidNotIncrement:
        return fmt::format("migration from version {} did not increment schema_version", value);
    case Kind::LoopExceeded:
        return fmt::format("migration loop exceeded {} iterations, possible infinite loop", value);
    }
    // Each case above returns, so control gets here only when kind holds some other value.
    return {};
}

namespace {

// Settings already at or above the current version come back unchanged, so data from a newer
// schema passes through. A step may jump several versions, since the next lookup uses whatever
// version it left behind.
std::expected<td_core::Settings, SettingsMigrationError> migrate(td_core::Settings settings,
                                                                 const MigrationRegistry& registry) {
    std::uint32_t rounds = 0;
    while (settings.schema_version < td_core::current_settings_schema_version) {
        // Counting before the test lets exactly max_migration_rounds steps run and refuses the
        // next one.
        if (++rounds > max_migration_rounds)
            return std::unexpected(
                SettingsMigrationError{SettingsMigrationError::Kind::LoopExceeded, max_migration_rounds});
        // Kept apart because settings is moved into the step below, and both the progress check
        // and the error need the old version.
        const std::uint32_t from = settings.schema_version;
        auto step = registry.find(from);
        if (step == registry.end())
            return std::unexpected(SettingsMigrationError{SettingsMigrationError::Kind::NoMigrationFound, from});
        settings = step->second(std::move(settings));
        // A step called for version 3 must return at least 4; a result of 3 or 2 ends the
        // migration here.
        if (settings.schema_version <= from)
            return std::unexpected(SettingsMigrationError{SettingsMigrationError::Kind::DidNotIncrement, from});
    }
    return settings;
}

// Our errors carry the cause as the chain; the message names the path.
Error with_cause(std::string cause, std::string message) { return Error::msg(std::move(cause)).context(std::move(message)); }

}  // namespace

std::expected<ParsedSettings, Error> parse_settings(std::string_view text) {
    // With no steps registered, text below the current schema version ends in NoMigrationFound.
    // Callers with migrations use the other overload.
    static const MigrationRegistry none;
    return parse_settings(text, none);
}

std::expected<ParsedSettings, Error> parse_settings(std::string_view text, const MigrationRegistry& registry) {
    auto read = td_core::read_settings_json(text);
    if (!read) return std::unexpected(Error::from(std::move(read.error())));
    // Read before the value is moved into migrate, so the caller can compare the version in the
    // text with the final one.
    const std::uint32_t version_read = read->schema_version;
    auto migrated = migrate(std::move(*read), registry);
    if (!migrated)
        return std::unexpected(Error::msg(fmt::format("settings migration failed: {}", migrated.error().to_string())));
    return ParsedSettings{std::move(*migrated), version_read};
}

std::expected<td_core::Settings, Error> FileSettingsRepository::load_now() {
    auto text = state_file::read_utf8(shared_->path);
    if (!text) {
        // A missing file counts as a first start and yields defaults, without creating anything on
        // disk. Other read errors are reported, so an unreadable file is not mistaken for an
        // absent one.
        if (text.error().not_found()) return td_core::Settings::defaults();
        return std::unexpected(
            with_cause(text.error().to_string(), fmt::format("read settings failed: {}", shared_->path.string())));
    }
    auto parsed = parse_settings(*text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (parsed->schema_version_read < td_core::current_settings_schema_version) {
        if (auto saved = save_now(parsed->settings); !saved) return std::unexpected(std::move(saved.error()));
    }
    return std::move(parsed->settings);
}

std::expected<void, Error> FileSettingsRepository::save_now(const td_core::Settings& settings) {
    // Serializing comes first, so settings that cannot be written as JSON fail before the disk is
    // touched.
    auto bytes = td_core::write_settings_json(settings);
    if (!bytes) return std::unexpected(with_cause(bytes.error().to_string(), "serialize settings failed"));
    if (auto dir = state_file::ensure_parent_dir(shared_->path); !dir)
        return std::unexpected(with_cause(dir.error().second.message(),
                                          fmt::format("create settings dir failed: {}", dir.error().first.string())));
    auto temp = shared_->path;
    // Only the last extension is replaced: settings.json becomes settings.json.tmp, in the same
    // directory as the target.
    temp.replace_extension("json.tmp");

    // The temporary name is the same for each save, so two writers on this shared state must not
    // overlap.
    std::lock_guard lock(shared_->mutex);
    // Private like everything else in the profile, whatever the umask.
    auto written = tdlib::fs::write_file_durably(shared_->path, *bytes, {.mode = 0600, .temp_path = temp});
    if (written) return {};
    const auto& e = written.error();
    using Op = tdlib::fs::FsError::Op;
    // The failed operation decides which paths the message names: both for a rename, the reported
    // directory for its sync, otherwise the temporary file.
    switch (e.op) {
    case Op::Rename:
        return std::unexpected(with_cause(
            e.code.message(),
            fmt::format("rename temp settings to target failed: {} -> {}", temp.string(), shared_->path.string())));
    case Op::SyncDirectory:
        return std::unexpected(
            with_cause(e.code.message(), fmt::format("sync settings dir failed: {}", e.path.string())));
    default:
        return std::unexpected(
            with_cause(e.code.message(), fmt::format("write temp settings failed: {}", temp.string())));
    }
}

boost::asio::awaitable<std::expected<td_core::Settings, Error>> FileSettingsRepository::load() {
    // The job captures the shared state and not this, so it does not rely on this repository
    // object still existing when a pool thread runs it.
    auto job = [shared = shared_] { return FileSettingsRepository(shared).load_now(); };
    auto on_fail = [](std::string why) { return Error::msg(std::move(why)).context("load settings failed"); };
    auto r = co_await td_infra::run_on_blocking_pool(std::move(job), std::move(on_fail));
    co_return r;
}

boost::asio::awaitable<std::expected<void, Error>> FileSettingsRepository::save(const td_core::Settings& settings) {
    // Settings are copied into the job for the pool thread. An asio awaitable starts only when
    // awaited or spawned, so the caller's object must live until then.
    auto job = [shared = shared_, settings] { return FileSettingsRepository(shared).save_now(settings); };
    auto on_fail = [](std::string why) { return Error::msg(std::move(why)).context("save settings failed"); };
    auto r = co_await td_infra::run_on_blocking_pool(std::move(job), std::move(on_fail));
    co_return r;
}

}  // namespace td_infra::settings::repository
