// A clipboard message as a peer may send it: the frame reader over the bytes and the header
// decoder over the same bytes. Everything is read cleanly or refused with a text; a frame that
// reads re-encodes to a frame that reads back to it, and nothing is allocated beyond the caps.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/io_context.hpp>

#include "td_infra/network/clipboard_wire.hpp"
#include "tdlib/async/task.hpp"

namespace cw = td_infra::network::clipboard_wire;

namespace {

using Read = std::expected<cw::WireFrame, cw::ClipboardWireError>;

Read read(std::span<const std::uint8_t> bytes) {
    boost::asio::io_context ctx;
    std::optional<Read> out;
    auto body = [](std::span<const std::uint8_t> b, std::optional<Read>* o) -> boost::asio::awaitable<void> {
        cw::MemoryFrameSource source(b);
        o->emplace(co_await cw::read_frame(source));
    };
    (void)tdlib::async::spawn(ctx.get_executor(), body(bytes, &out));
    ctx.run();
    if (!out) __builtin_trap();
    return std::move(*out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    if (auto header = cw::decode_header(input)) {
        if (header->version != cw::WIRE_VERSION) __builtin_trap();
        auto again = cw::decode_header(cw::encode_header(*header));
        if (!again || !(*again == *header)) __builtin_trap();
    } else if (header.error().to_string().empty()) {
        __builtin_trap();
    }

    auto frame = read(input);
    if (!frame) {
        if (frame.error().to_string().empty()) __builtin_trap();
        return 0;
    }
    if (frame->payload.size() > cw::MAX_PAYLOAD_SIZE) __builtin_trap();
    auto encoded = cw::encode_frame(frame->header, frame->payload);
    // Re-encoding drops bytes after the sixth field, so the header still fits its cap.
    if (!encoded) __builtin_trap();
    auto back = read(*encoded);
    if (!back || !(back->header == frame->header) || back->payload != frame->payload) __builtin_trap();
    return 0;
}
