#pragma once
// The contents of the latest entries written here from paired devices, with the device each came
// from. A change on this device offering one of them again, with no copy of other content made here
// since it came (a clipboard manager taking an older entry again), is not sent back to that
// device: it holds that content already, and taking it as its newest would put it above the
// user's later copy there.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "td_core/clipboard/representation.hpp"

namespace td_core::clipboard {

class InboundSenders {
public:
    static constexpr std::size_t kKept = 16;

    // An entry from `device` is written to the clipboard here.
    void arrived(std::string device, ClipboardContent content) {
        std::lock_guard lk(mu_);
        std::erase_if(kept_, [&](const Sent& s) { return s.device == device && holds_same_content(s.content, content); });
        kept_.push_back(Sent{std::move(device), std::move(content)});
        while (kept_.size() > kKept) kept_.pop_front();
    }

    // A change on this device taken as the user's copy: the devices whose entries hold its content
    // (kind by kind), with no copy of other content since they came. A copy of other content is
    // the user's own: what came before it is forgotten, and copying that content again later is a copy.
    std::vector<std::string> copied(const ClipboardContent& change) {
        std::lock_guard lk(mu_);
        std::vector<std::string> devices;
        for (const auto& s : kept_)
            if (holds_same_content(s.content, change) && std::ranges::find(devices, s.device) == devices.end())
                devices.push_back(s.device);
        if (devices.empty()) kept_.clear();
        return devices;
    }

private:
    struct Sent {
        std::string device;
        ClipboardContent content;
    };
    std::mutex mu_;
    std::deque<Sent> kept_;
};

}  // namespace td_core::clipboard
