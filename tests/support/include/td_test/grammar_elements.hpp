#pragma once
// The elements of an HTTP/1.1 request's grammar, each sent as a head and then a filler repeated
// without end: what a server must bound by bytes where it reads them. Shared by the tests of the
// read layer and of the programs built on it.
#include <set>
#include <string>
#include <vector>

namespace td_test {

struct GrammarElement {
    const char* name;
    std::string head;
    std::string filler;
    std::set<unsigned> refusals;  // the answers that refuse it
    // Part of the body: a server that refuses the request before reading its body never sees it.
    bool in_body = false;
    // A proven client's body has no bound on its framing, only on its data and its progress.
    bool strangers_only = false;
};

// Against a server answering GET `get_target` and reading the body of POST `post_target` (sent
// with the header lines `post_fields`, each ending in CRLF).
inline std::vector<GrammarElement> grammar_elements(const std::string& get_target, const std::string& post_target,
                                                    const std::string& post_fields = {}) {
    const std::string get = "GET " + get_target + " HTTP/1.1\r\nHost: a\r\n";
    const std::string chunked =
        "POST " + post_target + " HTTP/1.1\r\nHost: a\r\n" + post_fields + "Transfer-Encoding: chunked\r\n\r\n";
    return {
        {"request line", "GET /", "a", {414}},
        {"field name", get, "n", {431}},
        {"empty fields", get, "a:\r\n", {431}},
        {"field value", get + "X-Value: ", "v", {431}},
        {"obs-fold", get + "X-Folded: a\r\n", " b\r\n", {400, 431}},
        {"WebSocket header",
         "GET " + get_target +
             " HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: ",
         "A",
         {431}},
        {"chunk size", chunked, "0", {400, 413}, true},
        {"chunk extension", chunked + "1;", "e", {400, 413}, true},
        {"trailer", chunked + "0\r\n", "a:\r\n", {400, 413}, true},
        // Each chunk line within the limit, a byte of data each.
        {"chunk extensions, chunk after chunk", chunked, "1;" + std::string(4000, 'e') + "\r\nx\r\n", {413}, true, true},
    };
}

}  // namespace td_test
