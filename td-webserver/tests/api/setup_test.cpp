// The "/v2/setup" routes in process over real HTTP, on the real setup-status, settings and phase
// files and a real database. Space creation, invitations at the rendezvous service and redeeming
// run against the real daemon (tests/e2e).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "td_application/facade/space_setup/facade.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/migration_repo.hpp"
#include "td_infra/migration_state.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_infra/setup_status.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "td_webserver/api/v2/setup.hpp"

namespace api_setup_test {

namespace {

namespace fs = std::filesystem;
using namespace td_webserver::api;
using td_application::pairing_invitation::PairingInvitation;
using td_application::pairing_invitation::PairingInvitationHolder;
using td_application::pairing_invitation::PairingInvitationStatus;
using td_test::http::Client;
using td_test::http::Served;
using Facade = td_application::facade::space_setup::facade::SpaceSetupFacade;

// Has to equal the log target of the facade exactly: facade_trace keeps what carries this string
// and drops the rest, so with another value every trace would come out empty.
constexpr const char* kFacadeTarget = "td_application::facade::space_setup::facade";

// The result of from_unix_seconds is dereferenced unchecked, so pass only seconds and nanos that
// it accepts. The nanos are the part below one second; the tests use them to pin how expiry turns
// into milliseconds.
tdlib::time::UtcDateTime at(std::int64_t seconds, std::uint32_t nanos = 0) {
    return *tdlib::time::UtcDateTime::from_unix_seconds(seconds, nanos);
}

// Sponsor and last timestamp are the same for each invitation, so that only code, expiry and
// status can decide which one a route picks.
PairingInvitation invitation(std::string code, tdlib::time::UtcDateTime expires,
                             PairingInvitationStatus status = PairingInvitationStatus::Pending) {
    return PairingInvitation{std::move(code), td_core::DeviceId(std::string("sponsor-1")), status, expires, at(1'700'000'000)};
}

// The stores are shared with the facade behind the routes: a test writes state through a member
// and reads it back over HTTP, or the other way round. Members are built in this order and
// destroyed in reverse, so the directory has to stay first, since the files and the database lie
// in it.
struct SetupRoutes : ::testing::Test {
    td_test::TempDir dir;
    std::shared_ptr<td_infra::setup_status::FileSetupStatusRepository> status =
        std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(dir / ".setup_status");
    std::shared_ptr<td_infra::settings::repository::FileSettingsRepository> settings =
        std::make_shared<td_infra::settings::repository::FileSettingsRepository>(dir / "settings.json");
    std::shared_ptr<td_infra::migration_state::FileMigrationStateStore> phase =
        std::make_shared<td_infra::migration_state::FileMigrationStateStore>(dir / ".migration_state");
    // The database lies in the test's own directory, so each test starts with no backup rows. The
    // repository below works on this same pool, and must therefore be declared after it.
    td_infra::db::DbPool pool = td_infra::db::init_db_pool((dir / "tandrel.db").string()).value();
    std::shared_ptr<td_infra::db::repositories::SqliteMigrationRepository> backup =
        std::make_shared<td_infra::db::repositories::SqliteMigrationRepository>(pool);
    std::shared_ptr<PairingInvitationHolder> holder = std::make_shared<PairingInvitationHolder>();
    // Declared last so that it is destroyed first, while the stores and the directory its handler
    // works on still exist.
    std::unique_ptr<Served> served;

    void SetUp() override { serve(true); }

    // Can be called again within a test to swap the server. The stores carry over, so files, rows
    // and held invitations survive the swap; only the facade, the state and the server are new.
    void serve(bool with_facade) {
        // Drops the old server before the new one is made; without this both would exist until the
        // assignment at the end.
        served.reset();
        // Stays null when with_facade is false. The AppFacade is then built without a setup
        // facade, and that is what the 503 answers come from. The null arguments below are
        // collaborators that the routes tested with a facade do not need; a test for a route that
        // does need one has to pass it here.
        std::shared_ptr<Facade> facade;
        if (with_facade)
            facade = std::make_shared<Facade>(status, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              td_application::facade::space_setup::facade::SetupStores{
                                                  settings, holder, phase, backup});
        auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(nullptr, facade);
        auto state = DaemonApiState::create("token", app, td_webserver::security::SecurityState::create().value());
        // Only the setup router is mounted, so paths of other routers cannot be called through
        // this fixture.
        served = std::make_unique<Served>(v2::setup::router(state).into_handler());
    }
    // Holder and backup operations are coroutines. This runs one to its end on the runtime of the
    // current server and hands back its result, so it needs a served instance and must not be used
    // between the reset and the assignment in serve.
    template <class Op>
    auto run(Op op) {
        return served->rt.block_on(std::move(op));
    }
    // With an empty body the content_type argument is ignored and no Content-Type header is
    // passed. The port is read from served on each call, so requests reach the new server after
    // serve has run again.
    td_test::http::Reply call(const std::string& method, const std::string& path, std::string body = {},
                              std::string content_type = "application/json") {
        Client c(served->port);
        if (body.empty()) return c.send(method, path);
        return c.send(method, path, std::move(body), {{"Content-Type", content_type}});
    }
    // The facade's spans and log lines since the last call, as "span" / "message field=value".
    static std::vector<std::string> facade_trace(td_test::LogCapture& log) {
        // Spans are collected before log lines, whatever order they happened in, so a trace shows
        // what was recorded but not how spans and lines interleaved. Taking empties the capture,
        // which is why tests call this once and throw the result away before the request they want
        // to look at.
        std::vector<std::string> out;
        for (const auto& s : log.take_spans())
            if (s.target == kFacadeTarget) {
                // Checked for every facade span in passing: a span that recorded an argument, such
                // as an invitation code, would fail each test that reads the trace.
                EXPECT_EQ(s.level, tdlib::log::Level::Info) << s.name;
                EXPECT_TRUE(s.fields.empty()) << s.name;
                out.push_back("span " + s.name);
            }
        for (const auto& e : log.take())
            if (e.target == kFacadeTarget) {
                std::string line = e.message;
                // Fields follow the message in captured order. A message with the field count of 4
                // becomes "cancelled in-flight pairing invitations count=4".
                for (const auto& [name, value] : e.fields) line += " " + name + "=" + value;
                out.push_back(line);
            }
        return out;
    }
};

// Walks one device through its states in order: nothing stored, set up with several invitations
// held, cancelled, and cancelled again. Each part builds on what the one before left in the
// holder.
TEST_F(SetupRoutes, StateShowsTheEarliestHeldInvitationUntilCancelled) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    // Neither the status file nor the settings file has been written yet. Missing files read as
    // defaults, so the answer is 200 with false and nulls, not an error.
    auto fresh = call("GET", "/v2/setup/state");
    EXPECT_EQ(fresh.result_int(), 200u);
    EXPECT_EQ(fresh["Content-Type"], "application/json");
    // The whole body is compared as text, which also fixes the order of the keys and that absent
    // values are sent as null instead of being left out.
    EXPECT_EQ(fresh.body(), R"({"hasCompleted":false,"currentInvitation":null,"deviceName":null,"interruptedSwitch":null,"heldSwitch":null})");

    ASSERT_TRUE(status->set_status_now({.has_completed = true, .space_id = "space-1"}));
    auto s = settings->load_now().value();
    // The padding is deliberate: the name has to come back with its spaces, so trimming anywhere
    // between the file and the answer would show.
    s.general.device_name = "  Laptop ";
    ASSERT_TRUE(settings->save_now(s));
    // Issued later but expiring first wins; a held invitation that is not pending never shows.
    run(holder->insert(invitation("code-late", at(1'800'000'600))));
    // 1'800'000'300 s and 123'999'999 ns become 1800000300123 ms: the part below a millisecond is
    // cut off. Rounding would give 124 at the end.
    run(holder->insert(invitation("code-early", at(1'800'000'300, 123'999'999))));
    // This one expires before the other two, so it would win if the status were looked at after
    // choosing the earliest expiry, or not at all.
    run(holder->insert(invitation("code-used", at(1'800'000'000), PairingInvitationStatus::Accepted)));
    (void)facade_trace(*log);
    EXPECT_EQ(call("GET", "/v2/setup/state").body(),
              R"({"hasCompleted":true,"currentInvitation":{"code":"code-early","expiresAtMs":1800000300123},)"
              R"("deviceName":"  Laptop ","interruptedSwitch":null,"heldSwitch":null})");
    // A span and no log line: reading the state leaves no trace of the invitation it returned.
    EXPECT_EQ(facade_trace(*log), std::vector<std::string>{"span query_setup_state"});

    // Expiry is not compared with the clock: a long-expired invitation is still the current one.
    run(holder->insert(invitation("code-stale", at(946'684'800, 500'000'000))));
    // 946'684'800 s and 500'000'000 ns give 946684800500 ms. It is the earliest expiry among the
    // pending ones, so it replaces code-early.
    EXPECT_EQ(call("GET", "/v2/setup/state").body(),
              R"({"hasCompleted":true,"currentInvitation":{"code":"code-stale","expiresAtMs":946684800500},)"
              R"("deviceName":"  Laptop ","interruptedSwitch":null,"heldSwitch":null})");

    (void)facade_trace(*log);
    // The route does not look at a body: this call sends one with an unknown field, the later one
    // sends none, and both get as far as the holder.
    auto cancelled = call("POST", "/v2/setup/cancel", R"({"ignored":1})");
    EXPECT_EQ(cancelled.result_int(), 204u);
    EXPECT_TRUE(cancelled.body().empty());
    EXPECT_FALSE(cancelled.has("Content-Type"));
    // The count is 4 because cancelling empties the holder whatever the status: code-late,
    // code-early and code-stale are pending, code-used is accepted.
    EXPECT_EQ(facade_trace(*log),
              (std::vector<std::string>{"span cancel_invitation", "cancelled in-flight pairing invitations count=4"}));
    EXPECT_EQ(run(holder->size()), 0u);

    auto again = call("POST", "/v2/setup/cancel");
    // An empty holder is a conflict here, whereas reset succeeds with nothing to cancel. The 409
    // leaves only the span, without the "cancelled" line.
    EXPECT_EQ(again.result_int(), 409u);
    EXPECT_EQ(again.body(), R"({"code":"conflict","message":"no in-flight invitation to cancel"})");
    EXPECT_EQ(facade_trace(*log), std::vector<std::string>{"span cancel_invitation"});
    // Cancelling touches invitations only: completion and device name are as before.
    EXPECT_EQ(call("GET", "/v2/setup/state").body(),
              R"({"hasCompleted":true,"currentInvitation":null,"deviceName":"  Laptop ","interruptedSwitch":null,"heldSwitch":null})");
}

// A switch the sponsor confirmed is finished, never abandoned: reset is refused while one is
// recorded, and the device stays set up.
TEST_F(SetupRoutes, ResetIsRefusedWhileAConfirmedSwitchIsUnfinished) {
    using td_core::MigrationPhase;
    // These are the phases that also carry the target space. Prepared is left out because reset
    // goes through in that phase, as the next test shows.
    for (const auto& recorded : {MigrationPhase{MigrationPhase::HandshakeDone{"run-1", "space-2"}},
                                 MigrationPhase{MigrationPhase::Swapped{"run-1", "space-2"}}}) {
        SCOPED_TRACE(recorded.kind_text());
        // Written anew in each round, so the second phase is tested against a device that is set
        // up, whatever the first round did to the status.
        ASSERT_TRUE(status->set_status_now({.has_completed = true, .space_id = "space-1"}));
        ASSERT_TRUE(phase->set_current_now(recorded));
        auto refused = call("POST", "/v2/setup/reset");
        EXPECT_EQ(refused.result_int(), 409u);
        EXPECT_EQ(refused.body(), R"({"code":"conflict","message":"a confirmed space switch is not finished yet; )"
                                  R"(restart the daemon to finish it, then reset"})");
        // The refusal has to come before any write: both the status and the recorded phase must
        // read back exactly as they were stored.
        EXPECT_EQ(status->get_status_now().value(), (td_core::SetupStatus{true, "space-1"}));
        EXPECT_EQ(phase->get_current_now().value(), recorded);
    }
}

// Covers the order inside reset, which writes the status first and empties the holder after, and
// what it leaves alone. The same server sees one failed reset and then two that succeed.
TEST_F(SetupRoutes, ResetForgetsSetupAndInvitationsOnly) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    ASSERT_TRUE(status->set_status_now({.has_completed = true, .space_id = "space-1"}));
    // A Prepared phase does not block the reset, and the end of the test checks that it is still
    // recorded.
    ASSERT_TRUE(phase->set_current_now(td_core::MigrationPhase{td_core::MigrationPhase::Prepared{"run-1"}}));
    run(holder->insert(invitation("code-1", at(1'800'000'000))));
    (void)facade_trace(*log);

    // A status that cannot be written stops the reset before the holder is touched.
    fs::create_directory(dir / ".setup_status.tmp");
    // The directory just created sits at the name of the temporary file the status is written
    // through, so the write fails while the status file itself stays readable.
    auto failed = call("POST", "/v2/setup/reset");
    EXPECT_EQ(failed.result_int(), 500u);
    // Provokes the same write error directly to learn its text, so that no operating system
    // wording is fixed here. This has to run while the directory still blocks the write: on
    // success there would be no error to read.
    const auto expected_text = status->set_status_now({.has_completed = false, .space_id = std::nullopt}).error().to_string();
    EXPECT_EQ(failed.body(), R"({"code":"internal_error","message":")" + expected_text + R"("})");
    // The invitation is still held, so a reset that failed can be repeated without having lost
    // anything.
    EXPECT_EQ(run(holder->size()), 1u);
    // Only the span: the "reset cleared" line may appear only once the status has been written.
    EXPECT_EQ(facade_trace(*log), std::vector<std::string>{"span reset"});
    // Unblocks the status file for the resets that follow; the directory is empty, so a plain
    // remove is enough.
    fs::remove(dir / ".setup_status.tmp");

    // The first round clears the one invitation that survived the failure and reports 1. The
    // second finds nothing, reports 0 and still answers 204, so reset can be repeated.
    for (const std::uint64_t held : {1u, 0u}) {
        auto done = call("POST", "/v2/setup/reset", "{}");
        EXPECT_EQ(done.result_int(), 204u);
        EXPECT_TRUE(done.body().empty());
        EXPECT_FALSE(done.has("Content-Type"));
        EXPECT_EQ(facade_trace(*log),
                  (std::vector<std::string>{"span reset", "reset cleared setup status and pending invitations "
                                                          "cancelled_invitations=" + std::to_string(held)}));
        // The space id has to go along with the completion flag; a status that kept space-1 would
        // not compare equal.
        EXPECT_EQ(status->get_status_now().value(), (td_core::SetupStatus{false, std::nullopt}));
    }
    // The device name is null because this test never saved settings, so this line says nothing
    // about whether reset keeps them. A Prepared phase is on record, yet interruptedSwitch is
    // null.
    EXPECT_EQ(call("GET", "/v2/setup/state").body(), R"({"hasCompleted":false,"currentInvitation":null,"deviceName":null,"interruptedSwitch":null,"heldSwitch":null})");
    // The recorded switch phase is left for the start-up resume.
    EXPECT_EQ(call("GET", "/v2/setup/migration-progress").body(), R"({"phase":"prepared","backupRecordCount":0})");
}

// Breaks one file at a time, so that each 500 has a single possible cause. The held invitation
// must neither appear in the error body nor be lost.
TEST_F(SetupRoutes, StateFailuresAnswerThePortsTextAndNothingElse) {
    run(holder->insert(invitation("code-1", at(1'800'000'000))));
    ASSERT_TRUE(status->set_status_now({.has_completed = true, .space_id = "space-1"}));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(dir / "settings.json") << "{ not json";
    // Asks the repository itself for the error, so the test demands that the route passes the text
    // on unchanged without fixing the parser's wording.
    const auto settings_text = settings->load_now().error().to_string();
    auto no_settings = call("GET", "/v2/setup/state");
    EXPECT_EQ(no_settings.result_int(), 500u);
    EXPECT_EQ(no_settings.body(), R"({"code":"internal_error","message":")" + settings_text + R"("})");

    // A missing settings file reads as defaults, so after this only the status file can cause the
    // next failure.
    fs::remove(dir / "settings.json");
    std::ofstream(dir / ".setup_status") << "[";
    const auto status_text = status->get_status_now().error().to_string();
    // Makes sure the text compared below is the parse error meant here and not some other failure
    // of the read.
    EXPECT_TRUE(status_text.starts_with("Failed to parse setup status: ")) << status_text;
    auto no_status = call("GET", "/v2/setup/state");
    EXPECT_EQ(no_status.result_int(), 500u);
    EXPECT_EQ(no_status.body(), R"({"code":"internal_error","message":")" + status_text + R"("})");
    EXPECT_EQ(run(holder->size()), 1u);
}

// The phase comes from its file and the count from the database. The test varies the phase while
// the rows stay the same, then breaks the file while the rows are still readable.
TEST_F(SetupRoutes, MigrationProgressReportsThePhaseKindAndEveryBackupRow) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    (void)facade_trace(*log);
    // Without a phase file and without rows the answer is null and 0, not an error.
    EXPECT_EQ(call("GET", "/v2/setup/migration-progress").body(), R"({"phase":null,"backupRecordCount":0})");
    EXPECT_EQ(facade_trace(*log), std::vector<std::string>{"span query_migration_progress"});

    // Rows count whatever the phase, none included.
    for (const char* id : {"r1", "r2"}) ASSERT_TRUE(run(backup->upsert_migration_backup({"e1", id, {1, 2, 3}})));
    using P = td_core::MigrationPhase;
    // The two upserts share the entry e1 but differ in the second id, so they make two rows and
    // the count is 2 in every case. The texts carry their own quotes because they are pasted into
    // the body as JSON: null must stay bare while a phase name is a string.
    const std::vector<std::pair<std::optional<P>, std::string>> rows = {
        {std::nullopt, "null"},
        {P{P::Prepared{"run-1"}}, R"("prepared")"},
        {P{P::HandshakeDone{"run-1", "space-2"}}, R"("handshake_done")"},
        {P{P::Swapped{"run-1", "space-2"}}, R"("swapped")"},
    };
    for (const auto& [recorded, text] : rows) {
        // Each round overwrites the phase of the one before; passing no value records that no
        // switch is under way.
        ASSERT_TRUE(phase->set_current_now(recorded));
        auto r = call("GET", "/v2/setup/migration-progress");
        EXPECT_EQ(r.result_int(), 200u);
        EXPECT_EQ(r.body(), R"({"phase":)" + text + R"(,"backupRecordCount":2})");
    }

    // Replaces the valid phase with JSON that breaks off. The two backup rows could still be
    // counted, but the whole answer has to fail instead of showing a null phase that would look
    // like no switch at all.
    std::ofstream(dir / ".migration_state", std::ios::trunc) << "{\"kind\":";
    const auto text = phase->get_current_now().error().to_string();
    auto broken = call("GET", "/v2/setup/migration-progress");
    EXPECT_EQ(broken.result_int(), 500u);
    EXPECT_EQ(broken.body(), R"({"code":"internal_error","message":")" + text + R"("})");
}

// Without the facade every route answers 503, those with a body only once the body was read.
TEST_F(SetupRoutes, WithoutTheFacadeBodiesAreReadFirst) {
    // Replaces the server that SetUp started with the facade.
    serve(false);
    const std::string unavailable = R"({"code":"runtime_unavailable","message":"space setup facade not assembled"})";
    // These routes take no JSON body: they are called with neither body nor Content-Type and still
    // get as far as the missing facade.
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/v2/setup/issue-invitation"},
                                                          {"POST", "/v2/setup/cancel"},
                                                          {"POST", "/v2/setup/reset"},
                                                          {"GET", "/v2/setup/state"},
                                                          {"GET", "/v2/setup/migration-progress"}}) {
        auto r = call(method, path);
        EXPECT_EQ(r.result_int(), 503u) << path;
        EXPECT_EQ(r.body(), unavailable) << path;
    }

    // One POST and its expected answer. The body is compared only by its beginning, as the
    // parser's own wording follows the fixed part of some messages.
    struct Row {
        std::string path;
        std::string body;
        unsigned status;
        std::string starts;  // of the body
        std::string content_type = "application/json";
    };
    // A 503 means the body was accepted and only the facade was missing. So unknown fields are
    // ignored, deviceName may be absent or null, and an array is read by position. Passphrases "a"
    // and "b" also pass, since comparing them is not the reader's job. Valid JSON of the wrong
    // shape gives 422, JSON that breaks off 400, and the wrong content type 415 even when the body
    // is valid.
    const std::vector<Row> rows = {
        {"/v2/setup/initialize", R"({"passphrase":"a","passphraseConfirm":"a"})", 503, unavailable},
        {"/v2/setup/initialize", R"({"deviceName":null,"passphraseConfirm":"b","passphrase":"a","x":[1]})", 503, unavailable},
        {"/v2/setup/initialize", R"(["a","a",null])", 503, unavailable},
        {"/v2/setup/initialize", R"({"passphrase":"a"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `passphraseConfirm`"},
        {"/v2/setup/initialize", R"({"passphrase":"a","passphraseConfirm":"a","passphrase":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `passphrase`"},
        {"/v2/setup/initialize", R"({"passphrase":"a","passphraseConfirm":"a","deviceName":7})", 422,
         "Failed to deserialize the JSON body into the target type: deviceName: invalid type"},
        {"/v2/setup/initialize", R"({"passphrase":"a","passphraseConfirm":"a"})", 415, "", "text/plain"},
        {"/v2/setup/redeem", R"({"code":"c","passphrase":"p","extra":true})", 503, unavailable},
        {"/v2/setup/redeem", R"(["c","p"])", 503, unavailable},
        {"/v2/setup/redeem", R"({"code":"c"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `passphrase`"},
        {"/v2/setup/redeem", R"({"code":"c",)", 400, "Failed to parse the request body as JSON: "},
        {"/v2/setup/redeem", R"({"code":"c","passphrase":"p"})", 415, "", "text/plain"},
        {"/v2/setup/switch-space", R"({"code":"c","newPassphrase":"p"})", 503, unavailable},
        {"/v2/setup/switch-space", R"({"code":"c","passphrase":"p"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `newPassphrase`"},
        {"/v2/setup/switch-space", R"({"code":"c","newPassphrase":"p"})", 415, "", "text/plain"},
    };
    for (const auto& row : rows) {
        // Many rows share a path, so a failure is identified by path, body and content type
        // together.
        SCOPED_TRACE(row.path + " " + row.body + " " + row.content_type);
        auto r = call("POST", row.path, row.body, row.content_type);
        EXPECT_EQ(r.result_int(), row.status);
        EXPECT_TRUE(r.body().starts_with(row.starts)) << r.body();
        // The 503 is the API's own JSON error, while refusals by the body reader are plain text; a
        // client cannot parse every error as JSON.
        if (row.status != 503) {
            EXPECT_TRUE(r["Content-Type"].starts_with("text/plain"));
        }
    }
}

// Calls the four mapping functions directly, without a server or the fixture. Status, code and
// message are what clients see, so a new error kind needs its own row here.
TEST(SetupErrorMappings, EveryKindAnswersItsOwnRow) {
    using td_application::InitializeSpaceError;
    using td_application::SwitchSpaceError;
    using td_core::JoinerHandshakeError;
    using td_core::pairing::InvitationIssueError;
    // The mapping has already run when a row is built; the loop at the end only compares.
    struct Row {
        ApiError got;
        unsigned status;
        std::string code;
        std::string message;
    };
    using IK = InitializeSpaceError::Kind;
    using SK = SwitchSpaceError::Kind;
    using RK = JoinerHandshakeError::Kind;
    using VK = InvitationIssueError::Kind;
    // The default detail is a word that no expected message contains, so a kind with fixed text
    // that let its detail through would fail.
    auto init = [](IK k, std::string d = "carried") { return v2::setup::map_initialize_error({k, std::move(d)}); };
    // Unavailable appends a detail after a colon, and Refused puts its reason behind a fixed
    // opening; Internal passes the text on as it is.
    auto issue = [](VK k, std::string d = "carried") { return v2::setup::map_issue_error({k, std::move(d)}); };
    // Here the default x does show up where the detail belongs to the message, as in "sponsor
    // internal error: x"; the kinds with fixed text must drop it.
    auto redeem = [](RK k, std::string d = "x") { return v2::setup::map_redeem_error({k, std::move(d)}); };
    // Set member by member on a value-initialised error, so that whatever is not named here has
    // its default. Details are joined differently by kind: Storage puts x after a colon,
    // BackupDecryptionFailed appends a detail that brings its own colon, and for MigrationInFlight
    // the detail takes the place of the advice to restart.
    auto sw = [](SK k, std::string d = "x") {
        SwitchSpaceError e{};
        e.kind = k;
        e.detail = std::move(d);
        return v2::setup::map_switch_error(e);
    };
    // The kind alone does not decide the answer to a redeem. Internal with "bare text" is a 500,
    // but with the "too many pairing sessions" text it becomes 503 sponsor_busy; SponsorInternal
    // with x is a 500, but with the "too many failed invitation codes" text it becomes 429. Those
    // sentences act as a protocol: whoever rewords them has to change the mapping as well.
    const std::vector<Row> rows = {
        {init(IK::PassphraseConfirmationMismatch), 400, "bad_request", "passphrase and confirmation do not match"},
        {init(IK::DeviceNameRequired), 400, "bad_request", "device name is required"},
        {init(IK::SpaceAlreadyInitialized), 409, "conflict", "space is already initialised"},
        {init(IK::SetupAlreadyCompleted), 409, "conflict", "setup has already been completed on this device"},
        {init(IK::Storage, "settings save failed"), 500, "internal_error", "settings save failed"},
        {init(IK::Internal, "space access internal error: x"), 500, "internal_error", "space access internal error: x"},
        {issue(VK::NetworkNotStarted), 503, "runtime_unavailable", "network is not started"},
        {issue(VK::Unavailable, ""), 503, "runtime_unavailable", "pairing invitation service unavailable"},
        // The service's own refusal names its cause.
        {issue(VK::Unavailable, "busy; retry in a minute"), 503, "runtime_unavailable", "pairing invitation service unavailable: busy; retry in a minute"},
        {issue(VK::Internal, "clock returned invalid timestamp"), 500, "internal_error", "clock returned invalid timestamp"},
        {issue(VK::Refused, "a space switch is under way; wait until it has ended"), 409, "conflict",
         "this device cannot invite a device now: a space switch is under way; wait until it has ended"},
        {redeem(RK::InvitationNotFound), 404, "not_found", "invitation not found"},
        {redeem(RK::InvitationExpired), 404, "not_found", "invitation has expired"},
        {redeem(RK::SponsorUnreachable), 503, "runtime_unavailable", "sponsor is not reachable"},
        {redeem(RK::InvitationServiceUnavailable, ""), 503, "runtime_unavailable", "pairing invitation service unavailable"},
        {redeem(RK::InvitationServiceUnavailable), 503, "runtime_unavailable", "pairing invitation service unavailable: x"},
        {redeem(RK::WrongPassphrase), 400, "bad_request", "wrong passphrase"},
        {redeem(RK::KeyMaterialCorrupted), 500, "internal_error", "space key material corrupted"},
        {redeem(RK::DeviceNameRequired), 400, "bad_request", "device name is required"},
        {redeem(RK::UnknownInvitationCode), 409, "conflict", "sponsor did not recognise the invitation code"},
        {redeem(RK::SponsorRejected), 409, "conflict", "sponsor declined the pairing request"},
        {redeem(RK::SponsorTimeout), 503, "runtime_unavailable", "sponsor timed out the handshake"},
        {redeem(RK::SponsorInternal), 500, "internal_error", "sponsor internal error: x"},
        {redeem(RK::Internal, "too many pairing sessions at the sponsor; try again in 10 s"), 503, "sponsor_busy",
         "sponsor refused the session: too many pairing sessions at the sponsor; try again in 10 s"},
        {redeem(RK::SponsorInternal, "too many failed invitation codes from this network or relay; try again in 7 s"), 429,
         "too_many_failed_codes", "sponsor refused the code: too many failed invitation codes from this network or relay; try again in 7 s"},
        {redeem(RK::HandshakeTimeout), 503, "runtime_unavailable", "pairing handshake timed out"},
        {redeem(RK::ConnectionLost), 503, "runtime_unavailable", "connection lost mid-handshake"},
        // A device that may not join is refused with the reason and the way on, not as a failure.
        {redeem(RK::AlreadySetUp, "this device already belongs to a space; switch spaces to join another one"), 409,
         "conflict", "this device already belongs to a space; switch spaces to join another one"},
        {redeem(RK::Internal, "bare text"), 500, "internal_error", "bare text"},
        {sw(SK::SetupNotCompleted), 409, "conflict",
         "this device has not completed first-time setup yet; use /v2/setup/initialize or /v2/setup/redeem first"},
        {sw(SK::MigrationInFlight, ""), 409, "conflict",
         "a previous switch-space migration is still in flight; restart the daemon to auto-resume"},
        // A held switch says why.
        {sw(SK::MigrationInFlight, "the switch was confirmed but could not be finished"), 409, "conflict",
         "a previous switch-space migration is still in flight; the switch was confirmed but could not be finished"},
        {sw(SK::SessionLocked), 409, "conflict", "space session is locked; unlock the current space before switching"},
        {sw(SK::InvitationNotFound), 404, "not_found", "invitation not found"},
        {sw(SK::InvitationExpired), 404, "not_found", "invitation has expired"},
        {sw(SK::SponsorUnreachable), 503, "runtime_unavailable", "sponsor is not reachable"},
        {sw(SK::SponsorRejected), 409, "conflict", "sponsor declined the pairing request"},
        {sw(SK::UnknownInvitationCode), 409, "conflict", "sponsor did not recognise the invitation code"},
        {sw(SK::SponsorHandshakeTimeout), 503, "runtime_unavailable", "handshake timed out"},
        {sw(SK::ConnectionLost), 503, "runtime_unavailable", "connection lost mid-handshake"},
        {sw(SK::WrongPassphrase), 400, "bad_request", "wrong passphrase"},
        {sw(SK::KeyMaterialCorrupted), 500, "internal_error", "space key material corrupted"},
        {sw(SK::DeviceNameRequired), 400, "bad_request", "device name is required"},
        {sw(SK::InvitationServiceUnavailable, ""), 503, "runtime_unavailable", "pairing invitation service unavailable"},
        {sw(SK::InvitationServiceUnavailable), 503, "runtime_unavailable", "pairing invitation service unavailable: x"},
        {sw(SK::BackupDecryptionFailed, ""), 500, "internal_error", "backup record decryption failed (corrupted ciphertext)"},
        {sw(SK::BackupDecryptionFailed, ": the title of entry `e1`"), 500, "internal_error",
         "backup record decryption failed (corrupted ciphertext): the title of entry `e1`"},
        {sw(SK::Storage), 500, "internal_error", "storage failure: x"},
        {sw(SK::Internal, "bare text"), 500, "internal_error", "bare text"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows have no name, so a failure is found by its index, counted from 0 in table order.
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].got.status, rows[i].status);
        EXPECT_EQ(rows[i].got.code, rows[i].code);
        EXPECT_EQ(rows[i].got.message, rows[i].message);
    }
}

}  // namespace

}  // namespace api_setup_test
