/*
 * Tests redaction on its own, then how OTLP settings become endpoints, proxies, samplers and
 * limits, and last the whole export path to a local HTTP receiver. Settings come in through an
 * EnvLookup, so fake_env replaces the process environment. init_otlp returns a variant whose type
 * tells the outcome: monostate for no export, OtlpProviders for a running one, a string for a
 * build error.
 */
#include <gtest/gtest.h>

#include <map>

#include "redaction.hpp"
#include "td_observability/otlp.hpp"
#include "td_test/http_receiver.hpp"

namespace tests_otlp_setup_test {

using namespace td_observability;
using namespace std::chrono_literals;

namespace {
// The lambda owns its map, so the lookup stays valid after this call returns. A missing name gives
// nullopt, which is distinct from a variable set to an empty string.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Null means either that the key is absent or that its value is not a string. The pointer leads
// into attrs, so it is good only while that vector lives unchanged.
const std::string* find_string(const std::vector<tdlib::otlp::KeyValue>& attrs, std::string_view key) {
    for (const auto& kv : attrs) {
        if (kv.key == key) return std::get_if<std::string>(&kv.value);
    }
    return nullptr;
}
}  // namespace

TEST(Redaction, SensitiveKeysInAnySpellingAreReplaced) {
    struct Case {
        std::string key;
        bool redacted;
    };
    // The last five keys must survive: session_token_jti becomes sessiontokenjti, which is longer
    // than the listed sessiontoken and so is no match.
    const std::vector<Case> cases = {
        {"text", true},          {"Auth-Token", true},     {"auth.token", true},       {"AUTH_TOKEN", true},
        {"clipboard.content", true}, {"clipboard_content", true}, {"Search-Query", true}, {"passphrase", true},
        {"code", true},          {"invitation_code", true}, {"session_token_jti", false}, {"entry_id", false},
        {"device_id", false},    {"peer", false},           {"content_type", false},
    };
    for (const auto& c : cases) {
        // A number as input shows that redaction replaces the whole value, whatever its type, and
        // does not just edit text.
        std::vector<tdlib::otlp::KeyValue> attrs{{c.key, std::int64_t{42}}};
        redact_span_attributes(attrs);
        if (c.redacted) {
            ASSERT_NE(std::get_if<std::string>(&attrs[0].value), nullptr) << c.key;
            EXPECT_EQ(std::get<std::string>(attrs[0].value), "[REDACTED]") << c.key;
        } else {
            EXPECT_EQ(attrs[0].value, tdlib::otlp::AnyValue(std::int64_t{42})) << c.key;
        }
    }
    tdlib::otlp::Span s;
    s.events.push_back({0, "e", {{"Search-Query", std::string("hunter2")}}, 0});
    redact_span(s);
    EXPECT_EQ(*find_string(s.events[0].attributes, "Search-Query"), "[REDACTED]");
    tdlib::otlp::LogRecord r;
    r.attributes = {{"password", std::string("pw")}};
    redact_log_record(r);
    EXPECT_EQ(*find_string(r.attributes, "password"), "[REDACTED]");
}

TEST(OtlpSetup, EndpointResolution) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string traces;
        std::string logs;
    };
    const std::string def(DEFAULT_OTLP_ENDPOINT);
    // An empty variable counts as unset. The general endpoint gets the signal path appended
    // without a doubled slash, while the traces variable is used as it stands and leaves logs on
    // the default.
    const std::vector<Case> cases = {
        {{}, def + "/v1/traces", def + "/v1/logs"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}}, def + "/v1/traces", def + "/v1/logs"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9/x/"}}, "http://127.0.0.1:9/x/v1/traces",
         "http://127.0.0.1:9/x/v1/logs"},
        {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:9/t"}}, "http://127.0.0.1:9/t", def + "/v1/logs"},
    };
    for (const auto& c : cases) {
        auto r = resolve_config(fake_env(c.env));
        ASSERT_TRUE(std::holds_alternative<OtlpConfig>(r));
        EXPECT_EQ(std::get<OtlpConfig>(r).traces.http.url, c.traces);
        EXPECT_EQ(std::get<OtlpConfig>(r).logs.http.url, c.logs);
    }

    // The proxy is chosen by the endpoint's scheme; the exporter then sets it explicitly.
    struct ProxyCase {
        std::map<std::string, std::string> env;
        std::optional<std::string> proxy;
    };
    // The default endpoint is https, so HTTPS_PROXY wins when both are set, but a lone http_proxy
    // is still used. With an http endpoint HTTPS_PROXY is ignored.
    const std::vector<ProxyCase> proxies = {
        {{}, std::nullopt},
        {{{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://q:2"}}, "http://p:1"},
        {{{"https_proxy", "http://p:1"}}, "http://p:1"},
        {{{"http_proxy", "http://q:2"}}, "http://q:2"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://p:1"}}, std::nullopt},
    };
    for (const auto& c : proxies) {
        auto r = resolve_config(fake_env(c.env));
        ASSERT_TRUE(std::holds_alternative<OtlpConfig>(r));
        EXPECT_EQ(std::get<OtlpConfig>(r).traces.http.proxy, c.proxy);
    }
    EXPECT_TRUE(DEFAULT_OTLP_ENDPOINT.starts_with("https://127.0.0.1"));
    EXPECT_TRUE(DEFAULT_OTLP_ENDPOINT.ends_with("/ingest/otlp"));
}

TEST(OtlpSetup, WhenTheExportRunsAndWhenItCannotBeBuilt) {
    // Prod without the flag gives no export, while dev gets providers with the flag still false.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(init_otlp("prod", std::nullopt, false, fake_env({}))));
    auto dev = init_otlp("dev", std::nullopt, false, fake_env({{"OTEL_BSP_SCHEDULE_DELAY", "10"}}));
    EXPECT_TRUE(std::holds_alternative<OtlpProviders>(dev));
    // The general compression setting covers both signals, and the span exporter's failure is the
    // one reported. The logs variable below leaves the span exporter alone, so the error names the
    // log exporter.
    auto gzip = init_otlp("prod", std::nullopt, true, fake_env({{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}));
    ASSERT_TRUE(std::holds_alternative<std::string>(gzip));
    EXPECT_TRUE(std::get<std::string>(gzip).starts_with("build OTLP span exporter: ")) << std::get<std::string>(gzip);
    auto logs_zstd =
        init_otlp("cli", std::nullopt, false, fake_env({{"OTEL_EXPORTER_OTLP_LOGS_COMPRESSION", "zstd"}}));
    ASSERT_TRUE(std::holds_alternative<std::string>(logs_zstd));
    EXPECT_TRUE(std::get<std::string>(logs_zstd).starts_with("build OTLP log exporter: "));
    auto bad_url = init_otlp("dev", std::nullopt, true, fake_env({{"OTEL_EXPORTER_OTLP_ENDPOINT", "::nope"}}));
    EXPECT_TRUE(std::holds_alternative<std::string>(bad_url));
}

TEST(OtlpSetup, ResourceSamplerAndLimits) {
    // The device id is optional: without one there is no device_id attribute, with one the same id
    // appears under two keys.
    auto without = build_resource(std::nullopt);
    EXPECT_EQ(without.attributes.size(), 4u);
    EXPECT_EQ(find_string(without.attributes, "device_id"), nullptr);
    auto with = build_resource("dev-1");
    EXPECT_EQ(*find_string(with.attributes, "service.instance.id"), "dev-1");
    EXPECT_EQ(*find_string(with.attributes, "device_id"), "dev-1");
    EXPECT_EQ(*find_string(with.attributes, "service.name"), "tandrel-desktop");

    auto s = sampler_from_env(fake_env({}));
    tdlib::otlp::TraceId id{};
    // The second argument is the parent's decision: with no parent the default samples, with an
    // unsampled parent it does not. always_off below ignores even a sampled parent.
    EXPECT_TRUE(s.should_sample(id, std::nullopt));
    EXPECT_FALSE(s.should_sample(id, false));
    EXPECT_FALSE(sampler_from_env(fake_env({{"OTEL_TRACES_SAMPLER", "always_off"}})).should_sample(id, true));
    auto lim = limits_from_env(fake_env({{"OTEL_SPAN_EVENT_COUNT_LIMIT", "3"}}));
    EXPECT_EQ(lim.attributes, 128u);
    EXPECT_EQ(lim.events, 3u);
}

TEST(OtlpSetup, SpansAndLogsReachALoopbackCollectorRedacted) {
    td_test::HttpReceiver rx(200);
    auto r = init_otlp("dev", "dev-9", true, fake_env({{"OTEL_EXPORTER_OTLP_ENDPOINT", rx.url()}}));
    ASSERT_TRUE(std::holds_alternative<OtlpProviders>(r));
    auto providers = std::get<OtlpProviders>(r);
    tdlib::otlp::Span span;
    span.name = "clipboard.flow";
    span.attributes = {{"text", std::int64_t{5}}, {"entry_id", std::string("e-1")}};
    providers.tracer->on_end(span);
    tdlib::otlp::LogRecord rec;
    rec.body = std::string("hello");
    rec.attributes = {{"token", std::string("abc123secret")}};
    providers.logger->emit(rec);
    // Without the flushes the batches would go out on their own schedule, and the wait below could
    // time out.
    providers.tracer->force_flush();
    providers.logger->force_flush();
    auto reqs = rx.wait_for(2, 5s);
    ASSERT_EQ(reqs.size(), 2u);
    // The two signals are sent separately and may arrive in either order, so they are looked up by
    // path.
    std::map<std::string, std::string> by_path;
    for (auto& q : reqs) {
        EXPECT_EQ(q.headers["content-type"], "application/x-protobuf");
        by_path[q.target] = q.body;
    }
    ASSERT_TRUE(by_path.count("/v1/traces"));
    ASSERT_TRUE(by_path.count("/v1/logs"));
    // Protobuf stores strings as plain bytes, so a text search in the raw body works.
    EXPECT_NE(by_path["/v1/traces"].find("[REDACTED]"), std::string::npos);
    EXPECT_NE(by_path["/v1/traces"].find("e-1"), std::string::npos);
    EXPECT_NE(by_path["/v1/traces"].find("dev-9"), std::string::npos);
    EXPECT_EQ(by_path["/v1/logs"].find("abc123secret"), std::string::npos);
}

}  // namespace tests_otlp_setup_test
