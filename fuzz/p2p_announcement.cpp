// Local-network announcements as any host on the link may send them: the decoder must not crash,
// and what it accepts stays within the address cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tdlib/p2p/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tdlib::p2p;
    const auto a = decode_announcement(std::span(data, size));
    if (a && a->addrs.size() > kMaxAnnouncedAddrs) std::abort();
    static AnnouncementFilter filter(std::chrono::milliseconds(60'000), 64);
    if (a) (void)filter.admit(*a, a->time_ms);
    return 0;
}
