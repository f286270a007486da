/*
 * Checks that two ways of reading a WebSocket client message agree. Each text goes through both
 * `read_client_message` and the generic JSON reader for `WsSubscribeRequest`, and both must accept
 * or refuse it as the table says. For accepted texts the action, the topic count and the
 * normalised topics are compared too, with the generic result as the reference. A change to the
 * accepted grammar therefore has to be made in both readers and in the table.
 */
#include <gtest/gtest.h>

#include <string>

#include "td_webserver/api/ws.hpp"

namespace api_ws_message_test {

namespace {

using namespace td_webserver::api::ws;

// Arrays inside one another: nested(2) is `[[]]`.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The one-pass reader takes and refuses what the record reader does and keeps the same topics.
TEST(WsClientMessageReader, AgreesWithTheRecordReader) {
    // The enclosing object is a level of its own, so nested(127) makes 128 levels and passes,
    // while nested(128) makes 129 and is refused. A repeated unknown key is accepted, a repeated
    // `action` or `topics` is not.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"action":"subscribe","topics":["status","status","bogus","Status","pairing/verification"]})", true},
        {R"( ["subscribe" , ["peers","search"]] )", true},
        {R"({"topics":[],"action":"unsubscribe"})", true},
        {R"({"\u0061ction":"sub\u0073cribe","topics":["st\u0061tus","\ud83d\ude00"]})", true},
        {R"({"action":"subscribe","topics":[],"x":{"a":[1,-0.5e3,true,null,{}]},"x":[]})", true},
        {R"({"action":"subscribe","topics":[],"tiny":1e-400})", true},
        {R"({"action":"subscribe","topics":[],"x":)" + nested(127) + "}", true},
        {R"({"action":"subscribe","topics":[],"x":)" + nested(128) + "}", false},
        {R"({"action":"subscribe","topics":[],"big":1e400})", false},
        {R"({"action":"subscribe","topics":[],"n":01})", false},
        {R"({"action":"subscribe","action":"subscribe","topics":[]})", false},
        {R"({"action":"subscribe","topics":[],"topics":[]})", false},
        {R"({"action":"subscribe"})", false},
        {R"({"topics":["status"]})", false},
        {R"({"action":null,"topics":[]})", false},
        {R"({"action":"subscribe","topics":["status",1]})", false},
        {R"({"action":"subscribe","topics":"status"})", false},
        {R"({"action":"subscribe","topics":["status",]})", false},
        {R"({"action":"subscribe","topics":[],})", false},
        {R"({"action":"subscribe","topics":[]} x)", false},
        {R"({"action":"subscribe","topics":["\ud800"]})", false},
        {"{\"action\":\"subscribe\",\"topics\":[\"\xff\"]}", false},
        {"{\"action\":\"subscribe\",\"topics\":[\"a\x01\"]}", false},
        {R"(["subscribe"])", false},
        {R"(["subscribe",[],1])", false},
        {R"([])", false},
        {R"("subscribe")", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text.substr(0, 120));
        const auto fast = read_client_message(k.text);
        const auto full = tdlib::json::read<WsSubscribeRequest>(k.text);
        ASSERT_EQ(full.has_value(), k.ok) << (full ? "" : full.error().to_string());
        ASSERT_EQ(fast.has_value(), k.ok) << (fast ? "" : fast.error());
        if (!k.ok) continue;
        EXPECT_EQ(fast->subscribe, full->action == "subscribe");
        // Counted before normalising: the first row requests 5, its repeated "status" included.
        EXPECT_EQ(fast->requested, full->topics.size());
        EXPECT_EQ(fast->topics, normalize_topics(full->topics));
    }
}

}  // namespace

}  // namespace api_ws_message_test
