#pragma once
// Clipboard clients of the tests' own. A clipboard client that behaves as desktop clipboard managers do: whenever another program takes
// the clipboard, it reads what is offered and takes the clipboard over with that content, serving
// it from then on. Written for the tests from what the X protocol says, over XCB.
#include <chrono>
#include <memory>
#include <string>

namespace td_test {

class ClipboardManager {
public:
    enum class Offer {
        Same,    // every target it read, in the order they came
        Subset,  // the plain text alone (UTF8_STRING)
    };
    struct Options {
        std::chrono::milliseconds delay{0};  // from the other program's change to the takeover
        Offer offer = Offer::Same;
        // Takes the clipboard once more with the same content this long after each takeover
        // (zero: keeps it).
        std::chrono::milliseconds retake{0};
        // Keeps the first content it takes: whenever another program takes the clipboard later,
        // it takes it back with that content `delay` after.
        bool keeps_first = false;
    };

    // Starts on `display`; throws when it cannot connect.
    ClipboardManager(const std::string& display, Options options);
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    // How many times it has taken the clipboard.
    int takeovers() const;
    // Describes the options, for failure messages.
    std::string describe() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A program that copies `text` as UTF8_STRING and answers every request for it `answer_delay` late,
// as a busy application does: whoever reads the clipboard waits that long for each answer. The
// clipboard is taken when the constructor returns.
class SlowClipboardOwner {
public:
    SlowClipboardOwner(const std::string& display, std::string text, std::chrono::milliseconds answer_delay);
    ~SlowClipboardOwner();
    SlowClipboardOwner(const SlowClipboardOwner&) = delete;
    SlowClipboardOwner& operator=(const SlowClipboardOwner&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace td_test
