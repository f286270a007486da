// The settings and local-device routes in process over real HTTP, on a real settings file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/device.hpp"
#include "api/settings.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_test/fixed_device.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/notify.hpp"

namespace api_settings_test {

namespace fs = std::filesystem;

namespace {

using namespace td_webserver::api;
using td_core::Settings;
using td_core::SettingsDuration;
using td_test::http::Client;
using td_test::http::Served;
namespace facade = td_application::facade;
using Json = nlohmann::ordered_json;

// The environment variable wins over the macro of the same name, so a built test can be pointed at
// another source tree at run time. Only an unset variable falls back to the macro; one set to the
// empty string is used as it is.
std::string golden_path(const std::string& name) {
    const char* root = std::getenv("TD_SOURCE_DIR");
    return std::string(root ? root : TD_SOURCE_DIR) + "/td-webserver/tests/api/golden/" + name;
}

// The golden file ends in one newline that the compact JSON lacks, so it is added both when
// writing and when comparing. Any value of TD_UPDATE_GOLDEN, even 0, rewrites the file. The
// temporary stream closes at the end of its statement, so the comparison below then reads the new
// content.
void expect_golden(const std::string& text, const std::string& name) {
    if (std::getenv("TD_UPDATE_GOLDEN")) std::ofstream(golden_path(name), std::ios::binary) << text << "\n";
    EXPECT_EQ(text + "\n", td_test::read_file(golden_path(name))) << "regenerate with TD_UPDATE_GOLDEN=1 after a deliberate change";
}

// Takes the same two conversions in a row, domain settings to facade DTO and facade DTO to API
// DTO, then serializes. A serialization failure throws out of value() and fails the test.
std::string written(const Settings& s) {
    return tdlib::json::write_compact(dto::to_settings_dto(facade::settings::facade::SettingsFacade::settings_to_dto(s))).value();
}

// Json is the ordered variant, whose objects compare member by member in sequence, so an equality
// check against this result also fixes the order of members.
Json dto_json_of(const Settings& s) { return Json::parse(written(s)); }

// A settings port over the real file whose first load, once armed, waits after reading until released.
class PausingSettings final : public td_core::SettingsPort {
public:
    explicit PausingSettings(std::shared_ptr<td_core::SettingsPort> inner) : inner_(std::move(inner)) {}
    // Arm it just before the update that should stop. The exchange in load() clears it, so a
    // single load pauses and later ones run through.
    std::atomic<bool> armed{false};
    std::atomic<int> loads{0};
    // Signalled by the armed load once it holds its settings, which tells the test that this
    // caller now works from an old reading.
    tdlib::async::Notify paused;
    // Given by the test to let the paused load return. An armed load that never gets it stays
    // suspended, and so does the update that waits for it.
    tdlib::async::Notify release;
    // Signalled at the start of each load, before the file is read, so a test can see that another
    // update has got as far as loading.
    tdlib::async::Notify loading;

    boost::asio::awaitable<std::expected<Settings, tdlib::error::Error>> load() override {
        ++loads;
        loading.notify_one();
        auto r = co_await inner_->load();
        // The pause comes after the inner load on purpose: the caller resumes with settings read
        // before anything that happened meanwhile, which is the window where an update could be
        // lost. Pausing before the read would hide that.
        if (armed.exchange(false)) {
            paused.notify_one();
            co_await release.notified();
        }
        co_return r;
    }
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> save(const Settings& s) override {
        co_return co_await inner_->save(s);
    }

private:
    std::shared_ptr<td_core::SettingsPort> inner_;
};

// Members are built in declaration order and each uses earlier ones: the file lies in the
// directory, the repository opens the file, the port wraps the repository, and the server comes
// last. Destruction runs backwards, so the server goes before the state and the directory it works
// on. Keep this order when adding members.
struct Api {
    td_test::TempDir dir;
    fs::path file = dir / "settings.json";
    std::shared_ptr<td_infra::settings::repository::FileSettingsRepository> repo =
        std::make_shared<td_infra::settings::repository::FileSettingsRepository>(file);
    std::shared_ptr<PausingSettings> port = std::make_shared<PausingSettings>(repo);
    std::shared_ptr<facade::settings::facade::SettingsFacade> settings =
        std::make_shared<facade::settings::facade::SettingsFacade>(port);
    // Runs while the fixture is still being constructed, so it may use only members declared above
    // it.
    DaemonApiState state = [this] {
        auto app = std::make_shared<facade::app_facade::AppFacade>(nullptr);
        app->set_settings(settings);
        // The device facade reads through the repository itself, not through the pausing port, so
        // device requests neither pause nor signal a load.
        app->set_device(std::make_shared<facade::device::DeviceFacade>(std::make_shared<td_test::FixedDevice>("dev-7"), repo));
        return DaemonApiState::create("token", app, td_webserver::security::SecurityState::create().value());
    }();
    Served served{[this] {
                      tdlib::http::Router r = settings::router(state);
                      r.merge(device::router(state));
                      return std::move(r).into_handler();
                  }(),
                  4};

    // Reads the file through the repository, past both HTTP and the pausing port, so tests can
    // compare an answer with what really reached the disk. Throws if the document cannot be
    // loaded.
    Settings stored() { return repo->load_now().value(); }
    // Makes a new client for each call, so the threads of the concurrent test share none.
    Client client() { return Client(served.port); }
    td_test::http::Reply put(const std::string& body, const std::string& type = "application/json") {
        return client().send("PUT", "/settings", body, {{"Content-Type", type}});
    }
    std::string device_name() { return Json::parse(client().send("GET", "/device/me").body())["data"]["deviceName"]; }
};

// Picks values that show mistakes in the written form: alternating switches reveal swapped
// neighbours, and the largest integers reveal a detour through a signed or floating type. The
// initializers are positional, so reordering members of the settings structs silently changes what
// is set here.
Settings everything_set() {
    Settings s;
    s.general = {true, true, false, td_core::Theme::Dark, "#336699", "de-CH", "  Laptop  ", td_core::UpdateChannel::Beta, false};
    s.sync = {false, td_core::SyncFrequency::Interval, {true, false, true, false, true, false}};
    using R = td_core::RetentionRule;
    s.retention_policy = {false,
                          {R{R::ByAge{{86400, 0}}}, R{R::ByCount{18446744073709551615ull}},
                           R{R::ByContentType{{false, true, false, true, false, true}, {3600, 500'000'000}}},
                           R{R::ByTotalSize{5368709120}}, R{R::Sensitive{{59, 999'999'999}}}},
                          false,
                          td_core::RetentionEvaluation::AllMatch};
    s.security = {true, true, true};
    // The step durations lie on either side of a half, 1.499 and 1.5 seconds, with a zero between
    // them, so the golden file fixes how fractions of a second are written. 255 is the top of the
    // eight-bit retry count.
    s.pairing = {{1, 499'000'000}, {0, 0}, {1, 500'000'000}, 255, "2.1.0"};
    // One shortcut is a plain string and the other a list with a single entry, so the golden file
    // shows how each form is written.
    s.keyboard_shortcuts = {{"copy", td_core::ShortcutKey{std::string("Ctrl+Shift+C")}},
                            {"paste", td_core::ShortcutKey{std::vector<std::string>{"Ctrl+Shift+V"}}}};
    // 18446744073709551615 is the largest 64-bit and 4294967295 the largest 32-bit unsigned value;
    // the first cannot be held exactly by a double.
    s.file_sync = {false, 0, 18446744073709551615ull, 524288000, 4294967295u, false};
    return s;
}

TEST(SettingsDocument, WrittenForms) {
    expect_golden(written(Settings::defaults()), "settings.default.json");
    expect_golden(written(everything_set()), "settings.full.json");
}

// Sends each body to one server over one file, so an accepted patch stays in force for the cases
// after it. The row "u8 top", for example, leaves maxRetries at 255 until "ignored members" sets
// it to 4.
TEST(SettingsRoute, PatchBodies) {
    Api api;
    ASSERT_TRUE(api.repo->save_now(Settings::defaults()).has_value());
    // This prefix goes with status 422 and the next one with 400. The 400 rows are well-formed
    // JSON too: a number where an enumeration name belongs gives 400, while an unknown name gives
    // 422.
    constexpr const char* shape = "Failed to deserialize the JSON body into the target type: ";
    constexpr const char* syntax = "Failed to parse the request body as JSON: ";
    struct Case {
        const char* what;
        std::string body;
        unsigned status;
        std::string message;  // 200: a JSON pointer into "data" and its value; else the answer's start
        // Compared with the compact dump of the member, so an expected string carries its own
        // quotes. Unused by rows that expect a refusal.
        std::string value = {};
        std::string type = "application/json";
    };
    // Gives five of the six content switches. A rule is taken whole rather than merged, so the
    // absent richText is an error and not "keep the old value".
    const std::string ct_without_rich_text =
        R"({"retentionPolicy":{"rules":[{"byContentType":{"content_type":{"text":true,"image":true,"link":true,"file":true,"codeSnippet":true},"max_age":5}}]}})";
    // Order matters: the empty patch expects the default theme, so it has to precede the rows that
    // change it. Arrays stand for structs by position, and length decides the status: for the nine
    // members of general, 9 entries are accepted, 10 give 400 and 8 give 422. Refusal texts are
    // matched as prefixes, so whatever follows them is left open.
    const Case cases[] = {
        {"empty patch", "{}", 200, "/general/theme", R"("system")"},
        {"repeated member", R"({"general":{"theme":"dark","theme":"light"}})", 422, std::string(shape) + "general: duplicate field `theme`"},
        {"u8 overflow", R"({"pairing":{"maxRetries":256}})", 422, std::string(shape) + "pairing.maxRetries: invalid value: integer `256`, expected u8"},
        {"u8 top", R"({"pairing":{"maxRetries":255}})", 200, "/pairing/maxRetries", "255"},
        {"fraction", R"({"pairing":{"stepTimeout":1.5}})", 422, std::string(shape) + "pairing.stepTimeout: invalid type: floating point `1.5`, expected u64"},
        {"quoted number", R"({"pairing":{"stepTimeout":"45"}})", 422, std::string(shape) + "pairing.stepTimeout: invalid type: string \"45\", expected u64"},
        {"shortcuts missing", R"({"keyboardShortcuts":{}})", 422, std::string(shape) + "keyboardShortcuts: missing field `shortcuts`"},
        {"shortcuts null", R"({"keyboardShortcuts":{"shortcuts":null}})", 422, std::string(shape) + "keyboardShortcuts.shortcuts: invalid type: null, expected a map"},
        {"rule as a bare name", R"({"retentionPolicy":{"rules":["byAge"]}})", 422, std::string(shape) + "retentionPolicy.rules[0]: invalid type: unit variant, expected struct variant"},
        {"rule as a number", R"({"retentionPolicy":{"rules":[5]}})", 400, std::string(syntax) + "retentionPolicy.rules[0]: invalid type: integer `5`, expected enum RetentionRuleDto"},
        {"rule as null", R"({"retentionPolicy":{"rules":[null]}})", 400, std::string(syntax) + "retentionPolicy.rules[0]: invalid type: null"},
        {"rule as an array", R"({"retentionPolicy":{"rules":[[]]}})", 400, std::string(syntax) + "retentionPolicy.rules[0]: invalid type: sequence"},
        {"rule of two variants", R"({"retentionPolicy":{"rules":[{"byAge":{"max_age":1},"byCount":{"max_items":2}}]}})", 400,
         std::string(syntax) + "retentionPolicy.rules[0]: invalid length 2, expected map with a single key"},
        {"unknown rule", R"({"retentionPolicy":{"rules":[{"byWeight":{}}]}})", 422,
         std::string(shape) + "retentionPolicy.rules[0]: unknown variant `byWeight`, expected one of `byAge`, `byCount`, `byContentType`, `byTotalSize`, `sensitive`"},
        {"enumeration as a number", R"({"general":{"theme":5}})", 400, std::string(syntax) + "general.theme: invalid type: integer `5`, expected enum ThemeDto"},
        {"enumeration as an array", R"({"general":{"theme":["light"]}})", 400, std::string(syntax) + "general.theme: invalid type: sequence, expected enum ThemeDto"},
        {"passphrase not a string", R"({"security":{"passphrase":5}})", 422, std::string(shape) + "security.passphrase: invalid type: integer `5`, expected a string"},
        {"rule switch missing", ct_without_rich_text, 422, std::string(shape) + "retentionPolicy.rules[0].byContentType.content_type: missing field `richText`"},
        {"unknown spelling", R"({"general":{"theme":"Light"}})", 422, std::string(shape) + "general.theme: unknown variant `Light`, expected one of `light`, `dark`, `system`"},
        {"spelling as an object", R"({"general":{"theme":{"dark":null}}})", 200, "/general/theme", R"("dark")"},
        {"spelling object with a value", R"({"general":{"theme":{"dark":1}}})", 422, std::string(shape) + "general.theme: invalid type: integer `1`, expected unit variant"},
        {"not JSON media", "{}", 415, "Expected request with `Content-Type: application/json`", {}, "text/plain"},
        {"+json media", R"({"general":{"language":"fr"}})", 200, "/general/language", R"("fr")", "application/vnd.x+json"},
        {"array of 9", R"({"general":[true,true,false,"light","#123456","fr","Desk",null,false]})", 200, "/general/deviceName", R"("Desk")"},
        {"array of 10", R"({"general":[true,true,false,"light","#123456","fr","Desk",null,false,1]})", 400,
         std::string(syntax) + "general: invalid length 10, expected struct GeneralSettingsPatchDto with 9 elements"},
        {"array of 8", R"({"general":[true,true,false,"light","#123456","fr","Desk",null]})", 422,
         std::string(shape) + "general: invalid length 8, expected struct GeneralSettingsPatchDto with 9 elements"},
        {"security without passphrase position", R"({"security":[true,false]})", 200, "/security/encryptionEnabled", "true"},
        {"ignored members", R"({"schemaVersion":7,"pairing":{"protocolVersion":"9.9","maxRetries":4}})", 200, "/pairing/protocolVersion", R"("1.0.0")"},
        {"repeated shortcut", R"({"keyboardShortcuts":{"shortcuts":{"copy":"Ctrl+C","copy":["Ctrl+Insert"]}}})", 200, "/keyboardShortcuts/copy", R"(["Ctrl+Insert"])"},
        {"shortcut of the wrong form", R"({"keyboardShortcuts":{"shortcuts":{"copy":[1]}}})", 422,
         std::string(shape) + "keyboardShortcuts.shortcuts.copy: data did not match any variant of untagged enum ShortcutKeyDto"},
        {"section null", R"({"general":null})", 200, "/schemaVersion", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each row, because earlier accepted rows have changed the file.
        const std::string before = td_test::read_file(api.file);
        auto r = api.put(c.body, c.type);
        ASSERT_EQ(r.result_int(), c.status) << r.body();
        if (c.status == 200) {
            auto answer = Json::parse(r.body());
            // Indexing by pointer on a mutable value yields null for an absent member, so a
            // missing one shows up as a mismatch with the expected text.
            EXPECT_EQ(answer["data"][Json::json_pointer(c.message)].dump(), c.value);
            // The answer must describe the whole stored document, not merely the patched member.
            EXPECT_EQ(answer["data"], dto_json_of(api.stored()));
        } else {
            EXPECT_EQ(r["Content-Type"], "text/plain; charset=utf-8");
            EXPECT_TRUE(r.body().starts_with(c.message)) << r.body();
            // A refused body must leave the file byte for byte as it was, so nothing may be saved
            // before the whole body has been accepted.
            EXPECT_EQ(td_test::read_file(api.file), before);
        }
    }
}

// Tells a file that was replaced from one rewritten in place: the content may be equal, but a
// replacement made beside the old file has another inode. The path must exist.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// Keeps a model of the settings in step with the requests and compares it with file and answer
// after each one. Since whole settings are compared, a patch that disturbs a neighbouring member
// or section fails as well.
TEST(SettingsRoute, UpdatesMergeSectionBySection) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    Api api;
    Settings expected = Settings::defaults();
    // The optional names and both shortcuts get values first, so that the later null and removal
    // steps have something to lose.
    expected.general.device_name = "Laptop";
    expected.general.theme_color = "#111111";
    expected.general.language = "en";
    expected.general.update_channel = td_core::UpdateChannel::Rc;
    expected.keyboard_shortcuts = {{"copy", {std::string("Ctrl+C")}}, {"paste", {std::string("Ctrl+V")}}};
    ASSERT_TRUE(api.repo->save_now(expected).has_value());
    // Clears the entries and spans of the setup, so the checks below see only what the requests
    // produce.
    log->take();
    log->take_spans();

    // Nothing to change: saved anyway, with the same content.
    const std::string bytes = td_test::read_file(api.file);
    // Has to be read before the PUT, which replaces the file.
    const auto inode = inode_of(api.file);
    auto r = api.put("{}");
    ASSERT_EQ(r.result_int(), 200u);
    // Checked as text because member order counts: the PUT answer opens with "success", while the
    // GET answer below opens with "data".
    EXPECT_TRUE(r.body().starts_with(R"({"success":true,"data":{"schemaVersion":1,)")) << r.body();
    EXPECT_TRUE(Json::parse(r.body())["ts"].is_number_integer());
    EXPECT_EQ(td_test::read_file(api.file), bytes);
    EXPECT_NE(inode_of(api.file), inode) << "the document is written anew";
    auto got = api.client().send("GET", "/settings");
    ASSERT_EQ(got.result_int(), 200u);
    EXPECT_EQ(Json::parse(got.body())["data"], Json::parse(r.body())["data"]);
    EXPECT_TRUE(got.body().starts_with(R"({"data":{"schemaVersion":1,)"));
    std::vector<std::string> spans;
    for (const auto& sp : log->take_spans())
        if (sp.target.starts_with("td_")) spans.push_back(sp.name + " (" + sp.target + ")");
    // One facade span per request, in request order; the load and save inside an update add no
    // further span with a td_ target.
    EXPECT_EQ(spans, (std::vector<std::string>{"update (td_application::facade::settings::facade)",
                                               "get (td_application::facade::settings::facade)"}));

    struct Step {
        const char* what;
        std::string body;
        std::function<void(Settings&)> change;
    };
    using R = td_core::RetentionRule;
    // The steps build on one another and cannot be reordered freely; "shortcuts", for instance,
    // needs the copy entry from the setup. An absent or null member keeps its value, but an empty
    // rule list is a value and clears the rules.
    const Step steps[] = {
        {"device name only", R"({"general":{"deviceName":" Desk 2 "}})", [](Settings& s) { s.general.device_name = " Desk 2 "; }},
        {"nulls keep", R"({"general":{"deviceName":null,"themeColor":null,"language":null,"updateChannel":null}})", [](Settings&) {}},
        {"one switch", R"({"sync":{"contentTypes":{"image":false}}})", [](Settings& s) { s.sync.content_types.image = false; }},
        {"no rules", R"({"retentionPolicy":{"rules":[]}})", [](Settings& s) { s.retention_policy.rules.clear(); }},
        {"two rules", R"({"retentionPolicy":{"rules":[{"sensitive":{"max_age":60}},{"byTotalSize":[1024]}]}})",
         [](Settings& s) {
             // The list replaces the old one in the order given. The second rule arrives as
             // [1024], the positional form of its single member.
             s.retention_policy.rules = {R{R::Sensitive{SettingsDuration::from_secs(60)}}, R{R::ByTotalSize{1024}}};
         }},
        {"shortcuts", R"({"keyboardShortcuts":{"shortcuts":{"copy":null,"undo":null,"cut":"Ctrl+X"}}})",
         [](Settings& s) {
             // For shortcuts null means removal, unlike null in the general section, which keeps
             // the value. Removing the absent undo is accepted and changes nothing.
             s.keyboard_shortcuts.erase("copy");
             s.keyboard_shortcuts.emplace("cut", td_core::ShortcutKey{std::string("Ctrl+X")});
         }},
        {"passphrase only", R"({"security":{"passphrase":"p-secret"}})", [](Settings&) {}},
        {"encryption flag", R"({"security":{"encryptionEnabled":true}})", [](Settings& s) { s.security.encryption_enabled = true; }},
        {"exact timeout", R"({"pairing":{"stepTimeout":45,"maxRetries":0}})",
         [](Settings& s) {
             s.pairing.step_timeout = SettingsDuration::from_secs(45);
             // Zero must be stored as a value and not be taken for an absent member.
             s.pairing.max_retries = 0;
         }},
        {"file sync", R"({"fileSync":{"maxFileSize":18446744073709551615,"fileRetentionHours":4294967295}})",
         [](Settings& s) {
             s.file_sync.max_file_size = 18446744073709551615ull;
             s.file_sync.file_retention_hours = 4294967295u;
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Changes the running model before the request, so each step is checked on top of all
        // earlier ones.
        step.change(expected);
        auto answer = api.put(step.body);
        ASSERT_EQ(answer.result_int(), 200u) << answer.body();
        EXPECT_EQ(api.stored(), expected);
        EXPECT_EQ(Json::parse(answer.body())["data"], dto_json_of(expected));
    }
    // The stored name as given; "/device/me" trims it.
    EXPECT_EQ(api.device_name(), "Desk 2");
    // Several sections were patched since the timeout was set, so this also shows that it survived
    // them; 45 seconds come back as the plain integer 45.
    EXPECT_EQ(Json::parse(api.client().send("GET", "/settings").body())["data"]["pairing"]["stepTimeout"], 45);
    // The passphrase was accepted with status 200 and left the settings unchanged; its text must
    // turn up neither in the file nor in the log.
    EXPECT_EQ(td_test::read_file(api.file).find("p-secret"), std::string::npos);
    // Covers the entries logged since the setup was cleared, as only spans have been taken in
    // between. Both the message and each field value are searched.
    for (const auto& e : log->take()) {
        EXPECT_EQ(e.message.find("p-secret"), std::string::npos);
        for (const auto& [n, v] : e.fields) EXPECT_EQ(v.find("p-secret"), std::string::npos) << n;
    }
}

// Breaks loading first and saving second, and checks for each the answer, the single log entry and
// the state of the file.
TEST(SettingsRoute, LoadAndSaveFailures) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    Api api;
    Settings before = Settings::defaults();
    before.general.device_name = "Laptop";
    ASSERT_TRUE(api.repo->save_now(before).has_value());

    // Drains the capture, so each call returns only what was logged since the previous one.
    // Calling it twice for one request would give an empty second list.
    auto errors = [&] {
        std::vector<std::string> out;
        for (const auto& e : log->take())
            if (e.level >= tdlib::log::Level::Warn && e.target.starts_with("td_"))
                out.push_back(e.message + " | " + e.target + " | " + e.field("error"));
        return out;
    };
    // A document that cannot be read: both routes fail, the device falls back to its default name.
    std::ofstream(api.file, std::ios::trunc) << "{ not json";
    log->take();
    // An empty patch fails as well, because an update loads the document before it merges and
    // saves. That is also why the unreadable file is still there afterwards instead of being
    // overwritten with defaults.
    for (const auto& [method, body] : {std::pair<std::string, std::string>{"GET", ""}, {"PUT", "{}"}}) {
        SCOPED_TRACE(method);
        auto r = api.client().send(method, "/settings", body, {{"Content-Type", "application/json"}});
        ASSERT_EQ(r.result_int(), 500u);
        auto j = Json::parse(r.body());
        EXPECT_EQ(j["code"], "internal_error");
        const std::string message = j["message"];
        EXPECT_TRUE(message.starts_with("failed to load settings: ")) << message;
        // Exactly one entry, whose error field carries the same text as the answer's message.
        EXPECT_EQ(errors(), (std::vector<std::string>{"settings facade failed | td_webserver::api::settings | " + message}));
    }
    EXPECT_EQ(td_test::read_file(api.file), "{ not json");
    auto me = api.client().send("GET", "/device/me");
    ASSERT_EQ(me.result_int(), 200u);
    EXPECT_EQ(Json::parse(me.body())["data"]["deviceName"], "Tandrel Device");
    // The device route still answers 200, so this warning is the only sign of the failed load.
    auto warned = errors();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with(
        "device facade: settings load failed; using fallback device name | td_application::facade::device | "))
        << warned[0];

    // A save that cannot write its temporary file leaves the earlier document.
    ASSERT_TRUE(api.repo->save_now(before).has_value());
    // A directory under the temporary file's name makes opening that file for writing fail. Unlike
    // removed permissions, this works for a privileged user too.
    fs::create_directory(api.file.string() + ".tmp");
    auto r = api.put(R"({"general":{"deviceName":"Other"}})");
    ASSERT_EQ(r.result_int(), 500u);
    EXPECT_TRUE(Json::parse(r.body())["message"].get<std::string>().starts_with("failed to save settings: ")) << r.body();
    EXPECT_EQ(errors().size(), 1u);
    auto got = api.client().send("GET", "/settings");
    ASSERT_EQ(got.result_int(), 200u);
    // The rejected name "Other" must not show: a later read still gives the settings from before
    // the failed save.
    EXPECT_EQ(Json::parse(got.body())["data"], dto_json_of(before));
}

// Trimming happens only in the device answer. Each name is saved directly, then read through both
// routes to show the two views side by side.
TEST(DeviceRoute, AnswersTheTrimmedNameOrTheDefault) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    Api api;
    // Trimming covers Unicode spaces as well: an em space in front and an ideographic and a
    // no-break space behind leave "Desk". Blank, empty and absent names all give the default.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"  Laptop  ", "Laptop"},
        {"Work PC", "Work PC"},
        {"\u2003Desk\u3000\u00a0", "Desk"},
        {"   ", "Tandrel Device"},
        {"", "Tandrel Device"},
        {std::nullopt, "Tandrel Device"},
    };
    for (const auto& [stored, answered] : cases) {
        SCOPED_TRACE(stored.value_or("(none)"));
        Settings s;
        s.general.device_name = stored;
        ASSERT_TRUE(api.repo->save_now(s).has_value());
        // Drops the spans of the previous round, whose settings request would otherwise come first
        // in the list read below.
        log->take_spans();
        auto r = api.client().send("GET", "/device/me");
        ASSERT_EQ(r.result_int(), 200u);
        auto j = Json::parse(r.body());
        // The time stamp varies, so the text is cut just before it. Comparing the rest as text
        // fixes the member order and rules out extra members ahead of the stamp.
        EXPECT_EQ(r.body().substr(0, r.body().find(R"(,"ts":)")),
                  R"({"data":{"peerId":"dev-7","deviceName":)" + Json(answered).dump() + "}");
        EXPECT_TRUE(j["ts"].is_number_integer());
        // The settings keep the name as stored.
        EXPECT_EQ(Json::parse(api.client().send("GET", "/settings").body())["data"]["general"]["deviceName"],
                  stored ? Json(api.stored().general.device_name.value()) : Json(nullptr));
        auto spans = log->take_spans();
        ASSERT_FALSE(spans.empty());
        EXPECT_EQ(spans.front().name, "local_device_info");
        EXPECT_EQ(spans.front().target, "td_application::facade::device");
        // The span has no fields, so the device name and peer id do not reach the trace through
        // it.
        EXPECT_TRUE(spans.front().fields.empty());
    }
}

// Waits for `n` to be notified, giving up after a while; the answer does not decide the test.
bool notified_soon(tdlib::async::Runtime& rt, tdlib::async::Notify& n) {
    tdlib::async::CancellationToken give_up;
    // The thread is joined when the function returns, so a call takes at least the 300
    // milliseconds even if the notification comes at once. The token is captured by copy, and
    // cancelling that copy ends the wait below.
    std::jthread timer([give_up] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        give_up.cancel();
    });
    return rt.block_on(n.notified(give_up));
}

// Calls the facade without HTTP so that it can hold one update exactly between load and save. If
// both updates worked from the defaults, whichever saved last would write back the other's old
// value, and either the dark theme or the 9 retries would be gone.
TEST(SettingsFacade, OverlappingUpdatesBothSurvive) {
    Api api;
    ASSERT_TRUE(api.repo->save_now(Settings::defaults()).has_value());
    auto& rt = api.served.rt;
    facade::settings::facade::SettingsUpdate theme;
    // The section itself is optional, so it has to exist before a member in it can be set; members
    // left unset ask for no change.
    theme.general = facade::settings::facade::GeneralSettingsUpdate{};
    theme.general->theme = td_core::Theme::Dark;
    facade::settings::facade::SettingsUpdate retries;
    retries.pairing = facade::settings::facade::PairingSettingsUpdate{};
    retries.pairing->max_retries = 9;

    // The first update stops between its load and its save; the second runs meanwhile.
    api.port->armed = true;
    auto first = rt.spawn(api.settings->update(theme));
    rt.block_on(api.port->paused.notified());
    // Uses up the signal the first load gave on entry. Left in place, it would end the wait for
    // the second load at once.
    rt.block_on(api.port->loading.notified());  // the first load's own mark
    auto second = rt.spawn(api.settings->update(retries));
    (void)notified_soon(rt, api.port->loading);  // the second load, unless it waits for the first save
    // Must come after a bounded wait: where the second update waits for the first to finish, its
    // load cannot start until this release, and waiting for it without a limit would hang.
    api.port->release.notify_one();
    // Two results are nested here: value() unwraps that of the joined task, and has_value() checks
    // that of the update itself.
    ASSERT_TRUE(rt.block_on(first.join()).value().has_value());
    ASSERT_TRUE(rt.block_on(second.join()).value().has_value());
    const Settings s = api.stored();
    EXPECT_EQ(s.general.theme, td_core::Theme::Dark);
    EXPECT_EQ(s.pairing.max_retries, 9);
}

// Fifty clients each add a different key at once through the full route. An update that saved over
// another's result would answer 200 and still leave fewer than 50 shortcuts, so both counts are
// checked.
TEST(SettingsRoute, ConcurrentPutsEachAddAShortcut) {
    Api api;
    ASSERT_TRUE(api.repo->save_now(Settings::defaults()).has_value());
    std::vector<std::jthread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([&, i] {
            auto r = api.put(fmt::format(R"({{"keyboardShortcuts":{{"shortcuts":{{"s{}":"Ctrl+{}"}}}}}})", i, i));
            if (r.result_int() == 200) ++ok;
        });
    // Destroying the threads joins them, so all requests are finished before the counter and the
    // file are read.
    clients.clear();
    EXPECT_EQ(ok.load(), 50);
    EXPECT_EQ(api.stored().keyboard_shortcuts.size(), 50u);
}

}  // namespace

}  // namespace api_settings_test
