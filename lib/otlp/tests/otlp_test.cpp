/*
 * Exercises the OTLP export path in three layers: encoding to protobuf, posting over HTTP, and
 * batching on a background thread. Encoded spans and logs are decoded by the external protoc tool
 * against a schema in the test data, so the encoder is not checked against itself. The HTTP tests
 * talk to local receivers that record what arrives, and the batching tests replace the network
 * with callbacks that count, record or stall. Those callbacks run off the test's thread, so they
 * share state with it through atomics or a mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "td_test/child_process.hpp"
#include "td_test/http_receiver.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/otlp/exporter.hpp"
#include "tdlib/otlp/protobuf.hpp"

using namespace tdlib::otlp;
using namespace std::chrono_literals;

namespace {

// Goes through a shell because the encoded body reaches protoc by input redirection. A failed
// decode is recorded with protoc's error output but does not stop the caller, whose text searches
// then run on whatever was printed.
std::string protoc_decode(const std::string& body, const std::string& type) {
    td_test::TempDir dir;
    td_test::write_file(dir / "body.bin", body);
    td_test::ChildOptions o;
    o.argv = {"/bin/sh", "-c",
              "protoc --proto_path=" + std::string(TD_SOURCE_DIR) + "/lib/otlp/tests/data --decode=otlp.check." + type +
                  " otlp_subset.proto < " + (dir / "body.bin").string()};
    auto r = td_test::run_child(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

Resource resource() { return {{{"service.name", std::string("tandrel-desktop")}, {"os.type", std::string("linux")}}}; }

}  // namespace

TEST(OtlpProtobuf, TracesDecodeWithTheProtocolFieldNumbers) {
    if (!td_test::have_tool("protoc")) GTEST_SKIP() << "protoc is not installed";
    Span s;
    // Text output shows bytes as characters where printable and as octal escapes otherwise: 0x11
    // appears as \021, while 0x33 is the digit 3, so the eight-byte parent id reads 33333333.
    s.trace_id.fill(0x11);
    s.span_id.fill(0x22);
    s.parent_span_id = SpanId{};
    s.parent_span_id->fill(0x33);
    s.name = "clipboard.flow";
    s.start_time_unix_nano = 1'700'000'000'000'000'000ULL;
    s.end_time_unix_nano = 1'700'000'000'500'000'000ULL;
    // Each value kind prints under its own field name, so a wrong field number or wire type loses
    // the matching text. 0.5 is exact in binary and prints without rounding.
    s.attributes = {{"entry_id", std::string("e1")}, {"count", std::int64_t{-3}}, {"ok", true}, {"ratio", 0.5}};
    s.events = {{1'700'000'000'100'000'000ULL, "step", {{"bytes", Bytes{{1, 2}}}}, 0}};
    s.status_code = StatusCode::Error;
    s.status_message = "failed";
    std::vector<Span> spans{s};
    const auto text = protoc_decode(encode_traces(resource(), {"tandrel", "0.6.0"}, spans), "ExportTraceServiceRequest");
    // These are substring searches, so neither order nor nesting is checked. The closing quote
    // after tandrel matters, since the service name starts with the same word. Kind and flags are
    // not set above, so their values of 1 come from defaults.
    for (const char* needle :
         {"key: \"service.name\"", "string_value: \"tandrel-desktop\"", "name: \"tandrel\"", "version: \"0.6.0\"",
          "name: \"clipboard.flow\"", "kind: 1", "start_time_unix_nano: 1700000000000000000",
          "end_time_unix_nano: 1700000000500000000", "int_value: -3", "bool_value: true", "double_value: 0.5",
          "bytes_value: \"\\001\\002\"", "name: \"step\"", "message: \"failed\"", "code: 2", "flags: 1",
          "parent_span_id: \"33333333\"", "trace_id: \"\\021\\021"}) {
        EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text;
    }
}

TEST(OtlpProtobuf, LogsDecodeWithTheProtocolFieldNumbers) {
    if (!td_test::have_tool("protoc")) GTEST_SKIP() << "protoc is not installed";
    LogRecord r;
    // The two times must differ: "time_unix_nano: 5" is also the tail of the observed field's
    // name, and with equal values that field alone would satisfy both searches.
    r.time_unix_nano = 5;
    r.observed_time_unix_nano = 6;
    r.severity_number = 17;
    r.severity_text = "ERROR";
    r.body = std::string("database opened");
    r.attributes = {{"target", std::string("td_infra::db")}};
    std::vector<LogRecord> records{r};
    const auto text = protoc_decode(encode_logs(resource(), {"tandrel", ""}, records), "ExportLogsServiceRequest");
    for (const char* needle : {"time_unix_nano: 5", "observed_time_unix_nano: 6", "severity_number: 17",
                               "severity_text: \"ERROR\"", "string_value: \"database opened\"", "key: \"target\""}) {
        EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text;
    }
}

TEST(OtlpExporter, PostsProtobufToTheEndpointAndReportsFailures) {
    td_test::HttpReceiver ok(200);
    HttpExporter exporter({ok.url() + "/v1/traces", {{"x-api-key", "k"}}, 5000ms});
    // An empty result means success; a failure comes back as text. The body is not valid protobuf,
    // so this also shows that post sends the bytes as given.
    EXPECT_EQ(exporter.post("abc"), std::nullopt);
    auto reqs = ok.wait_for(1, 5s);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/traces");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/x-protobuf");
    EXPECT_EQ(reqs[0].headers["x-api-key"], "k");
    EXPECT_EQ(reqs[0].body, "abc");

    td_test::HttpReceiver refusing(500);
    auto err = HttpExporter({refusing.url() + "/v1/logs", {}, 5000ms}).post("x");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("HTTP status 500"), std::string::npos);
}

// The proxy variables libcurl would read by itself point at a listener; the exporter must ignore
// them, and use its own proxy for everything but loopback.
TEST(OtlpExporter, LoopbackNeverGoesThroughAProxy) {
    td_test::HttpReceiver proxy(200);
    td_test::HttpReceiver collector(200);
    const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    // Set before any exporter exists. The no_proxy variables are cleared next, because an
    // exemption for loopback there could hide a wrong use of the proxy.
    for (const char* v : vars) ::setenv(v, proxy.url().c_str(), 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");

    const std::string localhost_url = "http://localhost:" + std::to_string(collector.port());
    // The receiver keeps its requests across iterations, so the expected total climbs from 1 to 4
    // over two base URLs, each with and without a configured proxy.
    std::size_t expected = 0;
    for (const auto& base : {collector.url(), localhost_url}) {
        for (const auto& configured : {std::optional<std::string>{}, std::optional<std::string>{proxy.url()}}) {
            HttpExporterConfig c{base + "/v1/logs", {}, 5000ms};
            c.proxy = configured;
            EXPECT_EQ(HttpExporter(c).post("x"), std::nullopt) << base;
            EXPECT_EQ(collector.wait_for(++expected, 5s).size(), expected) << base;
        }
    }
    // Must come before the remote case below, which does reach the proxy.
    EXPECT_TRUE(proxy.requests().empty());

    // A remote collector goes through the configured proxy (the request names the absolute URL).
    HttpExporterConfig remote{"http://collector.example/v1/traces", {}, 5000ms};
    remote.proxy = proxy.url();
    EXPECT_EQ(HttpExporter(remote).post("y"), std::nullopt);
    auto seen = proxy.wait_for(1, 5s);
    // Restored before the assertion, which returns from the test on failure and would leave the
    // variables set for later tests.
    for (const char* v : vars) ::unsetenv(v);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://collector.example/v1/traces");
}

TEST(OtlpExporter, ConfigurationChecks) {
    EXPECT_EQ(validate_config({"https://127.0.0.1:4318/ingest/otlp/v1/traces", {}, 1000ms}), std::nullopt);
    EXPECT_TRUE(validate_config({"not a url", {}, 1000ms}).has_value());
    EXPECT_TRUE(validate_config({"ftp://host/x", {}, 1000ms}).has_value());
    EXPECT_TRUE(validate_config({"http://h/x", {{"bad name", "v"}}, 1000ms}).has_value());
    EXPECT_TRUE(validate_config({"http://h/x", {{"k", "a\r\nb"}}, 1000ms}).has_value());
    // The explicit length keeps the embedded NUL; built from the bare literal, the value would end
    // at "a" and pass as an ordinary one.
    EXPECT_TRUE(validate_config({"http://h/x", {{"k", std::string("a\0b", 3)}}, 1000ms}).has_value());

    // Surrounding spaces are trimmed, empty entries skipped and %20 decoded, leaving two pairs. A
    // malformed entry, below, fails the whole parse.
    auto h = parse_headers(" a=1 , b=x%20y,, ");
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->size(), 2u);
    EXPECT_EQ((*h)[0], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ((*h)[1], (std::pair<std::string, std::string>{"b", "x y"}));
    EXPECT_FALSE(parse_headers("novalue").has_value());
    EXPECT_FALSE(parse_headers("a=%zz").has_value());
}

TEST(OtlpBatchProcessor, BatchesByCountAndDelayAndDropsWhenFull) {
    std::mutex mu;
    std::vector<std::size_t> batches;
    std::atomic<bool> block{false};
    {
        BatchProcessor<int> p({4, 2, 50ms}, [&](std::vector<int>& b) {
            while (block) std::this_thread::sleep_for(1ms);
            std::lock_guard lk(mu);
            batches.push_back(b.size());
        });
        block = true;
        // The thread takes at most one batch while blocked; the queue holds 4 more.
        int accepted = 0;
        for (int i = 0; i < 20; ++i) accepted += p.enqueue(i) ? 1 : 0;
        // Queue capacity 4 plus one batch of 2 already taken gives at most 6 accepted, so at least
        // 14 of the 20 are dropped.
        EXPECT_LE(accepted, 6);
        EXPECT_GE(p.dropped(), 14u);
        // Must precede the flush, which otherwise would wait on a callback that never returns.
        block = false;
        p.force_flush();
        std::lock_guard lk(mu);
        for (auto n : batches) EXPECT_LE(n, 2u);
    }
    // A lone item goes out after the delay, without a flush.
    std::atomic<int> exported{0};
    // One item cannot fill a batch of 8, so only the 20ms delay can send it. The loop below allows
    // about a second.
    BatchProcessor<int> lone({16, 8, 20ms}, [&](std::vector<int>& b) { exported += static_cast<int>(b.size()); });
    lone.enqueue(1);
    for (int i = 0; i < 200 && exported == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(exported, 1);
}

TEST(OtlpBatchProcessor, FlushAndShutdownExportEverythingQueuedBeforeThem) {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    bool holding = false;
    std::vector<int> seen;
    // Parks the exporting thread while hold is set and announces it through holding. The wait
    // releases mu, so the test can change hold meanwhile.
    auto recorder = [&](std::vector<int>& b) {
        std::unique_lock lk(mu);
        holding = true;
        cv.notify_all();
        cv.wait(lk, [&] { return !hold; });
        holding = false;
        seen.insert(seen.end(), b.begin(), b.end());
    };
    {
        // Items queued while a batch is being exported are part of the flush that follows.
        BatchProcessor<int> p({64, 2, std::chrono::hours(1)}, recorder);
        hold = true;
        // Two items fill a batch, so export starts by count; the one-hour delay plays no part.
        for (int i = 0; i < 2; ++i) p.enqueue(i);
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return holding; });
        }
        for (int i = 2; i < 5; ++i) p.enqueue(i);
        // Flushing needs its own thread, since it waits for the stalled export and this thread has
        // to release it.
        std::thread flusher([&] { p.force_flush(); });
        {
            std::lock_guard lk(mu);
            hold = false;
            cv.notify_all();
        }
        flusher.join();
        {
            std::lock_guard lk(mu);
            EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
        }
        // A shutdown long before the next timed export still sends what is queued.
        for (int i = 5; i < 10; ++i) p.enqueue(i);
        // Reading seen without mu afterwards relies on no callback running once shutdown returns.
        p.shutdown();
        EXPECT_EQ(seen.size(), 10u);
        EXPECT_EQ(seen.back(), 9);
        EXPECT_FALSE(p.enqueue(10));
    }
    // Past its time-out a shutdown gives up what is left instead of holding the exit.
    seen.clear();
    // Five items stay below the batch size of 64, so nothing leaves before shutdown, and the 0ms
    // time-out then counts all five as dropped.
    BatchProcessor<int> late({64, 64, std::chrono::hours(1), 0ms}, recorder);
    for (int i = 0; i < 5; ++i) late.enqueue(i);
    late.shutdown();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(late.dropped(), 5u);
}
