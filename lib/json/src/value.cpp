/*
 * Parses JSON text into an owning tree of values in which each value remembers where it began, and
 * words and locates the errors met on the way. The parser descends recursively, one method per
 * construct, and moves its byte index and its line and column together. Finished children wait on
 * two stacks shared by all nesting levels until their container closes and takes its own. String
 * scanning stands apart from the parser and hands unescaped pieces to a sink, so the parser
 * catches up its position afterwards. Errors travel back as return values, and outer callers can
 * prepend path steps to them.
 */
#include "tdlib/json/value.hpp"
#include "tdlib/json/scan.hpp"

#include <charconv>
#include <cstring>
#include <fmt/format.h>

#include "tdlib/text/utf8.hpp"
#include "tdlib/text/utf8_sequence.hpp"

namespace tdlib::json {

std::string Error::to_string() const {
    std::string out = path.empty() ? message : fmt::format("{}: {}", path, message);
    if (line != 0) out += fmt::format(" at line {} column {}", line, column);
    return out;
}

namespace {
// Joins an outer step ("name" or "[i]") to the path below it.
void prepend(std::string& path, std::string step) {
    // A dot goes in only before a name, not before an index. Built from the inside out, "[1]"
    // becomes "tag[1]" and then "inner.tag[1]"; "name" under element 1 becomes "[1].name".
    if (!path.empty() && path.front() != '[') step += '.';
    path.insert(0, step);
}
}  // namespace

// Steps must be added innermost first, as the error passes outward. The call works on an expiring
// error and moves it on, so the path grows without copying the message.
Error Error::in_member(std::string_view name) && {
    prepend(path, std::string(name));
    return std::move(*this);
}

Error Error::in_element(std::size_t index) && {
    prepend(path, fmt::format("[{}]", index));
    return std::move(*this);
}

namespace {

// Shared empty objects that let the accessors return a reference even when the value is of another
// kind.
const std::string kNoText;
const std::vector<Value> kNoElements;
const std::vector<Member> kNoMembers;

}  // namespace

// Copies deeply: strings, arrays and objects get their own heap body, so the two values never
// share one. The other kinds keep their payload in the same storage as u64_, so copying that
// member carries any number over.
Value::Value(const Value& other)
    : line_(other.line_), column_(other.column_), kind_(other.kind_), number_kind_(other.number_kind_),
      bool_(other.bool_) {
    switch (kind_) {
    case Kind::String: str_ = new std::string(*other.str_); break;
    case Kind::Array: array_ = new ArrayBody(*other.array_); break;
    case Kind::Object: object_ = new ObjectBody(*other.object_); break;
    default: u64_ = other.u64_; break;
    }
}

Value& Value::operator=(const Value& other) {
    // The copy is complete before the old content is touched, so a failed allocation leaves this
    // value as it was. The temporary then frees the old content, which also makes it possible to
    // assign a value from one of its own descendants.
    if (this != &other) Value(other).swap(*this);
    return *this;
}

Value::~Value() { release(); }

// Deleting a container destroys its children in turn, so the recursion is as deep as the tree.
// Resetting the kind to Null makes a second call harmless, since the pointer is then no longer
// looked at.
void Value::release() noexcept {
    switch (kind_) {
    case Kind::String: delete str_; break;
    case Kind::Array: delete array_; break;
    case Kind::Object: delete object_; break;
    default: break;
    }
    kind_ = Kind::Null;
    u64_ = 0;
}

void Value::swap(Value& other) noexcept {
    std::swap(line_, other.line_);
    std::swap(column_, other.column_);
    std::swap(kind_, other.kind_);
    std::swap(number_kind_, other.number_kind_);
    std::swap(bool_, other.bool_);
    // The payload may be a number or an owning pointer. Exchanging its raw bytes moves either
    // without asking which one is active, and ownership goes along with the kind swapped above.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &u64_, sizeof bits);
    std::memcpy(&u64_, &other.u64_, sizeof bits);
    std::memcpy(&other.u64_, &bits, sizeof bits);
}

// The position of the closing bracket or brace, which lets an error about something absent point
// to where the container ended. For `{}` starting at column 60 this is column 61. Other kinds give
// a default Position.
Position Value::end_position() const {
    if (kind_ == Kind::Array) return array_->end;
    if (kind_ == Kind::Object) return object_->end;
    return {};
}

// On another kind these return an empty object, not an error, so a caller that must tell an empty
// string from a number has to check the kind first.
const std::string& Value::as_string() const { return kind_ == Kind::String ? *str_ : kNoText; }
const std::vector<Value>& Value::elements() const { return kind_ == Kind::Array ? array_->elements : kNoElements; }
const std::vector<Member>& Value::members() const { return kind_ == Kind::Object ? object_->members : kNoMembers; }

// Scalars show their content and containers only their kind, which keeps messages short for large
// input. A number is worded by how it was stored: 1e2 is "floating point `100`", not an integer.
std::string Value::describe() const {
    switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return bool_ ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
        switch (number_kind_) {
        case NumberKind::Unsigned: return fmt::format("integer `{}`", u64_);
        case NumberKind::Negative: return fmt::format("integer `{}`", i64_);
        case NumberKind::Float: return fmt::format("floating point `{}`", f64_);
        }
        break;
    case Kind::String: return fmt::format("string \"{}\"", *str_);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    // Reached only if a kind or number kind holds something outside its enumerators.
    return "value";
}

// Reads one text once. The index changes only in bump(), which is what keeps pos_ in step with it;
// advancing i_ directly would put later error positions out of place.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // Accepts exactly one value with optional white space around it; whatever follows is an error
    // located at its first byte.
    Result<Value> run() {
        skip_ws();
        Value v;
        if (auto r = value(v, 0); !r) return std::unexpected(r.error());
        skip_ws();
        if (i_ != s_.size()) return fail("trailing characters");
        return v;
    }

private:
    using Status = std::expected<void, Error>;

    // A view, so the text must outlive the parser. The resulting tree does not depend on it,
    // because keys and strings are copied out.
    std::string_view s_;
    std::size_t i_ = 0;
    Position pos_{1, 1};
    // Children of the arrays and objects being read; each container takes exactly its own at
    // its close, so no vector is left with spare capacity.
    std::vector<Value> elements_;
    std::vector<Member> members_;

    // Values store 32-bit positions; a larger line or column is held at 4294967295 instead of
    // wrapping to a small, misleading one.
    static std::uint32_t narrow(std::size_t v) { return static_cast<std::uint32_t>(std::min<std::size_t>(v, UINT32_MAX)); }

    bool eof() const { return i_ >= s_.size(); }
    // Must not be called at the end of the text. The unsigned result keeps the bit test in bump()
    // well defined for bytes above 0x7F.
    unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

    // Columns count characters: UTF-8 continuation bytes (10xxxxxx) do not advance them, so the
    // two bytes of é move the column by one. A line feed starts the next line at column 1.
    void bump() {
        unsigned char c = peek();
        ++i_;
        if (c == '\n') {
            ++pos_.line;
            pos_.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++pos_.column;
        }
    }

    // Reports the first byte not yet consumed, so callers must check before they bump. fail_at()
    // serves errors found only after the whole token was read.
    std::unexpected<Error> fail(std::string msg) const { return std::unexpected(Error::at(std::move(msg), pos_)); }
    std::unexpected<Error> fail_at(std::string msg, Position p) const {
        return std::unexpected(Error::at(std::move(msg), p));
    }

    void skip_ws() {
        while (!eof()) {
            char c = s_[i_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            bump();
        }
    }

    // Stops at the first byte that differs. It does not look past the word: in `nullx` the x is
    // left for the caller, which refuses it as trailing characters or as a missing separator.
    Status literal(std::string_view word) {
        for (char c : word) {
            if (eof()) return fail("EOF while parsing a value");
            if (s_[i_] != c) return fail("expected ident");
            bump();
        }
        return {};
    }

    // Chooses by the first byte, which must not be white space. `out` has to be a fresh value,
    // because the payload pointer is overwritten without freeing anything.
    Status value(Value& out, std::size_t depth) {
        if (eof()) return fail("EOF while parsing a value");
        out.line_ = narrow(pos_.line);
        out.column_ = narrow(pos_.column);
        switch (s_[i_]) {
        case 'n':
            out.kind_ = Value::Kind::Null;
            return literal("null");
        case 't':
            out.kind_ = Value::Kind::Bool;
            out.bool_ = true;
            return literal("true");
        case 'f':
            out.kind_ = Value::Kind::Bool;
            out.bool_ = false;
            return literal("false");
        case '"':
            // The body is allocated before the kind is set. If new throws, the value is still Null
            // and its destructor frees nothing; from the next line on the value owns the body, so
            // a failed read below releases it. Arrays and objects do the same.
            out.str_ = new std::string;
            out.kind_ = Value::Kind::String;
            return string(*out.str_);
        case '[':
            // Containers nest up to max_depth levels and one more is refused. The test precedes
            // the recursion, so it bounds the call stack here and also the recursive destruction
            // of the tree.
            if (depth + 1 > max_depth) return fail("recursion limit exceeded");
            out.array_ = new Value::ArrayBody;
            out.kind_ = Value::Kind::Array;
            return array(*out.array_, depth + 1);
        case '{':
            if (depth + 1 > max_depth) return fail("recursion limit exceeded");
            out.object_ = new Value::ObjectBody;
            out.kind_ = Value::Kind::Object;
            return object(*out.object_, depth + 1);
        default:
            if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
                out.kind_ = Value::Kind::Number;
                return number(out);
            }
            return fail("expected value");
        }
    }

    // Moves everything from `base` upward into an exactly sized vector and cuts the stack back. In
    // [1,[2,3]] the inner array starts at base 1, takes 2 and 3 and leaves only 1 behind; the
    // inner array itself is then pushed, and the outer one takes both from base 0.
    template <class T>
    static void take(std::vector<T>& stack, std::size_t base, std::vector<T>& into) {
        into.reserve(stack.size() - base);
        for (std::size_t k = base; k < stack.size(); ++k) into.push_back(std::move(stack[k]));
        stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    }

    Status array(Value::ArrayBody& out, std::size_t depth) {
        bump();  // '['
        skip_ws();
        if (eof()) return fail("EOF while parsing a list");
        if (s_[i_] == ']') {
            // Recorded before the bump, so it names the bracket itself and not the byte after it.
            out.end = pos_;
            bump();
            return {};
        }
        const std::size_t base = elements_.size();
        for (;;) {
            // Read into a local and pushed afterwards: a nested array pushes onto the same vector,
            // which may reallocate and would invalidate a reference to a slot in it.
            Value v;
            if (auto r = value(v, depth); !r) return r;
            elements_.push_back(std::move(v));
            skip_ws();
            if (eof()) return fail("EOF while parsing a list");
            if (s_[i_] == ',') {
                bump();
                skip_ws();
                // The error points at the bracket, not the comma. Text that ends after the comma
                // goes round the loop, and value() reports the EOF.
                if (!eof() && s_[i_] == ']') return fail("trailing comma");
                continue;
            }
            if (s_[i_] == ']') {
                out.end = pos_;
                bump();
                take(elements_, base, out.elements);
                return {};
            }
            return fail("expected `,` or `]`");
        }
    }

    // Members keep the order of the text, repeated keys included. Whether a repetition is an error
    // is left to the code that reads the tree.
    Status object(Value::ObjectBody& out, std::size_t depth) {
        bump();  // '{'
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (s_[i_] == '}') {
            out.end = pos_;
            bump();
            return {};
        }
        const std::size_t base = members_.size();
        for (;;) {
            // Needed for text that ends right after a comma, as in `{"a":1,`, before s_[i_] is
            // read.
            if (eof()) return fail("EOF while parsing an object");
            if (s_[i_] != '"') return fail("key must be a string");
            Member m;
            // Taken before the key is consumed, so an error about the key can point at its opening
            // quote.
            m.key_position = pos_;
            if (auto r = string(m.key); !r) return r;
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            if (s_[i_] != ':') return fail("expected `:`");
            bump();
            skip_ws();
            if (auto r = value(m.value, depth); !r) return r;
            members_.push_back(std::move(m));
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            if (s_[i_] == ',') {
                bump();
                skip_ws();
                if (!eof() && s_[i_] == '}') return fail("trailing comma");
                continue;
            }
            if (s_[i_] == '}') {
                out.end = pos_;
                bump();
                take(members_, base, out.members);
                return {};
            }
            return fail("expected `,` or `}`");
        }
    }

    Status string(std::string& out) {
        auto put = [&out](std::string_view piece) { out.append(piece); };
        const auto end = scan_string(s_, i_, put);
        // Positions advance over the bytes read; a string holds no raw line feed.
        const std::size_t stop = end ? *end : end.error().at;
        while (i_ < stop) bump();
        if (!end) return fail(end.error().message);
        return {};
    }

    // Whether a number that does not fit a double is out of range by being too close to zero:
    // the power of ten of its first significant digit is negative.
    static bool below_smallest(std::string_view tok) {
        std::size_t i = tok.front() == '-' ? 1 : 0;
        std::int64_t lead = 0;  // power of ten of the first nonzero digit, before the exponent
        bool found = false;
        std::int64_t int_digits = 0;
        // Leading zeros are not counted, so 123 has three digits and a leading power of 2.
        for (; i < tok.size() && tok[i] >= '0' && tok[i] <= '9'; ++i) {
            if (tok[i] != '0' && !found) found = true;
            if (found) ++int_digits;
        }
        if (found) {
            lead = int_digits - 1;
        } else if (i < tok.size() && tok[i] == '.') {
            std::int64_t place = 0;
            // In 0.001 the place runs -1, -2, -3 and stops at the first nonzero digit.
            for (++i; i < tok.size() && tok[i] >= '0' && tok[i] <= '9'; ++i) {
                --place;
                if (tok[i] != '0') {
                    found = true;
                    lead = place;
                    break;
                }
            }
        }
        // Nothing but zeros before the exponent: the value is zero whatever the exponent says.
        if (!found) return true;
        while (i < tok.size() && tok[i] != 'e' && tok[i] != 'E') ++i;
        std::int64_t exp = 0;
        bool exp_negative = false;
        if (i < tok.size()) {
            ++i;
            if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) exp_negative = tok[i++] == '-';
            // The cap keeps a very long exponent such as 99999999999 from overflowing; before each
            // clamp the value is at most about ten billion, which fits.
            for (; i < tok.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (tok[i] - '0'), 1'000'000'000);
        }
        return lead + (exp_negative ? -exp : exp) < 0;
    }

    // Walks the JSON grammar first and converts the token afterwards, because from_chars alone
    // would accept forms that JSON forbids, such as 01.
    Status number(Value& out) {
        std::size_t start = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            bump();
        }
        auto digit = [&] { return !eof() && s_[i_] >= '0' && s_[i_] <= '9'; };
        if (!digit()) return fail("invalid number");
        if (s_[i_] == '0') {
            bump();
            if (digit()) return fail("invalid number");
        } else {
            while (digit()) bump();
        }
        // A dot or an exponent makes a Float even when the value is whole, so 1e2 is not an
        // integer to the readers.
        bool is_float = false;
        if (!eof() && s_[i_] == '.') {
            is_float = true;
            bump();
            if (!digit()) return fail("invalid number");
            while (digit()) bump();
        }
        if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            bump();
            if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) bump();
            if (!digit()) return fail("invalid number");
            while (digit()) bump();
        }
        std::string_view tok = s_.substr(start, i_ - start);
        const char* first = tok.data();
        const char* last = tok.data() + tok.size();
        // An integer that does not fit 64 bits is not an error here. It falls through to the
        // double conversion, so 18446744073709551616 becomes the Float 1.8446744073709552e+19.
        if (!is_float) {
            if (negative) {
                std::int64_t v = 0;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) {
                    // -0 is stored as Unsigned zero, so Negative means strictly below zero.
                    out.number_kind_ = v == 0 ? Value::NumberKind::Unsigned : Value::NumberKind::Negative;
                    out.i64_ = v;
                    return {};
                }
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) {
                    out.number_kind_ = Value::NumberKind::Unsigned;
                    out.u64_ = v;
                    return {};
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(first, last, d);
        // The token has been consumed by now, so pos_ lies behind it; the value's own position
        // still marks its start.
        const Position at{out.line_, out.column_};
        // from_chars gives one code for both too large and too small and leaves d unset, so the
        // token itself has to decide, and the zero is assigned with its sign.
        if (r.ec == std::errc::result_out_of_range && r.ptr == last && below_smallest(tok)) {
            d = negative ? -0.0 : 0.0;  // too small for a double: zero, as other readers take it
        } else if (r.ec == std::errc::result_out_of_range) {
            return fail_at("number out of range", at);
        } else if (r.ec != std::errc() || r.ptr != last) {
            return fail_at("invalid number", at);
        }
        out.number_kind_ = Value::NumberKind::Float;
        out.f64_ = d;
        return {};
    }
};

namespace {

// Four hex digits from `i`, advanced past them.
std::expected<std::uint32_t, ScanError> hex4(std::string_view s, std::size_t& i) {
    // Builds the value digit by digit: 00e9 gives 14 * 16 + 9 = 233. On failure `i` stays at the
    // offending byte, which is the position reported.
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k, ++i) {
        if (i >= s.size()) return std::unexpected(ScanError{"EOF while parsing a string", i});
        const char c = s[i];
        std::uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::unexpected(ScanError{"invalid escape", i});
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

// `i` must stand on the opening quote. Unescaped stretches go to the sink as whole slices and each
// escape as its own piece: for "a\nb" with a backslash escape the sink gets a, a line feed and b,
// and the result is 6. Pieces are delivered before a later fault is found, so a caller must
// discard them on error.
std::expected<std::size_t, ScanError> scan_string(std::string_view s, std::size_t i, StringSink put) {
    // Captures the index by reference, so a fault is located wherever scanning stands when it is
    // raised.
    auto fault = [&i](const char* message) { return std::unexpected(ScanError{message, i}); };
    ++i;  // opening quote
    std::size_t run = i;  // start of the bytes taken as they are, not yet handed over
    auto flush = [&] {
        if (i > run) put(s.substr(run, i - run));
    };
    for (;;) {
        if (i >= s.size()) return fault("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            flush();
            return i + 1;
        }
        if (c < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
        if (c != '\\') {
            // A whole sequence is stepped over at once; length 0 marks bytes that do not form
            // valid UTF-8.
            const std::size_t n = tdlib::text::utf8_sequence_len(s, i);
            if (n == 0) return fault("invalid unicode code point");
            i += n;
            continue;
        }
        // Must come before the index moves, or the backslash would be handed over as text.
        flush();
        ++i;
        if (i >= s.size()) return fault("EOF while parsing a string");
        const char e = s[i++];
        switch (e) {
        case '"': put("\""); break;
        case '\\': put("\\"); break;
        case '/': put("/"); break;
        case 'b': put("\b"); break;
        case 'f': put("\f"); break;
        case 'n': put("\n"); break;
        case 'r': put("\r"); break;
        case 't': put("\t"); break;
        case 'u': {
            auto hi = hex4(s, i);
            if (!hi) return std::unexpected(std::move(hi.error()));
            std::uint32_t cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fault("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return fault("unexpected end of hex escape");
                i += 2;
                auto lo = hex4(s, i);
                if (!lo) return std::unexpected(std::move(lo.error()));
                if (*lo < 0xDC00 || *lo > 0xDFFF) return fault("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            std::string one;
            tdlib::text::append_utf8(one, static_cast<char32_t>(cp));  // surrogates were refused above
            put(one);
            break;
        }
        default: return fault("invalid escape");
        }
        // The next raw stretch starts after the escape, which was already delivered in decoded
        // form.
        run = i;
    }
}

// Marks every parser failure as Syntax in one place, so the methods above need not set a class.
Result<Value> parse(std::string_view text) {
    auto v = Parser(text).run();
    if (!v) v.error().error_class = ErrorClass::Syntax;
    return v;
}

}  // namespace tdlib::json
