#pragma once
// The program's general boxed error: a display message, an optional chain of causes, an optional
// captured stack trace, and the typed error it was made from (so a caller can ask whether it holds
// a particular error type and get it back).

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tdlib::error {

class Error {
public:
    // A plain message with no typed payload.
    static Error msg(std::string message);

    // Boxes a typed error; its display text is `e.to_string()` (or the string itself).
    template <class E>
    static Error from(E e) {
        Error out;
        if constexpr (std::is_convertible_v<E, std::string>) {
            out.message_ = std::string(std::move(e));
        } else {
            out.message_ = e.to_string();
            out.payload_ = std::make_shared<std::any>(std::move(e));
        }
        out.capture_backtrace_if_enabled();
        return out;
    }

    // Wraps this error as the cause of a new one with `message`.
    [[nodiscard]] Error context(std::string message) &&;
    [[nodiscard]] Error context(std::string message) const&;

    const std::string& message() const noexcept { return message_; }
    // The causes, nearest first.
    std::vector<std::string> causes() const;
    const std::optional<std::string>& backtrace() const noexcept { return backtrace_; }
    const Error* source() const noexcept { return cause_.get(); }
    // Attaches a stack trace taken elsewhere (the panic hook, tests).
    void set_backtrace(std::string trace) { backtrace_ = std::move(trace); }

    // The typed error this value holds at the top level, or nullptr.
    template <class E>
    const E* downcast() const noexcept {
        if (!payload_) return nullptr;
        return std::any_cast<E>(payload_.get());
    }
    template <class E>
    bool is() const noexcept { return downcast<E>() != nullptr; }

    std::string to_string() const { return message_; }

private:
    void capture_backtrace_if_enabled();

    std::string message_;
    std::shared_ptr<const Error> cause_;
    std::shared_ptr<std::any> payload_;
    std::optional<std::string> backtrace_;
};

// Whether errors capture a stack trace when created: the environment setting
// TD_BACKTRACE=1 (read once).
bool backtrace_capture_enabled();
// The current stack, one frame a line.
std::string capture_stack_trace();

// The report the process entry prints on standard error:
// "Error: <msg>", then "Caused by:" with the causes, then "Stack backtrace:" when captured.
std::string format_report(const Error& e);

}  // namespace tdlib::error
