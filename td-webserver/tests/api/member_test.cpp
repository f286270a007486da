// A member's sync preferences in process over real HTTP, on a real member database.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "api/member.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/peer_address_repo.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/db/repositories/trusted_peer_repo.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/notify.hpp"

namespace api_member_test {

namespace {

using namespace td_webserver::api;
using td_core::MemberSyncPreferences;
using td_test::http::Client;
using td_test::http::Served;
namespace roster = td_application::facade::roster::facade;
using Json = nlohmann::ordered_json;

// The real repository, counting its calls; a get, once armed, waits after reading until released.
class PausingMembers final : public td_core::ports::MemberRepositoryPort {
public:
    explicit PausingMembers(std::shared_ptr<td_core::ports::MemberRepositoryPort> inner) : inner_(std::move(inner)) {}
    // Set before the call that is to stop. The first get to reach the check clears it, so later
    // reads pass straight through.
    std::atomic<bool> armed{false};
    std::atomic<int> gets{0};
    std::atomic<int> upserts{0};
    // Raised when a get starts, before the database is read, so a test can tell whether an
    // operation has got as far as reading.
    tdlib::async::Notify reading;
    tdlib::async::Notify paused;
    tdlib::async::Notify release;
    tdlib::async::Notify removing;

    boost::asio::awaitable<std::expected<std::optional<td_core::SpaceMember>, td_core::MembershipError>> get(
        const td_core::DeviceId& id) override {
        ++gets;
        // A notification with nobody waiting is kept for the next notified(), which is why tests
        // must use up the marks of reads they aren't waiting for.
        reading.notify_one();
        auto r = co_await inner_->get(id);
        // Waiting after the read and not before it is what makes the row old: the caller goes on
        // with what the database held before the pause. exchange tests and clears in one step, so
        // two overlapping gets can't both stop.
        if (armed.exchange(false)) {
            paused.notify_one();
            co_await release.notified();
        }
        co_return r;
    }
    boost::asio::awaitable<std::expected<std::vector<td_core::SpaceMember>, td_core::MembershipError>> list() override {
        co_return co_await inner_->list();
    }
    boost::asio::awaitable<std::expected<void, td_core::MembershipError>> upsert(const td_core::SpaceMember& m) override {
        ++upserts;
        co_return co_await inner_->upsert(m);
    }
    boost::asio::awaitable<std::expected<bool, td_core::MembershipError>> remove(const td_core::DeviceId& id) override {
        removing.notify_one();
        co_return co_await inner_->remove(id);
    }

private:
    std::shared_ptr<td_core::ports::MemberRepositoryPort> inner_;
};

struct Members : ::testing::Test {
    td_test::TempDir dir;
    td_infra::db::DbPool pool = td_infra::db::init_db_pool((dir.path() / "tandrel.db").string()).value();
    std::shared_ptr<td_infra::db::repositories::SqliteSpaceMemberRepository> repo =
        std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(pool);
    // The facade works through this wrapper while the tests read rows through repo, so their own
    // reads neither move the counters nor get caught by a pause.
    std::shared_ptr<PausingMembers> members = std::make_shared<PausingMembers>(repo);
    // Preferences need only the member repository, so the other four are null; a test that unpairs
    // builds a fuller facade.
    std::shared_ptr<roster::MemberRosterFacade> facade =
        std::make_shared<roster::MemberRosterFacade>(members, nullptr, nullptr, nullptr, nullptr);
    // Receiving is off and so is link, third in the send list of text, image, link, file, code
    // snippet and rich text. The empty braces at the end leave the receive list at its defaults,
    // which the first GET shows to be all true. A patch that swapped the two directions would show
    // up.
    td_core::SpaceMember member{td_core::DeviceId("peer-1"), "Desk",
                                td_core::IdentityFingerprint::parse("ZZZZ1234EFGH5678").value(),
                                tdlib::time::UtcDateTime::from_unix_seconds(1700000000).value(),
                                MemberSyncPreferences{true, false, {true, true, false, true, true, true}, {}}};

    static DaemonApiState state_with(std::shared_ptr<roster::MemberRosterFacade> f) {
        auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(std::move(f));
        return DaemonApiState::create("token", app, td_webserver::security::SecurityState::create().value());
    }
    void SetUp() override {
        // The row is written through repo on a runtime that ends with this function, so the write
        // counter still reads 0 when a test begins.
        tdlib::async::Runtime rt{tdlib::async::Runtime::Options{.worker_threads = 1}};
        ASSERT_TRUE(rt.block_on(repo->upsert(member)).has_value());
    }
    td_core::SpaceMember stored(Served& served) { return served.rt.block_on(repo->get(member.device_id)).value().value(); }
    static std::string data_of(const td_test::http::Reply& r) { return Json::parse(r.body())["data"].dump(); }
    // Expected texts come from the server's own conversion, so it is the literal in the first GET
    // check that fixes the key names and their order.
    static std::string dto_of(const MemberSyncPreferences& p) {
        return tdlib::json::write_compact(dto::to_member_sync_preferences_dto(p)).value();
    }
};

TEST_F(Members, PatchesChangeExactlyWhatTheyName) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    Served served(member::router(state_with(facade)).into_handler());
    Client c(served.port);
    log->take_spans();
    auto got = c.send("GET", "/member/peer-1/sync-preferences");
    ASSERT_EQ(got.result_int(), 200u);
    EXPECT_TRUE(got.body().starts_with(
        R"({"data":{"sendEnabled":true,"receiveEnabled":false,"sendContentTypes":{"text":true,"image":true,"link":false,"file":true,"codeSnippet":true,"richText":true},"receiveContentTypes":{"text":true,"image":true,"link":true,"file":true,"codeSnippet":true,"richText":true}},"ts":)"))
        << got.body();

    struct Case {
        const char* body;
        // Applied to the running expectation, not to a fresh copy, so each case builds on those
        // before it.
        std::function<void(MemberSyncPreferences&)> change;
    };
    // After all six cases it has send_enabled false, receive_enabled true, image off in both
    // directions and link on for sending.
    MemberSyncPreferences expected = member.sync_preferences;
    // A null means the same as a missing key. The array form gives the fields by position: null
    // leaves sendEnabled, true sets receiveEnabled, the inner list keeps text, turns image off and
    // link on, and the last null leaves receiveContentTypes.
    const Case cases[] = {
        {"{}", [](MemberSyncPreferences&) {}},
        {R"({"sendEnabled":false})", [](MemberSyncPreferences& p) { p.send_enabled = false; }},
        {R"({"receiveContentTypes":{"image":false}})", [](MemberSyncPreferences& p) { p.receive_content_types.image = false; }},
        {R"({"sendContentTypes":null})", [](MemberSyncPreferences&) {}},
        {R"({"sendEnabled":null})", [](MemberSyncPreferences&) {}},
        {R"([null,true,[null,false,true,null,null,null],null])",
         [](MemberSyncPreferences& p) {
             p.receive_enabled = true;
             p.send_content_types.image = false;
             p.send_content_types.link = true;
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body);
        const int upserts = members->upserts;
        k.change(expected);
        auto r = c.send("PATCH", "/member/peer-1/sync-preferences", k.body, {{"Content-Type", "application/json"}});
        ASSERT_EQ(r.result_int(), 200u) << r.body();
        EXPECT_TRUE(r.body().starts_with(R"({"success":true,"data":)" + dto_of(expected) + R"(,"ts":)")) << r.body();
        EXPECT_EQ(members->upserts, upserts + 1) << "written also when nothing changed";
        const auto row = stored(served);
        EXPECT_EQ(row.sync_preferences, expected);
        // upsert takes a complete member, so name, fingerprint and join time have to come through
        // from the row that was read.
        EXPECT_EQ(row.device_name, member.device_name);
        EXPECT_EQ(row.identity_fingerprint, member.identity_fingerprint);
        EXPECT_EQ(row.joined_at, member.joined_at);
        EXPECT_EQ(data_of(c.send("GET", "/member/peer-1/sync-preferences")), data_of(r));
    }
    std::vector<std::string> spans;
    for (const auto& sp : log->take_spans())
        if (sp.target.starts_with("td_application"))
            spans.push_back(sp.name + " (" + sp.target + ") device_id=" + sp.field("device_id"));
    ASSERT_GE(spans.size(), 2u);
    // The first two spans are the opening GET and the first PATCH; stored() goes round the facade
    // and adds none.
    EXPECT_EQ(spans[0], "get_sync_preferences (td_application::facade::roster::facade) device_id=peer-1");
    EXPECT_EQ(spans[1], "update_sync_preferences (td_application::facade::roster::facade) device_id=peer-1");

    // A body of the wrong type: refused before anything is read.
    const int gets = members->gets, upserts = members->upserts;
    auto bad = c.send("PATCH", "/member/peer-1/sync-preferences", R"({"sendEnabled":"no"})", {{"Content-Type", "application/json"}});
    EXPECT_EQ(bad.result_int(), 422u);
    EXPECT_EQ(bad["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_TRUE(bad.body().starts_with("Failed to deserialize the JSON body into the target type: sendEnabled: invalid type: "
                                       "string \"no\", expected a boolean"))
        << bad.body();
    EXPECT_EQ(members->gets, gets);
    EXPECT_EQ(members->upserts, upserts);

    // A key the preferences do not have, at the top or inside a set of content types: 400 naming
    // it, and nothing written, not even the keys beside it that are known.
    const std::pair<const char*, const char*> strays[] = {
        {R"({"sendEnabled":false,"autoSync":false})",
         "unknown field `autoSync`, expected one of `sendEnabled`, `receiveEnabled`, `sendContentTypes`, "
         "`receiveContentTypes` at line 1 column 22"},
        {R"({"receiveContentTypes":{"text":false,"images":false}})",
         "receiveContentTypes: unknown field `images`, expected one of `text`, `image`, `link`, `file`, `codeSnippet`, "
         "`richText` at line 1 column 38"},
    };
    // The column is where the stray key's opening quote stands. In the first body { is 1,
    // "sendEnabled" takes 2 to 14, the colon 15, false 16 to 20 and the comma 21, so "autoSync"
    // begins at 22. A key inside a set also has the path of that set in front of the message.
    for (const auto& [body, named] : strays) {
        SCOPED_TRACE(body);
        auto r = c.send("PATCH", "/member/peer-1/sync-preferences", body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.result_int(), 400u);
        EXPECT_EQ(r.body(), std::string("Failed to deserialize the JSON body into the target type: ") + named);
        EXPECT_EQ(members->upserts, upserts);
    }
    // text:false stood before the stray key in the second body, so a partly applied patch would
    // show here.
    EXPECT_EQ(stored(served).sync_preferences, expected);
}

TEST_F(Members, UnknownMemberAndMissingRoster) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    Served served(member::router(state_with(facade)).into_handler());
    log->take();
    const int upserts = members->upserts;
    // Each method logs one Error entry whose context names its handler; x%20y in the path reaches
    // the message and device_id as x y.
    for (const auto& [method, context] :
         {std::pair<std::string, std::string>{"GET", "get_member_sync_preferences"}, {"PATCH", "update_member_sync_preferences"}}) {
        SCOPED_TRACE(method);
        // A body the GET leaves unread ends its connection: one connection each.
        auto r = Client(served.port).send(method, "/member/x%20y/sync-preferences", R"({"sendEnabled":false})",
                                          {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.result_int(), 404u);
        EXPECT_EQ(r.body(), R"({"code":"not_found","message":"member `x y` not found"})");
        std::vector<std::string> lines;
        for (const auto& e : log->take())
            if (e.level == tdlib::log::Level::Error)
                lines.push_back(e.message + " | " + e.target + " | " + e.field("error") + " | " + e.field("device_id") + " | " +
                                e.field("context"));
        EXPECT_EQ(lines, (std::vector<std::string>{"member handler failed | td_webserver::api::member | member `x y` not found | x y | " +
                                                   context}));
    }
    EXPECT_EQ(members->upserts, upserts);

    // Without a roster: 503 and no line; a refused body is still answered as such.
    Served bare(member::router(state_with(nullptr)).into_handler());
    for (const auto& method : {"GET", "PATCH"}) {
        auto r = Client(bare.port).send(method, "/member/peer-1/sync-preferences", "{}", {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.result_int(), 503u);
        EXPECT_EQ(r.body(), R"({"code":"runtime_unavailable","message":"member roster facade unavailable"})");
    }
    // The body is parsed before the roster is looked for, so a wrong type gives 422 here and not
    // 503.
    auto refused = Client(bare.port).send("PATCH", "/member/peer-1/sync-preferences", R"({"sendEnabled":1})", {{"Content-Type", "application/json"}});
    EXPECT_EQ(refused.result_int(), 422u);
    EXPECT_TRUE(refused.body().starts_with("Failed to deserialize the JSON body into the target type: ")) << refused.body();
    for (const auto& e : log->take()) EXPECT_LT(e.level, tdlib::log::Level::Warn) << e.message;
}

TEST_F(Members, OverlappingPatchesBothSurvive) {
    tdlib::async::Runtime rt{tdlib::async::Runtime::Options{.worker_threads = 2}};
    // Each patch names one field, but the row is written whole. If both updates read the old row,
    // the one that writes last puts back the other's old value: writing image false with
    // send_enabled still true would undo the first patch.
    roster::MemberSyncPreferencesPatch send_off{.send_enabled = false};
    roster::MemberSyncPreferencesPatch image_off{.receive_content_types = td_core::ContentTypesPatch{.image = false}};

    // The first update stops between its read and its write; the second runs meanwhile.
    members->armed = true;
    auto first = rt.spawn(facade->update_sync_preferences("peer-1", send_off));
    rt.block_on(members->paused.notified());
    // Left in place, this mark would end the wait for the second read at once.
    rt.block_on(members->reading.notified());  // the first read's own mark
    auto second = rt.spawn(facade->update_sync_preferences("peer-1", image_off));
    {
        tdlib::async::CancellationToken give_up;  // the second read happens only if nothing holds it back
        // With updates taken one at a time the second can't read yet, and the token ends the wait
        // after 300 ms. If it did read, the wait would end early and the final checks would
        // decide. The outcome is ignored either way.
        std::jthread timer([give_up] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            give_up.cancel();
        });
        (void)rt.block_on(members->reading.notified(give_up));
    }
    members->release.notify_one();
    ASSERT_TRUE(rt.block_on(first.join()).value().has_value());
    ASSERT_TRUE(rt.block_on(second.join()).value().has_value());
    const auto prefs = rt.block_on(repo->get(member.device_id)).value().value().sync_preferences;
    EXPECT_FALSE(prefs.send_enabled);
    EXPECT_FALSE(prefs.receive_content_types.image);
}

// An unpair arriving while an update sits between its read and its write waits for it, so the
// update cannot write the removed member back.
TEST_F(Members, UnpairWaitsForAnUpdateInProgress) {
    tdlib::async::Runtime rt{tdlib::async::Runtime::Options{.worker_threads = 2}};
    auto addresses = std::make_shared<td_infra::db::repositories::SqlitePeerAddressRepository>(pool);
    auto trusted = std::make_shared<td_infra::db::repositories::SqliteTrustedPeerRepository>(pool);
    // Unlike the fixture's facade this one has the address and trusted-peer repositories, on the
    // same database as the members.
    auto full = std::make_shared<roster::MemberRosterFacade>(members, addresses, trusted, nullptr, nullptr);

    members->armed = true;
    auto update = rt.spawn(full->update_sync_preferences("peer-1", {.send_enabled = false}));
    rt.block_on(members->paused.notified());
    auto revoke = rt.spawn(full->revoke_member("peer-1"));
    {
        tdlib::async::CancellationToken give_up;  // the removal starts only if nothing holds it back
        std::jthread timer([give_up] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            give_up.cancel();
        });
        (void)rt.block_on(members->removing.notified(give_up));
    }
    members->release.notify_one();
    ASSERT_TRUE(rt.block_on(update.join()).value().has_value());
    ASSERT_TRUE(rt.block_on(revoke.join()).value().has_value());
    // The outer result must hold a value and the optional inside be empty: the read worked and
    // found no row. An update that wrote after the removal would leave one here.
    EXPECT_FALSE(rt.block_on(repo->get(member.device_id)).value().has_value());
}

}  // namespace

}  // namespace api_member_test
