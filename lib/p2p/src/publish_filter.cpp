#include "tdlib/p2p/publish_filter.hpp"

#include <algorithm>

namespace tdlib::p2p {

bool is_withheld_from_publishing(const SocketAddr& a) noexcept {
    if (a.family != SocketAddr::Family::V4) return false;
    const auto o1 = a.ip[0], o2 = a.ip[1];
    return (o1 == 100 && o2 >= 64 && o2 <= 127) || (o1 == 169 && o2 == 254) || (o1 == 198 && (o2 == 18 || o2 == 19));
}

std::vector<SocketAddr> filter_published_addrs(std::vector<SocketAddr> addrs) {
    if (std::none_of(addrs.begin(), addrs.end(), is_withheld_from_publishing)) return addrs;
    std::erase_if(addrs, is_withheld_from_publishing);
    return addrs;
}

}  // namespace tdlib::p2p
