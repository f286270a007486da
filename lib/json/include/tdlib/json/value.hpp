#pragma once
// A parsed JSON value that keeps what nlohmann's DOM drops: the position of every value and every
// member of an object in document order, repeated keys included. Record readers need both to
// reject a repeated field while skipping repeated unknown members, and to say where a fault is.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tdlib::json {

// 1-based line and column; columns count Unicode scalar values.
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// Whether a reader failure is in the text itself (not one well-formed JSON value, or a value whose
// form no reading accepts) or in well-formed data that does not fit the record read.
enum class ErrorClass : std::uint8_t { Syntax, Data };

// A reader or writer failure. Reader failures carry the position of the fault and, inside a
// record, the path of the member at fault ("general.theme", "rules[0].byAge.max_age"; empty at
// the outermost value). Writer failures have neither (line 0).
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string path;
    ErrorClass error_class = ErrorClass::Data;

    static Error at(std::string message, Position pos) { return {std::move(message), pos.line, pos.column}; }
    static Error syntax_at(std::string message, Position pos) {
        return {std::move(message), pos.line, pos.column, {}, ErrorClass::Syntax};
    }
    bool is_syntax() const { return error_class == ErrorClass::Syntax; }

    // Puts the failure inside the member `name` or the array position `index` of the enclosing value.
    Error in_member(std::string_view name) &&;
    Error in_element(std::size_t index) &&;

    // "<path>: <message> at line L column C"; without a path, "<message> at line L column C";
    // the bare message when there is no position.
    std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

struct Member;

// A node is kept small (24 bytes; a string, array or object holds one pointer to its contents),
// so a parsed document costs a small multiple of its text, not tens of times it.
class Value {
public:
    Value() noexcept = default;
    Value(const Value& other);
    Value(Value&& other) noexcept : Value() { swap(other); }
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept {
        Value(std::move(other)).swap(*this);
        return *this;
    }
    ~Value();
    void swap(Value& other) noexcept;

    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    // Integers without fraction or exponent that fit 64 bits are kept exactly; every other
    // number (fractions, exponents, integers beyond 64 bits) is a Float.
    enum class NumberKind : std::uint8_t { Unsigned, Negative, Float };

    Kind kind() const { return kind_; }
    Position position() const { return {line_, column_}; }
    // Where an array or object closes (the position of its closing bracket).
    Position end_position() const;

    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const { return kind_ == Kind::Number; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    bool as_bool() const { return bool_; }
    NumberKind number_kind() const { return number_kind_; }
    std::uint64_t as_unsigned() const { return is_number() && number_kind_ == NumberKind::Unsigned ? u64_ : 0; }
    std::int64_t as_negative() const { return is_number() && number_kind_ == NumberKind::Negative ? i64_ : 0; }
    double as_float() const { return is_number() && number_kind_ == NumberKind::Float ? f64_ : 0; }
    const std::string& as_string() const;  // decoded text
    const std::vector<Value>& elements() const;
    const std::vector<Member>& members() const;

    // Serde-like description of what was found, for "invalid type" messages:
    // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
    std::string describe() const;

private:
    friend class Parser;
    struct ArrayBody;
    struct ObjectBody;
    void release() noexcept;

    std::uint32_t line_ = 0;
    std::uint32_t column_ = 0;
    Kind kind_ = Kind::Null;
    NumberKind number_kind_ = NumberKind::Unsigned;
    bool bool_ = false;
    union {
        std::uint64_t u64_ = 0;
        std::int64_t i64_;
        double f64_;
        std::string* str_;  // owned, for a string
        ArrayBody* array_;     // owned, for an array
        ObjectBody* object_;   // owned, for an object
    };
};

struct Member {
    std::string key;
    Position key_position;
    Value value;
};

struct Value::ArrayBody {
    std::vector<Value> elements;
    Position end;
};

struct Value::ObjectBody {
    std::vector<Member> members;
    Position end;
};

// Nesting deeper than this fails the parse ("recursion limit exceeded").
inline constexpr std::size_t max_depth = 128;

// Parses exactly one JSON value surrounded by optional blanks, tabs, line feeds and carriage
// returns. Strings must be valid UTF-8; lone surrogate escapes are rejected.
Result<Value> parse(std::string_view text);

}  // namespace tdlib::json
