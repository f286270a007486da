#pragma once
// Error-reporting client for a Sentry-protocol service: DSN parsing, error events carrying the
// recent breadcrumbs, and performance transactions, sent as envelopes by a background thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tdlib::report {

struct Dsn {
    std::string scheme;      // "http" or "https"
    std::string public_key;
    std::string host;        // host, with ":port" when given
    std::string path;        // prefix before the project id, without trailing slash
    std::string project_id;
    std::string raw;

    // "<scheme>://<key>[:<secret>]@<host>[:<port>][/<path>]/<project>"
    static std::expected<Dsn, std::string> parse(std::string_view text);
    std::string envelope_url() const;
    std::string auth_header() const;
};

enum class Level { Debug, Info, Warning, Error, Fatal };
const char* to_string(Level level);

struct Breadcrumb {
    double timestamp = 0;  // Unix seconds
    Level level = Level::Info;
    std::string category;
    std::string message;
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
};

struct Event {
    Level level = Level::Error;
    std::string message;
    std::string logger;  // the event's target
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    std::optional<std::string> exception_type;  // set for panics
    std::optional<std::string> stacktrace;      // frames as text
    std::optional<std::string> thread_name;
};

struct SpanRecord {
    std::string span_id;         // 16 hex digits
    std::string parent_span_id;  // empty for the root
    std::string op;
    std::string description;
    double start_timestamp = 0;
    double timestamp = 0;
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
};

struct Transaction {
    std::string trace_id;  // 32 hex digits
    SpanRecord root;
    std::vector<SpanRecord> spans;
};

struct ClientOptions {
    std::optional<Dsn> dsn;  // none: the client is disabled and sends nothing
    std::string release;
    std::string environment = "production";
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::size_t max_breadcrumbs = 100;
    // Envelopes waiting to be sent; beyond it the oldest is dropped and counted, and the next
    // envelope sent carries the counts.
    std::size_t max_queued_envelopes = 64;
    std::chrono::milliseconds send_timeout{10000};
    std::chrono::milliseconds shutdown_timeout{2000};
};

// Reads the proxies from HTTP_PROXY/http_proxy and HTTPS_PROXY/https_proxy (the HTTPS proxy
// falls back to the HTTP one) and the environment from SENTRY_ENVIRONMENT.
void apply_environment(ClientOptions& options);

class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool enabled() const { return options_.dsn.has_value(); }
    const ClientOptions& options() const { return options_; }

    void add_breadcrumb(Breadcrumb crumb);
    // Queues an error report carrying the breadcrumbs kept so far; returns its event id.
    std::string capture_event(Event event);
    void capture_transaction(Transaction transaction);
    // Waits until the queue is empty or `timeout` passed; true when everything was sent.
    bool flush(std::chrono::milliseconds timeout);
    // Closes the client: flushes with the shutdown time-out, then stops the sender.
    void close();
    // Envelopes waiting now, and those dropped from a full queue so far.
    std::size_t queued();
    std::uint64_t dropped();

private:
    struct Queued {
        std::string envelope;
        const char* category;  // "error" or "transaction"
    };

    void run();
    void send(const std::string& envelope);
    std::string header_line(const std::string& event_id) const;
    // Called with `mu_` held.
    void enqueue_locked(std::string envelope, const char* category);
    std::string take_drop_report_locked();

    ClientOptions options_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<Breadcrumb> breadcrumbs_;
    std::deque<Queued> outbox_;
    std::map<std::string, std::uint64_t> unreported_drops_;  // by category
    std::uint64_t dropped_total_ = 0;
    bool sending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

std::string new_event_id();  // 32 lower-case hex digits
double now_seconds();

}  // namespace tdlib::report
