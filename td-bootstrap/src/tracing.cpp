/*
 * Sets up the process's logging once: it finds the profile's directories, builds the console, file
 * and optional error-report and OTLP outputs, and installs them together. Problems before the
 * install go to the caller or to stderr, as there is no log yet. The file output and the exporters
 * are kept in process-wide pointers, through which the flush, shutdown and panic functions reach
 * them later. Panic hooks are chained, each calling the one that was there before it.
 */
#include "tracing.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <variant>

#include <fmt/format.h>

#include "td_bootstrap/app_dirs.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_observability/log_profile.hpp"
#include "td_observability/otlp.hpp"
#include "td_observability/outputs.hpp"
#include "tdlib/error/panic.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/output.hpp"
#include "tdlib/report/client.hpp"
#include "tdlib/sqlite/sqlite.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_bootstrap {
namespace {

constexpr const char* kTarget = "td_bootstrap::tracing";
// Caps of the two profile files read before logging is up (the settings store and the device id
// reader refuse larger ones too).
constexpr std::uint64_t kMaxSettingsBytes = 1 << 20;
constexpr std::uint64_t kMaxDeviceIdBytes = 4096;

// Write-once cells of the set-up; never released before the process ends.
std::atomic<bool> logging_initialized{false};
// Held for the whole set-up, so two threads cannot build outputs at once. The atomic flag lets
// later calls return without taking it.
std::mutex init_mutex;
// Plain pointers to heap objects: no static destructor runs for them, so a log line or panic late
// in the process's exit still finds them whole. Null means not set up yet.
std::shared_ptr<tdlib::log::FileOutput>* json_log_guard = nullptr;
td_observability::OtlpProviders* otlp_guard = nullptr;
std::shared_ptr<tdlib::report::Client>* sentry_guard = nullptr;

// Set but empty is still a value here, unlike unset; an empty SENTRY_DSN therefore gets as far as
// creating a client.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// Starts the error-reporting client when SENTRY_DSN is set; an empty or invalid DSN gives a
// disabled client.
std::shared_ptr<tdlib::report::Client> start_error_reporting(const std::string& dsn_text) {
    tdlib::report::ClientOptions o;
    if (!dsn_text.empty()) {
        if (auto dsn = tdlib::report::Dsn::parse(dsn_text)) o.dsn = *dsn;
    }
    o.release = release_name();
    tdlib::report::apply_environment(o);
    auto client = std::make_shared<tdlib::report::Client>(std::move(o));
    // Reached when an earlier set-up started a client but failed before logging was installed. The
    // new client is closed and the first one returned, so the panic hook is not added twice.
    if (sentry_guard != nullptr) {
        std::fputs("Sentry guard already initialized\n", stderr);
        client->close();
        return *sentry_guard;
    }
    sentry_guard = new std::shared_ptr<tdlib::report::Client>(client);
    // Panics reach the service as the client's own report as well as through the logged event.
    auto previous = tdlib::error::take_panic_hook();
    // The hook owns a share of the client, so it can report at any later time. The earlier hook
    // runs last and still does its own work.
    tdlib::error::set_panic_hook([client, previous](const tdlib::error::PanicInfo& info) {
        tdlib::report::Event ev;
        ev.level = tdlib::report::Level::Fatal;
        ev.message = info.payload;
        ev.logger = "panic";
        ev.exception_type = "panic";
        ev.thread_name = tdlib::error::current_thread_name();
        client->capture_event(std::move(ev));
        previous(info);
    });
    return client;
}

// Telemetry counts as on when the settings cannot be read or parsed, as with a new profile that
// has no file yet; only a parsed file can switch it off.
bool read_telemetry_switch(const std::filesystem::path& settings_path) {
    auto text = tdlib::fs::read_file(settings_path, kMaxSettingsBytes);
    if (!text) return true;
    auto parsed = td_infra::settings::repository::parse_settings(*text);
    return parsed ? parsed->settings.general.telemetry_enabled : true;
}

}  // namespace

std::optional<std::string> read_log_device_id(const std::string& vault_dir) {
    auto content = tdlib::fs::read_file(std::filesystem::path(vault_dir) / "device_id.txt", kMaxDeviceIdBytes);
    if (!content) return std::nullopt;
    std::string text = std::string(tdlib::text::trim(*content));
    // A blank file is treated like a missing one, so an empty id never reaches the log lines.
    if (text.empty()) return std::nullopt;
    return text;
}

// SQLite's own warnings go through the C-library bridge: target "log", origin "sqlite".
static void forward_sqlite_log(const tdlib::sqlite::LogMessage& m) {
    tdlib::log::emit_bridged(m.notice ? tdlib::log::Level::Info : tdlib::log::Level::Warn, "sqlite",
                             fmt::format("{} (code {})", m.message, m.code), "sqlite3");
}

std::expected<void, tdlib::error::Error> init_tracing() {
    if (logging_initialized.load()) {
        TD_DEBUG(kTarget, "Tracing already initialized, skipping");
        return {};
    }
    std::lock_guard lk(init_mutex);
    // Asked again under the lock: another thread may have finished the set-up while this one
    // waited.
    if (logging_initialized.load()) {
        TD_DEBUG(kTarget, "Tracing already initialized, skipping");
        return {};
    }
    auto dirs = resolve_app_dirs();
    if (!dirs) return std::unexpected(tdlib::error::Error::msg(dirs.error().to_string()));
    const auto paths = resolve_database_path(*dirs);
    // "logs" is private: log lines name entries, peers and paths.
    if (auto made = tdlib::fs::create_private_dir(paths.logs_dir); !made) {
        return std::unexpected(tdlib::error::Error::msg(made.error().to_string()));
    }

    const auto device_id = read_log_device_id(paths.vault_dir.string());
    // An id that is already set is kept. This comes before the outputs are installed, so the first
    // lines they write can carry it.
    if (device_id && tdlib::log::log_device_id() == nullptr) tdlib::log::set_log_device_id(*device_id);
    const auto profile = td_observability::log_profile_from_env();

    std::vector<std::shared_ptr<tdlib::log::Output>> outputs;
    if (auto dsn = env_value("SENTRY_DSN")) {
        auto client = start_error_reporting(*dsn);
        outputs.push_back(std::make_shared<td_observability::ErrorReportOutput>(client));
    }
    outputs.push_back(std::make_shared<tdlib::log::ConsoleOutput>(td_observability::console_filter(profile)));

    auto file = std::make_shared<tdlib::log::FileOutput>(td_observability::file_filter(profile),
                                                         tdlib::log::FileOutput::Options{paths.logs_dir});
    if (json_log_guard == nullptr) {
        json_log_guard = new std::shared_ptr<tdlib::log::FileOutput>(file);
    } else {
        TD_DEBUG(kTarget, "JSON log guard already initialized — skipping");
    }
    outputs.push_back(file);

    const bool telemetry_enabled = read_telemetry_switch(paths.settings_path);
    bool otlp_on = false;
    auto otlp = td_observability::init_otlp(td_observability::to_string(profile), device_id, telemetry_enabled);
    // Three outcomes: an error text goes to stderr and the set-up continues, providers add two
    // outputs, and anything else leaves OTLP off without a message.
    if (auto* err = std::get_if<std::string>(&otlp)) {
        const std::string line = "[td-bootstrap] failed to initialize OTLP provider (" + *err + "); continuing without it\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    } else if (auto* providers = std::get_if<td_observability::OtlpProviders>(&otlp)) {
        otlp_on = true;
        if (otlp_guard == nullptr) {
            otlp_guard = new td_observability::OtlpProviders(*providers);
        } else {
            std::fputs("[td-bootstrap] OTLP guard already initialized; leaking new guard\n", stderr);
            new td_observability::OtlpProviders(*providers);
        }
        // Two outputs, each with a filter of its own built from the same directives.
        outputs.push_back(
            std::make_shared<td_observability::SpanExportOutput>(td_observability::otlp_filter(), providers->tracer));
        outputs.push_back(
            std::make_shared<td_observability::LogExportOutput>(td_observability::otlp_filter(), providers->logger));
    }

    if (auto installed = tdlib::log::install(std::move(outputs)); !installed) {
        if (!logging_initialized.load()) {
            return std::unexpected(tdlib::error::Error::msg("Failed to initialize tracing subscriber: " + installed.error()));
        }
        TD_WARN(kTarget, fmt::format("Tracing subscriber already set ({}), skipping re-init", installed.error()));
        return {};
    }
    // Set only after the install succeeded, so a call that failed earlier can be repeated.
    logging_initialized.store(true);
    // Before the composition root opens the first database connection.
    if (!tdlib::sqlite::install_log_hook(&forward_sqlite_log)) {
        TD_WARN(kTarget, "SQLite log hook not installed: a database connection was opened before the logging set-up");
    }
    TD_INFO(kTarget, fmt::format("Tracing initialized with dual output (console + JSON{})", otlp_on ? " + OTLP" : ""),
            {"profile", std::string(td_observability::to_string(profile))}, {"logs_dir", paths.logs_dir.string()},
            {"otlp_enabled", otlp_on}, {"telemetry_enabled", telemetry_enabled});
    // Only the variable's presence matters; its value is not used.
    if (env_value("TD_SEQ_URL")) {
        TD_WARN(kTarget,
                "TD_SEQ_URL is set but legacy Seq ingestion was removed in Phase 87. Migrate to "
                "OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:5341/ingest/otlp");
    }
    return {};
}

void flush_log_file() {
    if (json_log_guard != nullptr) (*json_log_guard)->flush();
}

// The exporters are shut down first, so the file flush at the end also covers lines written
// meanwhile. The flush waits at most five seconds, so a stuck writer cannot hold up the exit for
// good.
void finish_telemetry() {
    if (otlp_guard != nullptr) {
        if (otlp_guard->tracer) otlp_guard->tracer->shutdown();
        if (otlp_guard->logger) otlp_guard->logger->shutdown();
    }
    if (json_log_guard != nullptr) (void)(*json_log_guard)->flush(std::chrono::seconds(5));
}

void install_panic_logging_hook() {
    static std::once_flag once;
    // Once only: a second run would chain the hook to itself and log each panic twice.
    std::call_once(once, [] {
        tdlib::error::install_terminate_handler();
        auto previous = tdlib::error::take_panic_hook();
        // Works before the set-up too: with no file output yet the flush is skipped and the
        // earlier hook still runs. When installed after the error-report hook, it logs and flushes
        // first and then calls that one.
        tdlib::error::set_panic_hook([previous](const tdlib::error::PanicInfo& info) {
            // Captured on every panic, whatever the environment says about backtraces.
            const std::string backtrace = tdlib::error::capture_stack_trace();
            TD_ERROR("panic", "thread panicked", {"thread", tdlib::error::current_thread_name()},
                     {"location", info.location.value_or("<unknown>")}, {"message", info.payload},
                     {"backtrace", backtrace});
            // A panic may end the process (std::terminate): its line must reach the file first.
            // Bounded, so a panic on a stuck writer cannot hang.
            if (json_log_guard != nullptr) (*json_log_guard)->flush(std::chrono::seconds(2));
            previous(info);
        });
        TD_DEBUG(kTarget, "panic logging hook installed");
    });
}

}  // namespace td_bootstrap
