#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace td_test {

enum class StdStream { Inherit, Capture, Closed, DevNull, ClosedPipe, Pipe };

struct ChildOptions {
    std::vector<std::string> argv;                          // argv[0] is the program path
    std::map<std::string, std::optional<std::string>> env;   // set (value) or unset (nullopt) on top of ours
    bool clear_env = false;                                  // start from an empty environment
    std::string cwd;
    StdStream in = StdStream::DevNull;                       // Pipe: write through Child::write_stdin
    StdStream out = StdStream::Capture;
    StdStream err = StdStream::Capture;
    std::string stdin_data;                                  // written then closed when in == Pipe
    bool close_stdin_after_data = true;
    // A program of ours under test (a daemon): its end by a signal that the test did not send
    // through Child::signal fails the test, naming the signal, with every thread's stack read from
    // its core dump. Without a cwd of its own it runs in a fresh directory, where its core lands.
    bool crash_fails_test = false;
};

struct ChildResult {
    int exit_code = -1;       // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// A started child process. Output is collected in the background when captured.
class Child {
public:
    explicit Child(const ChildOptions& opts);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    void signal(int sig) const;
    void close_stdin();
    // Waits for the exit; on timeout kills the child (SIGKILL) and reports timed_out.
    ChildResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Output collected so far (captured streams only).
    std::string out_so_far();
    std::string err_so_far();
    // Waits until `needle` shows up in the captured standard error (or output), up to `timeout`.
    bool wait_for_err(const std::string& needle, std::chrono::milliseconds timeout);
    bool wait_for_out(const std::string& needle, std::chrono::milliseconds timeout);
    bool running();

private:
    // Called once the exit status is in: a crash the test did not ask for fails it.
    void note_end();

    struct Impl;
    Impl* impl_;
    int pid_ = -1;
};

// Runs a child to completion.
ChildResult run_child(const ChildOptions& opts, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// True when `tool` is found on PATH.
bool have_tool(const std::string& tool);
// Its path on PATH, if found.
std::optional<std::string> find_tool(const std::string& tool);

// The text form `protoc --decode_raw` gives of a protobuf body (a test failure when it fails).
std::string protoc_decode_raw(const std::string& body);

}  // namespace td_test
