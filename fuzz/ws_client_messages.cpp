// The messages local clients send on the API's WebSocket, read by the session's one-pass reader.
// It must take and refuse exactly what the record reader does, and keep the same topics, without
// building the message's values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "td_webserver/api/ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ws = td_webserver::api::ws;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto fast = ws::read_client_message(text);
    const auto full = tdlib::json::read<ws::WsSubscribeRequest>(text);
    if (fast.has_value() != full.has_value()) std::abort();
    if (!fast) {
        if (fast.error().empty()) std::abort();
        return 0;
    }
    if (fast->subscribe != (full->action == "subscribe")) std::abort();
    if (fast->requested != full->topics.size()) std::abort();
    if (fast->topics != ws::normalize_topics(full->topics)) std::abort();
    return 0;
}
