// The export and error-reporting outputs, driven directly (no process-wide pipeline).
#include "td_observability/outputs.hpp"

#include <gtest/gtest.h>

#include <map>

#include "td_test/child_process.hpp"
#include "td_test/envelope.hpp"
#include "td_test/http_receiver.hpp"

namespace tests_outputs_test {

using namespace td_observability;
using namespace std::chrono_literals;
using tdlib::log::Level;
using tdlib::log::SpanData;

namespace {

using Clock = std::chrono::system_clock;

// A span as the pipeline hands it to outputs that follow spans.
std::shared_ptr<SpanData> followed_span(Level level, std::string name, std::shared_ptr<const SpanData> parent,
                                        std::uint8_t id) {
    auto s = std::make_shared<SpanData>(level, "td_core::flow", std::move(name), parent);
    // A child takes over its parent's trace id; a root gets 0xab in every byte, which the
    // transaction test compares as hex.
    if (parent) s->trace_id = parent->trace_id;
    else s->trace_id.fill(0xab);
    // Every byte of the span id is id, so 1 reads as 0101010101010101 in the reports and is easy
    // to tell from 2 or 3.
    s->span_id.fill(id);
    s->start_time = Clock::now();
    return s;
}

// Hands one event straight to an output. The event only views the caller's fields, which live
// until the end of the calling statement, so they are valid during on_event but not after it.
void emit(tdlib::log::Output& out, Level level, std::string_view message, std::initializer_list<tdlib::log::Field> fields,
          std::shared_ptr<const SpanData> span = nullptr) {
    tdlib::log::Event ev{level, "td_core::flow", "event", message,
                         std::span<const tdlib::log::Field>(fields.begin(), fields.size()), nullptr, 0, std::move(span)};
    out.on_event(ev);
}

// The receiver takes the place of the reporting server. The caller shares the client with the
// output, and so can flush what the output has queued in it.
std::shared_ptr<tdlib::report::Client> report_client(const td_test::HttpReceiver& rx) {
    tdlib::report::ClientOptions o;
    o.dsn = *tdlib::report::Dsn::parse("http://key@127.0.0.1:" + std::to_string(rx.port()) + "/3");
    o.release = "td-bootstrap@0.6.0";
    return std::make_shared<tdlib::report::Client>(o);
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

TEST(ErrorReportOutput, ThreeInfoEventsThenAnErrorGiveOneReportWithThreeBreadcrumbs) {
    // Must be declared before the client and the output: it is then destroyed after them and
    // outlives whatever they still send.
    td_test::HttpReceiver rx(200);
    auto client = report_client(rx);
    ErrorReportOutput out(client);
    emit(out, Level::Info, "one", {{"entry_id", "e-1"}});
    // Debug is below the breadcrumb level, so this one must be missing from the three counted
    // below.
    emit(out, Level::Debug, "not kept", {});
    emit(out, Level::Info, "two", {{"Auth-Token", "tok-secret"}});
    emit(out, Level::Warn, "three", {});
    // The error triggers the report and is its main message, not a fourth breadcrumb; its fields
    // go to extra.
    emit(out, Level::Error, "it broke", {{"password", "pw-secret"}, {"peer", "p-7"}});
    ASSERT_TRUE(client->flush(5s));
    auto reqs = rx.wait_for(1, 5s);
    ASSERT_EQ(reqs.size(), 1u);
    // Both hidden values contain the word secret, so one search over the raw body covers the
    // breadcrumb and the error.
    EXPECT_EQ(reqs[0].body.find("secret"), std::string::npos) << reqs[0].body;
    auto env = td_test::envelope_lines(reqs[0].body);
    // The envelope is one header line, one item header and one payload, so env[2] is the report
    // itself.
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[2]["level"], "error");
    EXPECT_EQ(env[2]["message"]["formatted"], "it broke");
    EXPECT_EQ(env[2]["extra"]["password"], "[REDACTED]");
    EXPECT_EQ(env[2]["extra"]["peer"], "p-7");
    const auto& crumbs = env[2]["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 3u);
    EXPECT_EQ(crumbs[0]["message"], "one");
    EXPECT_EQ(crumbs[0]["data"]["entry_id"], "e-1");
    EXPECT_EQ(crumbs[1]["data"]["Auth-Token"], "[REDACTED]");
    EXPECT_EQ(crumbs[2]["level"], "warning");
}

TEST(ErrorReportOutput, ARootSpanBecomesATransactionWithItsChildSpans) {
    td_test::HttpReceiver rx(200);
    auto client = report_client(rx);
    ErrorReportOutput out(client);
    EXPECT_TRUE(out.wants_spans());
    auto root = followed_span(Level::Info, "clipboard.flow", nullptr, 1);
    out.on_span_open(*root);
    // A DEBUG span maps to nothing, and its INFO child hangs under the transaction's root.
    auto debug = followed_span(Level::Debug, "noise", root, 2);
    out.on_span_open(*debug);
    // Its direct parent is the debug span with id 2, yet the report must name id 1 as the parent.
    auto child = followed_span(Level::Warn, "infra.sqlite.insert", debug, 3);
    out.on_span_open(*child);
    child->record("search_query", std::string("q-secret"));
    child->record("rows", std::int64_t{2});
    // Spans close from the inside out. Closing the root sends the transaction, so the child must
    // be finished by then.
    out.on_span_close(*child, Clock::now());
    out.on_span_close(*debug, Clock::now());
    EXPECT_TRUE(rx.requests().empty());  // nothing is sent before the root closes
    out.on_span_close(*root, Clock::now());
    ASSERT_TRUE(client->flush(5s));
    auto reqs = rx.wait_for(1, 5s);
    ASSERT_EQ(reqs.size(), 1u);
    auto env = td_test::envelope_lines(reqs[0].body);
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[1]["type"], "transaction");
    EXPECT_EQ(env[2]["transaction"], "clipboard.flow");
    std::string trace_hex;
    for (int i = 0; i < 16; ++i) trace_hex += "ab";
    EXPECT_EQ(env[2]["contexts"]["trace"]["trace_id"], trace_hex);
    EXPECT_EQ(env[2]["contexts"]["trace"]["span_id"], "0101010101010101");
    // Three spans were opened but only one is listed: the root is described by contexts.trace, and
    // the debug span is left out.
    ASSERT_EQ(env[2]["spans"].size(), 1u);
    const auto& span = env[2]["spans"][0];
    EXPECT_EQ(span["op"], "infra.sqlite.insert");
    EXPECT_EQ(span["span_id"], "0303030303030303");
    EXPECT_EQ(span["parent_span_id"], "0101010101010101");
    EXPECT_EQ(span["data"]["search_query"], "[REDACTED]");
    EXPECT_EQ(span["data"]["rows"], "2");
    EXPECT_LE(span["start_timestamp"].get<double>(), span["timestamp"].get<double>());
}

TEST(ExportOutputs, SpansWithTheirEventsAndLogRecordsReachTheCollector) {
    // protoc decodes the request bodies below without a schema, so the test cannot run where the
    // tool is absent.
    if (!td_test::have_tool("protoc")) GTEST_SKIP() << "protoc is not installed";
    td_test::HttpReceiver rx(200);
    auto r = init_otlp("dev", std::nullopt, true, env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", rx.url()}}));
    ASSERT_TRUE(std::holds_alternative<OtlpProviders>(r));
    auto providers = std::get<OtlpProviders>(r);
    SpanExportOutput spans(tdlib::log::Filter::parse_lenient("info"), providers.tracer);
    LogExportOutput logs(tdlib::log::Filter::parse_lenient("info"), providers.logger);

    auto root = followed_span(Level::Info, "clipboard.flow", nullptr, 1);
    spans.on_span_open(*root);
    auto child = followed_span(Level::Info, "infra.sqlite.insert", root, 2);
    spans.on_span_open(*child);
    child->record("entry_id", std::string("e-42"));
    // The same event goes to both outputs: the span output attaches it to the child, and the log
    // output sends it as a record of its own. The child must still be open here for its span to
    // carry the event.
    emit(spans, Level::Info, "row written", {{"rows", 1}}, child);
    emit(logs, Level::Info, "row written", {{"rows", 1}}, child);
    spans.on_span_close(*child, Clock::now());
    spans.on_span_close(*root, Clock::now());
    providers.tracer->force_flush();
    providers.logger->force_flush();

    std::map<std::string, std::string> by_path;
    for (auto& q : rx.wait_for(2, 5s)) by_path[q.target] = q.body;
    ASSERT_TRUE(by_path.count("/v1/traces"));
    ASSERT_TRUE(by_path.count("/v1/logs"));
    const auto& traces = by_path["/v1/traces"];
    for (const char* needle : {"clipboard.flow", "infra.sqlite.insert", "e-42", "row written"}) {
        EXPECT_NE(traces.find(needle), std::string::npos) << needle;
    }
    // The child names the root as its parent (field 4), by the root's id.
    const auto decoded = td_test::protoc_decode_raw(traces);
    // protoc prints the eight bytes of value 1 as octal escapes. The root has no parent, and its
    // own id is in field 2, so the match comes from the child.
    EXPECT_NE(decoded.find("4: \"\\001\\001\\001\\001\\001\\001\\001\\001\""), std::string::npos) << decoded;
    EXPECT_NE(by_path["/v1/logs"].find("row written"), std::string::npos);
    EXPECT_FALSE(td_test::protoc_decode_raw(by_path["/v1/logs"]).empty());
}

TEST(ExportOutputs, AnUnsampledRootTakesItsChildrenWithIt) {
    td_test::HttpReceiver rx(200);
    // This sampler drops a span without a parent and lets the others follow their parent's
    // decision. The child passes the info filter by itself, so it is the root's decision that
    // keeps it out.
    auto r = init_otlp("dev", std::nullopt, true,
                       env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", rx.url()}, {"OTEL_TRACES_SAMPLER", "parentbased_always_off"}}));
    auto providers = std::get<OtlpProviders>(r);
    SpanExportOutput spans(tdlib::log::Filter::parse_lenient("info"), providers.tracer);
    auto root = followed_span(Level::Info, "root", nullptr, 1);
    spans.on_span_open(*root);
    auto child = followed_span(Level::Info, "child", root, 2);
    spans.on_span_open(*child);
    spans.on_span_close(*child, Clock::now());
    spans.on_span_close(*root, Clock::now());
    // Flushing first gives the empty list its meaning: otherwise a span could still be waiting in
    // the batch.
    providers.tracer->force_flush();
    EXPECT_TRUE(rx.requests().empty());
}

}  // namespace tests_outputs_test
