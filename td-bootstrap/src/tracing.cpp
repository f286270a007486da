#include "td_bootstrap/tracing.hpp"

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
#include "td_observability/otlp.hpp"
#include "td_observability/redaction.hpp"
#include "tdlib/error/panic.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/output.hpp"
#include "tdlib/log/profile.hpp"
#include "tdlib/report/client.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_bootstrap {
namespace {

constexpr const char* kTarget = "td_bootstrap::tracing";

// Write-once cells of the set-up; never released before the process ends.
std::atomic<bool> logging_initialized{false};
std::mutex init_mutex;
std::shared_ptr<tdlib::log::FileOutput>* json_log_guard = nullptr;
td_observability::OtlpProviders* otlp_guard = nullptr;
std::shared_ptr<tdlib::report::Client>* sentry_guard = nullptr;

std::uint64_t unix_nanos_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

tdlib::otlp::AnyValue to_any(const tdlib::log::Value& v) {
    return std::visit(
        [](const auto& x) -> tdlib::otlp::AnyValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) return x;
            else if constexpr (std::is_same_v<T, bool>) return x;
            else if constexpr (std::is_same_v<T, std::int64_t>) return x;
            else if constexpr (std::is_same_v<T, double>) return x;
            else if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (x <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(x);
                return std::to_string(x);
            } else if constexpr (std::is_same_v<T, tdlib::log::i128>) {
                if (x >= INT64_MIN && x <= INT64_MAX) return static_cast<std::int64_t>(x);
                std::string s;
                tdlib::log::i128 y = x < 0 ? -x : x;
                do { s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(y % 10))); y /= 10; } while (y != 0);
                return x < 0 ? "-" + s : s;
            } else if constexpr (std::is_same_v<T, tdlib::log::u128>) {
                if (x <= static_cast<tdlib::log::u128>(INT64_MAX)) return static_cast<std::int64_t>(x);
                std::string s;
                tdlib::log::u128 y = x;
                do { s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(y % 10))); y /= 10; } while (y != 0);
                return s;
            } else if constexpr (std::is_same_v<T, tdlib::log::Bytes>) return tdlib::otlp::Bytes{x.data};
            else return x.text;  // Display, Debug
        },
        v);
}

std::string value_text(const tdlib::log::Value& v) {
    auto any = to_any(v);
    if (auto* s = std::get_if<std::string>(&any)) return *s;
    if (auto* b = std::get_if<bool>(&any)) return *b ? "true" : "false";
    if (auto* i = std::get_if<std::int64_t>(&any)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&any)) return fmt::format("{}", *d);
    return fmt::format("<{} bytes>", std::get<tdlib::otlp::Bytes>(any).data.size());
}

std::int32_t severity_number(tdlib::log::Level l) {
    switch (l) {
        case tdlib::log::Level::Trace: return 1;
        case tdlib::log::Level::Debug: return 5;
        case tdlib::log::Level::Info: return 9;
        case tdlib::log::Level::Warn: return 13;
        case tdlib::log::Level::Error: return 17;
    }
    return 9;
}

const char* level_text(tdlib::log::Level l) {
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    return names[static_cast<int>(l)];
}

// Every event that passes the export filter becomes an OpenTelemetry log record.
class LogExportOutput final : public tdlib::log::Output {
public:
    LogExportOutput(tdlib::log::Filter filter, std::shared_ptr<td_observability::LoggerProvider> provider)
        : Output(std::move(filter)), provider_(std::move(provider)) {}

    void on_event(const tdlib::log::Event& e) override {
        tdlib::otlp::LogRecord r;
        r.time_unix_nano = unix_nanos_now();
        r.observed_time_unix_nano = r.time_unix_nano;
        r.severity_number = severity_number(e.level);
        r.severity_text = level_text(e.level);
        std::string body = e.message ? std::string(*e.message) : std::string();
        r.attributes.push_back({"target", std::string(e.target)});
        for (const auto& f : e.fields) {
            // A field named "message" carries the event's text (the panic event does that).
            if (f.name == "message") body = value_text(f.value);
            else r.attributes.push_back({std::string(f.name), to_any(f.value)});
        }
        r.body = body;
        provider_->emit(std::move(r));
    }

private:
    std::shared_ptr<td_observability::LoggerProvider> provider_;
};

// ERROR events become error reports, INFO and WARN events breadcrumbs; both redacted like spans.
class ErrorReportOutput final : public tdlib::log::Output {
public:
    ErrorReportOutput(tdlib::log::Filter filter, std::shared_ptr<tdlib::report::Client> client)
        : Output(std::move(filter)), client_(std::move(client)) {}

    void on_event(const tdlib::log::Event& e) override {
        if (e.level < tdlib::log::Level::Info) return;
        std::string message = e.message ? std::string(*e.message) : std::string();
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
        for (const auto& f : e.fields) {
            if (f.name == "message") {
                message = value_text(f.value);
                continue;
            }
            const std::string key(f.name);
            data[key] = td_observability::is_sensitive_key(key) ? std::string(td_observability::REDACTED)
                                                                : value_text(f.value);
        }
        if (e.level == tdlib::log::Level::Error) {
            tdlib::report::Event ev;
            ev.level = tdlib::report::Level::Error;
            ev.message = message;
            ev.logger = std::string(e.target);
            ev.extra = std::move(data);
            client_->capture_event(std::move(ev));
        } else {
            client_->add_breadcrumb({tdlib::report::now_seconds(),
                                     e.level == tdlib::log::Level::Warn ? tdlib::report::Level::Warning
                                                                        : tdlib::report::Level::Info,
                                     std::string(e.target), message, std::move(data)});
        }
    }

private:
    std::shared_ptr<tdlib::report::Client> client_;
};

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
    if (sentry_guard != nullptr) {
        std::fputs("Sentry guard already initialized\n", stderr);
        client->close();
        return *sentry_guard;
    }
    sentry_guard = new std::shared_ptr<tdlib::report::Client>(client);
    // Panics reach the service as the client's own report as well as through the logged event.
    auto previous = tdlib::error::take_panic_hook();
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

bool read_telemetry_switch(const std::filesystem::path& settings_path) {
    std::ifstream in(settings_path, std::ios::binary);
    if (!in) return true;
    std::ostringstream ss;
    ss << in.rdbuf();
    auto parsed = td_infra::settings::repository::parse_settings(ss.str());
    return parsed ? parsed->settings.general.telemetry_enabled : true;
}

}  // namespace

std::optional<std::string> read_log_device_id(const std::string& vault_dir) {
    std::ifstream in(std::filesystem::path(vault_dir) / "device_id.txt", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = std::string(tdlib::text::trim(ss.str()));
    if (text.empty()) return std::nullopt;
    return text;
}

std::expected<void, tdlib::error::Error> init_tracing() {
    if (logging_initialized.load()) {
        TD_DEBUG(kTarget, "Tracing already initialized, skipping");
        return {};
    }
    std::lock_guard lk(init_mutex);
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
    if (device_id && tdlib::log::log_device_id() == nullptr) tdlib::log::set_log_device_id(*device_id);
    const auto profile = tdlib::log::log_profile_from_env();

    std::vector<std::shared_ptr<tdlib::log::Output>> outputs;
    if (auto dsn = env_value("SENTRY_DSN")) {
        auto client = start_error_reporting(*dsn);
        outputs.push_back(std::make_shared<ErrorReportOutput>(tdlib::log::Filter::parse_lenient("trace"), client));
    }
    outputs.push_back(std::make_shared<tdlib::log::ConsoleOutput>(tdlib::log::console_filter(profile)));

    auto file = std::make_shared<tdlib::log::FileOutput>(tdlib::log::file_filter(profile),
                                                         tdlib::log::FileOutput::Options{paths.logs_dir});
    if (json_log_guard == nullptr) {
        json_log_guard = new std::shared_ptr<tdlib::log::FileOutput>(file);
    } else {
        TD_DEBUG(kTarget, "JSON log guard already initialized — skipping");
    }
    outputs.push_back(file);

    const bool telemetry_enabled = read_telemetry_switch(paths.settings_path);
    bool otlp_on = false;
    auto otlp = td_observability::init_otlp(tdlib::log::to_string(profile), device_id, telemetry_enabled);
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
        outputs.push_back(std::make_shared<LogExportOutput>(tdlib::log::otlp_filter(), providers->logger));
    }

    if (auto installed = tdlib::log::install(std::move(outputs)); !installed) {
        if (!logging_initialized.load()) {
            return std::unexpected(tdlib::error::Error::msg("Failed to initialize tracing subscriber: " + installed.error()));
        }
        TD_WARN(kTarget, fmt::format("Tracing subscriber already set ({}), skipping re-init", installed.error()));
        return {};
    }
    logging_initialized.store(true);
    TD_INFO(kTarget, fmt::format("Tracing initialized with dual output (console + JSON{})", otlp_on ? " + OTLP" : ""),
            {"profile", std::string(tdlib::log::to_string(profile))}, {"logs_dir", paths.logs_dir.string()},
            {"otlp_enabled", otlp_on}, {"telemetry_enabled", telemetry_enabled});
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

void install_panic_logging_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        tdlib::error::install_terminate_handler();
        auto previous = tdlib::error::take_panic_hook();
        tdlib::error::set_panic_hook([previous](const tdlib::error::PanicInfo& info) {
            // Captured on every panic, whatever the environment says about backtraces.
            const std::string backtrace = tdlib::error::capture_stack_trace();
            TD_ERROR("panic", "thread panicked", {"thread", tdlib::error::current_thread_name()},
                     {"location", info.location.value_or("<unknown>")}, {"message", info.payload},
                     {"backtrace", backtrace});
            previous(info);
        });
        TD_DEBUG(kTarget, "panic logging hook installed");
    });
}

}  // namespace td_bootstrap
