#pragma once
// "Panics": unrecoverable programming errors that end a thread or a task (an exception that
// reaches a task or thread boundary, or std::terminate). Every panic goes through one
// process-wide hook; hooks are chained by taking the current one out and keeping it.

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace tdlib::error {

struct PanicInfo {
    // The panic message, or "<non-string panic payload>" when the payload carries no text.
    std::string payload;
    // "file:line:column", when known.
    std::optional<std::string> location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Removes the current hook and returns it (the default hook when none was set).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the current hook on this thread.
void panic(const PanicInfo& info);
// The payload text of a caught exception.
std::string panic_payload(std::exception_ptr e);
// Reports the exception in flight (call from a catch block at a task or thread boundary).
void panic_from_current_exception(std::optional<std::string> location = std::nullopt);
// Installs a std::terminate handler that reports the panic before aborting (once per process).
void install_terminate_handler();

// Name of the calling thread, or "<unnamed>".
std::string current_thread_name();

// The default hook's report: "thread '<name>' panicked at <location>:\n<payload>\n" on stderr.
void default_panic_hook(const PanicInfo& info);

}  // namespace tdlib::error
