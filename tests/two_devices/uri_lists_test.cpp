// Lists copied as "text/uri-list" that name no local file (links without a scheme, plain paths,
// files of another host): each is an entry of its own on both devices, found by a word of it and
// restored as the same list; a list mixing local files and links keeps its links on both.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "two_daemons.hpp"

namespace two_devices_uri_lists_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::DeviceUnderTest;
using td_e2e::TwoDevices;

// The one entry a search for `word` finds on `d`, or empty (and the test failed).
std::string found_by(DeviceUnderTest& d, const std::string& word) {
    nlohmann::json found;
    // Indexed as the entry came in, shortly after it was stored.
    td_e2e::poll_until([&] { return (found = d.api().get_data("/search/query?query=" + word)).size() >= 1; }, 30s, 100ms);
    EXPECT_EQ(found.size(), 1u) << d.name() << ": " << found.dump();
    return found.size() == 1 ? found[0].value("entryId", "") : std::string();
}

}  // namespace

TEST(TwoDevicesUriLists, ListsNamingNoLocalFileAreEntriesOfTheirOwnFoundAndRestoredOnBothDevices) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    const std::vector<std::string> words = {
        "apricot", "bramble", "cobalt",  "dahlia",  "ember",   "fjord",   "garnet",  "harbor",  "indigo",  "juniper",
        "kestrel", "lantern", "meadow",  "nutmeg",  "orchid",  "pebble",  "quartz",  "russet",  "saffron", "thistle",
        "umber",   "velvet",  "willow",  "xylem",   "yarrow",  "zephyr",  "alder",   "birch",   "cedar",   "damson",
    };
    struct Kind {
        const char* name;
        std::string (*list)(const std::string& word);
    };
    const Kind kinds[] = {
        {"links without a scheme",
         [](const std::string& w) { return "www.example.org/" + w + "\r\nwww.example.org/" + w + "/more\r\n"; }},
        {"plain paths", [](const std::string& w) { return "/srv/share/" + w + ".txt\r\n/srv/share/readme.md\r\n"; }},
        {"file URLs of another host", [](const std::string& w) { return "file://fileserver/share/" + w + ".txt\r\n"; }},
    };
    struct Copied {
        std::string word, list;
    };
    std::vector<Copied> copied;
    std::size_t next_word = 0;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        for (int i = 0; i < 10; ++i) {
            const std::string& word = words[next_word++];
            copied.push_back({word, kind.list(word)});
            // One after another, as a user copies them: each stored before the next.
            ASSERT_EQ(t.a.copy(copied.back().list, "text/uri-list"), static_cast<long>(copied.size())) << word;
            ASSERT_TRUE(td_e2e::poll_until([&] { return t.b.entry_count() == static_cast<long>(copied.size()); }, 60s))
                << word << ": B holds " << t.b.entry_count();
        }
    }
    EXPECT_EQ(t.a.entry_count(), 30);
    EXPECT_EQ(t.b.entry_count(), 30);

    for (auto* d : {&t.a, &t.b}) {
        for (const auto& c : copied) {
            SCOPED_TRACE(d->name() + " " + c.word);
            const std::string id = found_by(*d, c.word);
            ASSERT_FALSE(id.empty());
            auto restored = d->api().call("POST", "/clipboard/restore/" + id);
            ASSERT_EQ(restored.result_int(), 200u) << restored.body();
            EXPECT_TRUE(d->clipboard_becomes(c.list, "text/uri-list", 10s))
                << td_test::xclip_paste(d->display(), "text/uri-list");
        }
    }
    // Restores are no new copies.
    EXPECT_EQ(t.a.entry_count(), 30);
    EXPECT_EQ(t.b.entry_count(), 30);

    // A list of a local file and a link: B names its own copy of the file, and the link too.
    const auto file = t.a.home() / "mixed.txt";
    std::ofstream(file) << "a file beside a link";
    const std::string link = "https://links.example.net/marigold";
    ASSERT_EQ(t.a.copy("file://" + file.string() + "\r\n" + link + "\r\n", "text/uri-list"), 31);
    EXPECT_EQ(found_by(t.a, "marigold").empty(), false);
    std::string on_b;
    ASSERT_TRUE(td_e2e::poll_until(
        [&] {
            on_b = td_test::xclip_paste(t.b.display(), "text/uri-list");
            return on_b.find(t.b.file_cache().string()) != std::string::npos;
        },
        60s, 100ms))
        << on_b;
    EXPECT_NE(on_b.find(link), std::string::npos) << on_b;
    EXPECT_EQ(found_by(t.b, "marigold").empty(), false);
}

}  // namespace two_devices_uri_lists_test
