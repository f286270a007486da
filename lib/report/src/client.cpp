#include "tdlib/report/client.hpp"

#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>

#include "tdlib/curl/request.hpp"

namespace tdlib::report {
namespace {

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::string iso_timestamp(double seconds) { return fmt::format("{:.6f}", seconds); }

nlohmann::ordered_json span_json(const std::string& trace_id, const SpanRecord& s) {
    nlohmann::ordered_json j;
    j["trace_id"] = trace_id;
    j["span_id"] = s.span_id;
    if (!s.parent_span_id.empty()) j["parent_span_id"] = s.parent_span_id;
    j["op"] = s.op;
    if (!s.description.empty()) j["description"] = s.description;
    j["start_timestamp"] = s.start_timestamp;
    j["timestamp"] = s.timestamp;
    if (!s.data.empty()) j["data"] = s.data;
    return j;
}

}  // namespace

const char* to_string(Level level) {
    switch (level) {
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warning: return "warning";
        case Level::Error: return "error";
        case Level::Fatal: return "fatal";
    }
    return "error";
}

std::expected<Dsn, std::string> Dsn::parse(std::string_view text) {
    Dsn d;
    d.raw = std::string(text);
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::unexpected("invalid DSN: missing scheme");
    d.scheme = std::string(text.substr(0, scheme_end));
    if (d.scheme != "http" && d.scheme != "https") return std::unexpected("invalid DSN: unsupported scheme");
    std::string_view rest = text.substr(scheme_end + 3);
    const auto at = rest.find('@');
    if (at == std::string_view::npos) return std::unexpected("invalid DSN: missing public key");
    std::string_view userinfo = rest.substr(0, at);
    d.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
    if (d.public_key.empty()) return std::unexpected("invalid DSN: missing public key");
    rest = rest.substr(at + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected("invalid DSN: missing project id");
    d.host = std::string(rest.substr(0, slash));
    if (d.host.empty()) return std::unexpected("invalid DSN: missing host");
    for (char c : d.host) {
        if (c == ' ' || c == '\r' || c == '\n' || c == '?' || c == '#') return std::unexpected("invalid DSN: bad host");
    }
    std::string_view path = rest.substr(slash);  // begins with '/'
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto last = path.rfind('/');
    d.project_id = std::string(path.substr(last + 1));
    d.path = std::string(path.substr(0, last));
    if (d.project_id.empty()) return std::unexpected("invalid DSN: missing project id");
    for (char c : d.project_id) {
        if (c < '0' || c > '9') return std::unexpected("invalid DSN: invalid project id");
    }
    return d;
}

std::string Dsn::envelope_url() const { return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id); }

std::string Dsn::auth_header() const {
    return fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=tandrel-daemon/0.6.0, sentry_key={}",
                       public_key);
}

void apply_environment(ClientOptions& o) {
    o.http_proxy = env_nonempty("HTTP_PROXY");
    if (!o.http_proxy) o.http_proxy = env_nonempty("http_proxy");
    o.https_proxy = env_nonempty("HTTPS_PROXY");
    if (!o.https_proxy) o.https_proxy = env_nonempty("https_proxy");
    if (!o.https_proxy) o.https_proxy = o.http_proxy;
    if (auto e = env_nonempty("SENTRY_ENVIRONMENT")) o.environment = *e;
}

std::string new_event_id() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
    if (sodium_init() < 0) options_.dsn.reset();
    if (!enabled()) return;
    curl::global_init();
    thread_ = std::thread([this] { run(); });
}

Client::~Client() { close(); }

void Client::add_breadcrumb(Breadcrumb crumb) {
    if (!enabled()) return;
    std::lock_guard lk(mu_);
    breadcrumbs_.push_back(std::move(crumb));
    while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

std::string Client::header_line(const std::string& event_id) const {
    nlohmann::ordered_json h;
    h["event_id"] = event_id;
    h["dsn"] = options_.dsn->raw;
    h["sent_at"] = iso_timestamp(now_seconds());
    return h.dump();
}

std::string Client::capture_event(Event event) {
    const std::string id = new_event_id();
    if (!enabled()) return id;
    nlohmann::ordered_json e;
    e["event_id"] = id;
    e["timestamp"] = now_seconds();
    e["platform"] = "native";
    e["level"] = to_string(event.level);
    e["logger"] = event.logger;
    e["release"] = options_.release;
    e["environment"] = options_.environment;
    e["message"] = {{"formatted", event.message}};
    if (event.exception_type) {
        nlohmann::ordered_json ex;
        ex["type"] = *event.exception_type;
        ex["value"] = event.message;
        if (event.stacktrace) ex["stacktrace"] = {{"frames", nlohmann::ordered_json::array({{{"function", *event.stacktrace}}})}};
        e["exception"] = {{"values", nlohmann::ordered_json::array({ex})}};
    }
    if (!event.extra.empty()) e["extra"] = event.extra;
    e["contexts"] = {{"os", {{"name", "Linux"}}}};
    if (event.thread_name) e["threads"] = {{"values", nlohmann::ordered_json::array({{{"name", *event.thread_name}}})}};
    {
        std::lock_guard lk(mu_);
        nlohmann::ordered_json crumbs = nlohmann::ordered_json::array();
        for (const auto& b : breadcrumbs_) {
            nlohmann::ordered_json c;
            c["timestamp"] = b.timestamp;
            c["level"] = to_string(b.level);
            c["category"] = b.category;
            c["message"] = b.message;
            if (!b.data.empty()) c["data"] = b.data;
            crumbs.push_back(std::move(c));
        }
        e["breadcrumbs"] = {{"values", crumbs}};
        const std::string payload = e.dump();
        nlohmann::ordered_json item;
        item["type"] = "event";
        item["length"] = payload.size();
        enqueue_locked(header_line(id) + "\n" + item.dump() + "\n" + payload + "\n", "error");
    }
    cv_.notify_one();
    return id;
}

void Client::capture_transaction(Transaction t) {
    if (!enabled()) return;
    const std::string id = new_event_id();
    nlohmann::ordered_json e;
    e["event_id"] = id;
    e["type"] = "transaction";
    e["platform"] = "native";
    e["transaction"] = t.root.description.empty() ? t.root.op : t.root.description;
    e["start_timestamp"] = t.root.start_timestamp;
    e["timestamp"] = t.root.timestamp;
    e["release"] = options_.release;
    e["environment"] = options_.environment;
    auto trace = span_json(t.trace_id, t.root);
    e["contexts"] = {{"trace", trace}};
    nlohmann::ordered_json spans = nlohmann::ordered_json::array();
    for (const auto& s : t.spans) spans.push_back(span_json(t.trace_id, s));
    e["spans"] = spans;
    const std::string payload = e.dump();
    nlohmann::ordered_json item;
    item["type"] = "transaction";
    item["length"] = payload.size();
    {
        std::lock_guard lk(mu_);
        enqueue_locked(header_line(id) + "\n" + item.dump() + "\n" + payload + "\n", "transaction");
    }
    cv_.notify_one();
}

// A slow or unreachable report server must not make the queue grow without limit.
void Client::enqueue_locked(std::string envelope, const char* category) {
    if (options_.max_queued_envelopes == 0) {
        ++unreported_drops_[category];
        ++dropped_total_;
        return;
    }
    while (outbox_.size() >= options_.max_queued_envelopes) {
        ++unreported_drops_[outbox_.front().category];
        ++dropped_total_;
        outbox_.pop_front();
    }
    outbox_.push_back({std::move(envelope), category});
}

// A "client_report" item telling the server how many reports were dropped since the last one.
std::string Client::take_drop_report_locked() {
    if (unreported_drops_.empty()) return {};
    nlohmann::ordered_json report;
    report["timestamp"] = now_seconds();
    nlohmann::ordered_json discarded = nlohmann::ordered_json::array();
    for (const auto& [category, quantity] : unreported_drops_) {
        discarded.push_back({{"reason", "queue_overflow"}, {"category", category}, {"quantity", quantity}});
    }
    report["discarded_events"] = std::move(discarded);
    unreported_drops_.clear();
    const std::string payload = report.dump();
    nlohmann::ordered_json item;
    item["type"] = "client_report";
    item["length"] = payload.size();
    return item.dump() + "\n" + payload + "\n";
}

std::size_t Client::queued() {
    std::lock_guard lk(mu_);
    return outbox_.size();
}

std::uint64_t Client::dropped() {
    std::lock_guard lk(mu_);
    return dropped_total_;
}

bool Client::flush(std::chrono::milliseconds timeout) {
    if (!enabled()) return true;
    std::unique_lock lk(mu_);
    return idle_cv_.wait_for(lk, timeout, [&] { return outbox_.empty() && !sending_; });
}

void Client::close() {
    if (!thread_.joinable()) return;
    flush(options_.shutdown_timeout);
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void Client::run() {
    std::unique_lock lk(mu_);
    while (true) {
        cv_.wait(lk, [&] { return stop_ || !outbox_.empty(); });
        if (stop_) return;
        std::string envelope = std::move(outbox_.front().envelope);
        outbox_.pop_front();
        envelope += take_drop_report_locked();
        sending_ = true;
        lk.unlock();
        send(envelope);
        lk.lock();
        sending_ = false;
        if (outbox_.empty()) idle_cv_.notify_all();
    }
}

void Client::send(const std::string& envelope) {
    const auto& dsn = *options_.dsn;
    const auto& proxy = dsn.scheme == "https" ? options_.https_proxy : options_.http_proxy;
    curl::Request request{.method = "POST", .url = dsn.envelope_url(), .protocols = "http,https",
                          .headers = {"Content-Type: application/x-sentry-envelope", dsn.auth_header()},
                          .body = envelope, .timeout = options_.send_timeout, .proxy = proxy.value_or("")};
    (void)curl::perform(request);  // failures are dropped: reporting never affects the daemon
}

}  // namespace tdlib::report
