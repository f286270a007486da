// The client message read in one pass over its text: the action and the topic names are compared
// as they are decoded, every other value is checked and skipped. A message costs its text and a
// few short strings, whatever it holds; it accepts exactly what the record reader accepts.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "td_webserver/api/ws.hpp"
#include "tdlib/json/scan.hpp"
#include "tdlib/json/value.hpp"

namespace td_webserver::api::ws {
namespace {

// A topic longer than this can match nothing in WS_TOPICS, so topics() keeps no more than this
// many bytes of a name. It follows the table by itself when a longer topic is added.
constexpr std::size_t kLongestTopic = std::ranges::max(WS_TOPICS, {}, &std::string_view::size).size();

// Holds one cursor over one text and is good for a single run(), which moves the error out. The
// parsing methods return false only after fail() has stored a message, so callers just pass the
// false upwards.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    std::expected<WsClientMessage, std::string> run() {
        WsClientMessage out;
        blanks();
        if (eof()) return failed("EOF while parsing a value");
        bool ok = false;
        // The first byte picks the form. Any other value is still read to its end first, so `tru`
        // reports its own syntax error and only a well-formed `true` gets "expected a
        // WsSubscribeRequest".
        if (s_[i_] == '{') ok = object(out);
        else if (s_[i_] == '[') ok = array_form(out);
        else ok = skip_value(0) && fail("expected a WsSubscribeRequest");
        if (!ok) return std::unexpected(std::move(error_));
        blanks();
        if (!eof()) return failed("trailing characters");
        return out;
    }

private:
    // Only a view: the caller's text has to outlive the Reader.
    std::string_view s_;
    std::size_t i_ = 0;
    std::string error_;

    bool eof() const { return i_ >= s_.size(); }
    bool fail(std::string message) {
        // The first failure wins, with the offset it was met at. A later fail() on the way out
        // leaves it alone.
        if (error_.empty()) error_ = std::move(message) + " at byte " + std::to_string(i_);
        return false;
    }
    std::unexpected<std::string> failed(std::string message) {
        fail(std::move(message));
        return std::unexpected(std::move(error_));
    }
    void blanks() {
        while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // After blanks, whether the next byte is `c` (taken when it is).
    bool next_is(char c) {
        blanks();
        if (eof() || s_[i_] != c) return false;
        ++i_;
        return true;
    }

    // {"action": ..., "topics": [...], others skipped}
    bool object(WsClientMessage& out) {
        // Entered with the cursor on `{`. Keys may come in any order, and a trailing comma fails
        // because a comma must be followed by another quoted key.
        ++i_;
        bool have_action = false;
        bool have_topics = false;
        if (!next_is('}')) {
            do {
                blanks();
                if (eof() || s_[i_] != '"') return fail("key must be a string");
                std::string key;
                bool long_key = false;
                // Six is the length of both "action" and "topics", so no longer key needs to be
                // kept.
                if (!string(&key, 6, &long_key)) return false;
                if (!next_is(':')) return fail("expected `:`");
                blanks();
                // The flag must be tested along with the text: string() drops a piece that does
                // not fit but may still append a shorter one after it, so the kept bytes of a long
                // key could happen to spell a known one.
                if (!long_key && key == "action") {
                    // The flags are needed because `out` does not show whether a field was read. A
                    // repeat is refused before its value is looked at, even if both values agree.
                    if (have_action) return fail("duplicate field `action`");
                    have_action = true;
                    if (!action(out)) return false;
                } else if (!long_key && key == "topics") {
                    if (have_topics) return fail("duplicate field `topics`");
                    have_topics = true;
                    if (!topics(out)) return false;
                } else if (!skip_value(1)) {
                    return false;
                }
            } while (next_is(','));
            if (!next_is('}')) return fail("expected `,` or `}`");
        }
        // Checked only once the object has closed, so a syntax error inside it is reported first.
        // `{}` ends here with the missing action.
        if (!have_action) return fail("missing field `action`");
        if (!have_topics) return fail("missing field `topics`");
        return true;
    }

    // ["<action>", [...]]: both positions required, nothing after them.
    bool array_form(WsClientMessage& out) {
        // `["subscribe",[]]` passes. `[]` fails inside action(), where the `]` is tried as a value
        // and gives "expected value".
        ++i_;
        blanks();
        if (!action(out)) return false;
        if (!next_is(',')) return fail("expected the topics");
        blanks();
        if (!topics(out)) return false;
        if (!next_is(']')) return fail("invalid length, expected 2 elements");
        return true;
    }

    bool action(WsClientMessage& out) {
        // A value of the wrong type is read through before the type error is raised, so a syntax
        // error in it takes precedence. The depth of 1 stands for the message's own container.
        if (eof() || s_[i_] != '"') return skip_value(1) && fail("action: expected a string");
        std::string text;
        bool too_long = false;
        if (!string(&text, 9, &too_long)) return false;
        // Nine is the length of "subscribe". Any other string is accepted and simply gives false,
        // so an unknown action is no error here.
        out.subscribe = !too_long && text == "subscribe";
        return true;
    }

    bool topics(WsClientMessage& out) {
        if (eof() || s_[i_] != '[') return skip_value(1) && fail("topics: expected a sequence");
        ++i_;
        // An empty list is valid and leaves `requested` as it was.
        if (next_is(']')) return true;
        do {
            blanks();
            // Depth 2 counts the message and this array. In `["x",]` the `]` after the comma
            // arrives here and is refused as a value.
            if (eof() || s_[i_] != '"') return skip_value(2) && fail("topics: expected a string");
            std::string name;
            bool too_long = false;
            if (!string(&name, kLongestTopic, &too_long)) return false;
            // Counts every string given, before the filters below, while `topics` takes known
            // names once each. Two copies of one unknown name give requested 2 and no topics.
            ++out.requested;
            // In a do-while, `continue` goes to the condition, so the comma after a skipped name
            // is still consumed.
            if (too_long) continue;
            if (std::find(WS_TOPICS.begin(), WS_TOPICS.end(), name) == WS_TOPICS.end()) continue;
            if (std::find(out.topics.begin(), out.topics.end(), name) != out.topics.end()) continue;
            out.topics.push_back(std::move(name));
        } while (next_is(','));
        if (!next_is(']')) return fail("expected `,` or `]`");
        return true;
    }

    // One JSON value at nesting `depth`, checked and dropped; nested containers are tracked
    // without recursion.
    bool skip_value(std::size_t depth) {
        // One flag per open container, true for an object; the innermost is at open - 1. The depth
        // check below runs before each write and keeps `open` under max_depth, so the index stays
        // inside the array.
        std::array<bool, tdlib::json::max_depth> is_object{};
        std::size_t open = 0;
        for (;;) {
            // A value.
            blanks();
            if (eof()) return fail("EOF while parsing a value");
            const char c = s_[i_];
            if (c == '[' || c == '{') {
                // `depth` is what the caller has already opened, so the limit covers the whole
                // message: from depth 1, max_depth - 1 further levels fit.
                if (depth + open + 1 > tdlib::json::max_depth) return fail("recursion limit exceeded");
                ++i_;
                is_object[open++] = c == '{';
                // An empty container closes at once and then counts as a finished value. Otherwise
                // an object needs its first key before the loop comes round for the value.
                if (next_is(c == '{' ? '}' : ']')) {
                    --open;
                } else if (c == '{') {
                    if (!member_key()) return false;
                    continue;
                } else {
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // What follows it: a comma and the next value, or the end of containers.
            for (;;) {
                // The outermost value is complete. Whatever comes after it, such as a comma, is
                // left for the caller to judge.
                if (open == 0) return true;
                if (next_is(',')) {
                    // In an object the next key and colon are taken here, so the outer loop always
                    // starts at a value. For `[1,]` it starts at `]`, which number() refuses.
                    if (is_object[open - 1] && !member_key()) return false;
                    break;
                }
                if (next_is(is_object[open - 1] ? '}' : ']')) {
                    --open;
                    continue;
                }
                return fail(is_object[open - 1] ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
    }

    bool member_key() {
        blanks();
        if (eof() || s_[i_] != '"') return fail("key must be a string");
        // With no `out` the bytes are dropped before `keep` or `too_long` is used, which is why a
        // null flag is allowed, yet the string is still checked in full.
        if (!string(nullptr, 0, nullptr)) return false;
        if (!next_is(':')) return fail("expected `:`");
        return true;
    }

    bool scalar() {
        switch (s_[i_]) {
        case '"': return string(nullptr, 0, nullptr);
        case 'n': return literal("null");
        case 't': return literal("true");
        case 'f': return literal("false");
        default: return number();
        }
    }

    bool literal(std::string_view word) {
        // Near the end substr() gives a shorter view, which cannot equal the word. In `nullx` the
        // word matches and the `x` is refused by whoever reads next.
        if (s_.substr(i_, word.size()) != word) return fail("expected ident");
        i_ += word.size();
        return true;
    }

    // The token's form is checked here; its range by the value reader, on the token alone.
    bool number() {
        const std::size_t start = i_;
        auto digit = [&] { return !eof() && s_[i_] >= '0' && s_[i_] <= '9'; };
        if (s_[i_] == '-') ++i_;
        // Every byte that begins no other value lands here: without a minus it is "expected
        // value", while `-x` is "invalid number".
        if (!digit()) return fail(start == i_ ? "expected value" : "invalid number");
        if (s_[i_] == '0') {
            ++i_;
            // `0` and `0.5` pass, `01` does not.
            if (digit()) return fail("invalid number");
        }
        while (digit()) ++i_;
        if (!eof() && s_[i_] == '.') {
            ++i_;
            if (!digit()) return fail("invalid number");
            while (digit()) ++i_;
        }
        if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digit()) return fail("invalid number");
            while (digit()) ++i_;
        }
        if (auto v = tdlib::json::parse(s_.substr(start, i_ - start)); !v) return fail(v.error().message);
        return true;
    }

    // A string from its opening quote, by the JSON reader's grammar; its decoded bytes go to
    // `out` while they fit `keep`, and `too_long` is set past that.
    bool string(std::string* out, std::size_t keep, bool* too_long) {
        // `too_long` is dereferenced whenever a piece overflows, so a caller that passes `out`
        // must pass the flag as well.
        auto put = [&](std::string_view bytes) {
            if (!out) return;
            if (out->size() + bytes.size() > keep) *too_long = true;
            else out->append(bytes);
        };
        auto end = tdlib::json::scan_string(s_, i_, put);
        if (!end) {
            // The cursor moves to the scanner's error position first, because fail() writes the
            // current offset into the message.
            i_ = end.error().at;
            return fail(std::move(end.error().message));
        }
        i_ = *end;
        return true;
    }
};

}  // namespace

std::expected<WsClientMessage, std::string> read_client_message(std::string_view text) { return Reader(text).run(); }

}  // namespace td_webserver::api::ws
