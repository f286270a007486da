// Lists copied as "text/uri-list" that name no local file (links without a scheme, plain paths,
// files of another host): each is an entry of its own on both devices, found by a word of it and
// restored as the same list; a list mixing local files and links keeps its links on both.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tdlib/url/url.hpp"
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

// Waits until the clipboard of `d` holds a list naming a file of its own file cache: the copy of
// a file it received. `list` is what it last held.
bool names_its_copy(DeviceUnderTest& d, std::string& list) {
    return td_e2e::poll_until(
        [&] {
            list = td_test::xclip_paste(d.display(), "text/uri-list");
            return list.find(d.file_cache().string()) != std::string::npos;
        },
        60s, 100ms);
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
    ASSERT_TRUE(names_its_copy(t.b, on_b)) << on_b;
    EXPECT_NE(on_b.find(link), std::string::npos) << on_b;
    EXPECT_EQ(found_by(t.b, "marigold").empty(), false);

    // A list whose only line is not UTF-8 names nothing either: its bytes are the copy, written on
    // B and restored on A as they are.
    const std::string not_utf8 = "https://example.com/caf\xe9-1\r\n";
    ASSERT_EQ(t.a.copy(not_utf8, "text/uri-list"), 32);
    EXPECT_TRUE(t.b.clipboard_becomes(not_utf8, "text/uri-list", 10s)) << td_test::xclip_paste(t.b.display(), "text/uri-list");
    const auto newest = t.a.api().get_data("/clipboard/entries?limit=1");
    ASSERT_TRUE(newest.is_array() && !newest.empty());
    ASSERT_GT(t.a.copy("something else on A"), 0);
    auto restored = t.a.api().call("POST", "/clipboard/restore/" + newest[0].value("id", ""));
    ASSERT_EQ(restored.result_int(), 200u) << restored.body();
    EXPECT_TRUE(t.a.clipboard_becomes(not_utf8, "text/uri-list", 10s)) << td_test::xclip_paste(t.a.display(), "text/uri-list");
}

// Lists that mix local files with lines naming no local file (plain paths, other hosts' file URLs,
// links without a scheme, comments, one line that is not UTF-8), copied on A: each is an entry on
// both devices, found by a word of it, its files arrive on B, and each device restores it as it
// was read there. Lists that name nothing get their identity from their own bytes.
TEST(TwoDevicesUriLists, ListsMixingLocalFilesWithOtherLinesAreKeptFoundSentAndRestoredOnBothDevices) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    struct Case {
        const char* word;
        std::vector<std::string> others;  // the lines after the file, as copied
        std::vector<std::string> kept;    // of those, what the list keeps
    };
    const std::string not_utf8 = "https://example.org/caf\xe9";
    const Case cases[] = {
        {"anemone", {"/srv/share/anemone.txt"}, {"/srv/share/anemone.txt"}},
        {"begonia", {not_utf8}, {}},
        {"camellia", {"file://fileserver/share/camellia.txt", "/srv/share/readme.md"},
         {"file://fileserver/share/camellia.txt", "/srv/share/readme.md"}},
        {"daphne", {"www.example.org/daphne", "# a comment on daphne", "", "/srv/share/x.txt"},
         {"www.example.org/daphne", "/srv/share/x.txt"}},
        {"eryngium", {"https://links.example.net/eryngium", not_utf8, "/srv/eryngium"},
         {"https://links.example.net/eryngium", "/srv/eryngium"}},
    };
    long count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const auto file = t.a.home() / (std::string("file of ") + c.word + ".txt");
        const std::string content = std::string("the file of ") + c.word;
        std::ofstream(file) << content;
        std::string list = "file://" + file.string() + "\r\n";
        for (const auto& l : c.others) list += l + "\r\n";
        ASSERT_EQ(t.a.copy(list, "text/uri-list"), ++count);
        ASSERT_TRUE(td_e2e::poll_until([&] { return t.b.entry_count() == count; }, 60s)) << "B holds " << t.b.entry_count();

        // As A reads it: the file as its URL, then the other lines it keeps, in order.
        auto url = tdlib::url::path_to_file_url(file.string());
        ASSERT_TRUE(url);
        std::string on_a = *url;
        for (const auto& l : c.kept) on_a += "\r\n" + l;
        // As B has it: its own copy of the file, which arrived whole, and the same other lines.
        std::string on_b;
        ASSERT_TRUE(names_its_copy(t.b, on_b)) << on_b;
        const auto b_file = tdlib::url::file_url_to_path(on_b.substr(0, on_b.find("\r\n")));
        ASSERT_TRUE(b_file) << on_b;
        EXPECT_EQ(td_test::read_file(*b_file), content);
        for (const auto& l : c.kept) EXPECT_NE(on_b.find(l), std::string::npos) << l << " not in " << on_b;
        // The line that is not UTF-8 is gone (a directory name may hold "caf" by chance).
        EXPECT_EQ(on_b.find("example.org/caf"), std::string::npos) << on_b;

        for (auto* d : {&t.a, &t.b}) {
            const std::string id = found_by(*d, c.word);
            ASSERT_FALSE(id.empty()) << d->name();
            // Something else on the clipboard first, so that the restore shows; it reaches the
            // other device too.
            ASSERT_GT(d->copy(fmt::format("something else {} on {}", count, d->name())), 0);
            auto restored = d->api().call("POST", "/clipboard/restore/" + id);
            ASSERT_EQ(restored.result_int(), 200u) << d->name() << ": " << restored.body();
            const std::string& expected = d == &t.a ? on_a : on_b;
            EXPECT_TRUE(d->clipboard_becomes(expected, "text/uri-list", 10s))
                << d->name() << ": " << td_test::xclip_paste(d->display(), "text/uri-list");
        }
        count += 2;
        ASSERT_TRUE(td_e2e::poll_until([&] { return t.a.entry_count() == count && t.b.entry_count() == count; }, 60s))
            << "A holds " << t.a.entry_count() << ", B " << t.b.entry_count();
    }

    // Lists that name nothing: two different ones are two entries.
    ASSERT_EQ(t.a.copy("# only a comment\r\n", "text/uri-list"), ++count);
    ASSERT_EQ(t.a.copy("# another comment\r\n", "text/uri-list"), ++count);
    EXPECT_TRUE(td_e2e::poll_until([&] { return t.b.entry_count() == count; }, 60s)) << "B holds " << t.b.entry_count();
}

}  // namespace two_devices_uri_lists_test
