// The multiplexer of an established connection fed arbitrary bytes as the peer's frames: the
// decoder and the stream state machine must not crash, and what they keep stays within the
// windows (the sanitizer build catches an allocation beyond them).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tdlib/p2p/detail/mux.hpp"
#include "tdlib/p2p/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tdlib::p2p;
    if (size == 0) return 0;
    TransportConfig t;
    t.stream_receive_window = 64 * 1024;
    t.receive_window = 256 * 1024;
    t.max_concurrent_bi_streams = 8;
    t.max_concurrent_uni_streams = 8;
    frame::Hello peer;
    peer.stream_window = 64 * 1024;
    peer.conn_window = 256 * 1024;
    peer.max_bi = 8;
    peer.max_uni = 8;
    // The first byte picks the side this end played in the handshake, and whether data payloads
    // come as frames or the way the connection reader hands them over, in a buffer of their own.
    const bool own_buffers = (data[0] & 2) != 0;
    detail::MuxCore core({(data[0] & 1) != 0, t, peer});
    std::span<const std::uint8_t> in(data + 1, size - 1);
    std::vector<std::uint8_t> out;
    while (!in.empty()) {
        auto f = frame::decode(in);
        if (!f || !*f) break;
        if (own_buffers && (*f)->type == frame::Type::Data) {
            auto chunk = core.take_chunk();
            chunk.assign((*f)->payload.begin(), (*f)->payload.end());
            if (!core.on_data((*f)->stream, std::move(chunk))) break;
            core.wake_readers();
        } else if (!core.on_frame(**f)) {
            break;
        }
        in = in.subspan((*f)->size);
        if (core.take_output(out)) core.on_written();
    }
    core.close(0, "fuzz");
    return 0;
}
