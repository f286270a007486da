/*
 * Routes every panic through one process-wide hook slot guarded by a mutex. A caught exception is
 * turned into text by panic_payload and passed to panic, which runs whatever hook is set; the
 * terminate handler takes the same route and then ends the process. The slot falls back to the
 * default hook whenever it is emptied, so panic always has something to call.
 */
#include "tdlib/error/panic.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tdlib::error {
namespace {

std::mutex& hook_mutex() {
    static std::mutex mu;
    return mu;
}

PanicHook& hook_slot() {
    static PanicHook hook = default_panic_hook;
    return hook;
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    // A second terminate on the same thread, say from a hook that throws, skips the report instead
    // of recursing.
    static thread_local bool inside = false;
    if (!inside) {
        inside = true;
        if (std::current_exception()) {
            panic_from_current_exception();
        } else {
            panic({"terminate called without an active exception", std::nullopt});
        }
    }
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

}  // namespace

PanicHook take_panic_hook() {
    std::lock_guard lk(hook_mutex());
    PanicHook out = std::move(hook_slot());
    hook_slot() = default_panic_hook;
    return out ? out : PanicHook(default_panic_hook);
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lk(hook_mutex());
    hook_slot() = hook ? std::move(hook) : PanicHook(default_panic_hook);
}

void panic(const PanicInfo& info) {
    PanicHook hook;
    {
        std::lock_guard lk(hook_mutex());
        // Copied so that the hook runs with the mutex free: it may itself take or set hooks, and
        // several threads may be running it at once.
        hook = hook_slot();
    }
    hook(info);
}

std::string panic_payload(std::exception_ptr e) {
    // Rethrowing a null exception_ptr is undefined, so it is answered first.
    if (!e) return "<non-string panic payload>";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s != nullptr ? s : "<non-string panic payload>";
    } catch (...) {
        return "<non-string panic payload>";
    }
}

void panic_from_current_exception(std::optional<std::string> location) {
    panic({panic_payload(std::current_exception()), std::move(location)});
}

void install_terminate_handler() {
    static std::once_flag once;
    // Once only: a second set_terminate would return on_terminate itself, which would then call
    // itself as the previous handler.
    std::call_once(once, [] { previous_terminate = std::set_terminate(on_terminate); });
}

std::string current_thread_name() {
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
    // The main thread carries the program's name; threads we never named inherit it too.
    static const std::string process_name = [] {
        char buf[64] = {};
        FILE* f = std::fopen("/proc/self/comm", "r");
        if (f != nullptr) {
            if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
            std::fclose(f);
        }
        std::string s(buf);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }();
    // On Linux the main thread's id equals the process id. Another thread that still has the
    // process name inherited it, so it counts as unnamed.
    if (::getpid() != static_cast<pid_t>(::gettid()) && name == process_name) return "<unnamed>";
    if (::getpid() == static_cast<pid_t>(::gettid())) return "main";
    return name;
}

void default_panic_hook(const PanicInfo& info) {
    std::string text = "\nthread '" + current_thread_name() + "' panicked at " + info.location.value_or("<unknown>") +
                       ":\n" + info.payload + "\n";
    // Written in one call so that reports from several threads do not mix.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace tdlib::error
