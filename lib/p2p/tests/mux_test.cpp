#include <gtest/gtest.h>

#include <numeric>

#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/detail/mux.hpp"

namespace tests_mux_test {

using namespace tdlib::p2p;
namespace fr = tdlib::p2p::frame;

namespace {

// What a receiving stream holds for a window's worth of data, and what its reader gets back, when
// the peer sends it in frames of various sizes, both as decoded frames and as payloads read into
// buffers of their own (the connection reader's way).
TEST(Mux, ReceivedDataComesBackInOrderAndSmallFramesShareBuffers) {
    constexpr std::size_t kWindow = 256 * 1024;
    struct Case {
        const char* name;
        std::size_t frame_bytes;
        bool own_buffers;
    } cases[] = {
        {"one-byte frames", 1, false},
        {"one-byte frames, own buffers", 1, true},
        {"odd frames", 1000, false},
        {"odd frames, own buffers", 1000, true},
        {"full frames, own buffers", fr::kMaxData, true},
    };
    tdlib::async::Runtime rt({.worker_threads = 1});
    for (const auto& c : cases) {
        TransportConfig t;
        t.stream_receive_window = kWindow;
        t.receive_window = kWindow;
        fr::Hello peer;
        peer.stream_window = kWindow;
        peer.conn_window = kWindow;
        peer.max_bi = 4;
        peer.max_uni = 4;
        detail::MuxCore core({false, t, peer});
        const std::uint32_t id = 1u << 2 | 2u;  // the dialler's first unidirectional stream
        std::vector<std::uint8_t> opening;
        fr::append_empty(opening, fr::Type::OpenUni, id);
        ASSERT_TRUE(core.on_frame(fr::decode(opening).value().value()));
        auto s = rt.block_on(core.accept(false)).value();

        std::vector<std::uint8_t> sent(kWindow);
        std::iota(sent.begin(), sent.end(), std::uint8_t{0});
        for (std::size_t at = 0; at < sent.size(); at += c.frame_bytes) {
            const auto piece = std::span(sent).subspan(at, std::min(c.frame_bytes, sent.size() - at));
            if (c.own_buffers) {
                auto chunk = core.take_chunk();
                chunk.assign(piece.begin(), piece.end());
                ASSERT_TRUE(core.on_data(id, std::move(chunk))) << c.name;
            } else {
                std::vector<std::uint8_t> f;
                fr::append_data(f, id, piece);
                ASSERT_TRUE(core.on_frame(fr::decode(f).value().value())) << c.name;
            }
        }
        core.wake_readers();
        // Close to one buffer per largest frame, however small the frames were.
        EXPECT_LE(s->chunks.size(), kWindow / fr::kMaxData + 1) << c.name;

        std::vector<std::uint8_t> got(kWindow);
        std::size_t n = 0;
        while (n < got.size()) {
            auto r = rt.block_on(core.read(s, std::span(got).subspan(n))).value();
            ASSERT_FALSE(r.end) << c.name;
            n += r.n;
        }
        EXPECT_EQ(got, sent) << c.name;
        core.close(0, {});
    }
}

}  // namespace

}  // namespace tests_mux_test
