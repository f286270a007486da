#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace td_test {

// A private X server (Xvfb -displayfd, -nolisten tcp) for the life of the object.
// Skip the test with `TD_SKIP_WITHOUT_XVFB()` when Xvfb is not installed.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    // Sets DISPLAY in this process's environment to this server.
    void export_display() const;

    static bool available();

private:
    int pid_ = -1;
    std::string display_;
};

// Runs `xclip` against a display: copies `data` as `target` into the clipboard selection
// (xclip stays as the owner in the background until the selection is taken or the server ends).
void xclip_copy(const std::string& display, const std::string& data, const std::string& target = "");
// Reads the clipboard selection as `target`, or empty optional-like string on failure (exit != 0).
std::string xclip_paste(const std::string& display, const std::string& target = "", int* exit_code = nullptr);

// Owner changes of a display's clipboard selection, each stamped on arrival by a thread of its
// own: when a program took the selection, to the millisecond, without polling for its content.
class ClipboardOwnerWatch {
public:
    using Clock = std::chrono::steady_clock;
    explicit ClipboardOwnerWatch(const std::string& display);
    ~ClipboardOwnerWatch();
    ClipboardOwnerWatch(const ClipboardOwnerWatch&) = delete;
    ClipboardOwnerWatch& operator=(const ClipboardOwnerWatch&) = delete;

    // The oldest change not taken yet, waiting up to `limit` for one.
    std::optional<Clock::time_point> next(std::chrono::milliseconds limit);
    // Forgets the changes seen so far.
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace td_test

#define TD_SKIP_WITHOUT_XVFB()                                                       \
    do {                                                                             \
        if (!::td_test::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";   \
    } while (0)
