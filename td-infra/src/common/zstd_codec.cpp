#include "common/zstd_codec.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // thread pools and job sizes
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "tdlib/fs/large_buffer.hpp"

namespace td_infra::zstd_codec {

namespace {

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::string err(std::size_t code) { return ZSTD_getErrorName(code); }

// Runs `cctx` over the whole input to the end of its frame, appending to `out` step by step.
std::expected<void, std::string> stream_into(ZSTD_CCtx* cctx, std::span<const std::uint8_t> input,
                                             std::vector<std::uint8_t>& out, std::size_t step) {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
        const std::size_t start = out.size();
        // Within what the caller reserved: growing past it would copy the whole buffer.
        const std::size_t room = out.capacity() > start ? std::min(step, out.capacity() - start) : step;
        out.resize(start + room);
        ZSTD_outBuffer ob{out.data() + start, room, 0};
        const std::size_t remaining = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end);
        out.resize(start + ob.pos);
        if (ZSTD_isError(remaining)) return std::unexpected(err(remaining));
        if (remaining == 0) return {};
    }
}

}  // namespace

std::size_t compress_bound(std::size_t input_size) { return ZSTD_compressBound(input_size); }

std::expected<void, std::string> compress_append(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return std::unexpected("cannot create compression context");
    std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), input.size());
    if (ZSTD_isError(rc)) return std::unexpected(err(rc));
    // Steps of 1 MiB: few calls, and at most that much touched beyond the frame.
    return stream_into(cctx.get(), input, out, std::size_t{1} << 20);
}

std::expected<std::vector<std::uint8_t>, std::string> compress(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out;
    tdlib::fs::reserve_large(out, ZSTD_compressBound(input.size()));
    out.resize(ZSTD_compressBound(input.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), kLevel);
    if (ZSTD_isError(n)) return std::unexpected(err(n));
    out.resize(n);
    return out;
}

namespace {

// Worker threads live as long as the process: making and joining them on every call cost more
// than compressing a few MiB, and far more on a busy machine.
ZSTD_threadPool* shared_pool(unsigned workers) {
    static ZSTD_threadPool* const pool = ZSTD_createThreadPool(workers);
    return pool;
}

// Jobs of 1 MiB keep every worker busy from a few MiB on and keep the per-call buffers small;
// the default (several times the window) leaves most workers idle and allocates far more.
constexpr int kJobSize = 1 << 20;

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> compress_stream(std::span<const std::uint8_t> input,
                                                                      unsigned workers) {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return std::unexpected("cannot create compression context");
    std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel);
    if (ZSTD_isError(rc)) return std::unexpected(err(rc));
    // A library built without threads refuses workers; it then compresses on this thread.
    if (!ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, static_cast<int>(workers)))) {
        if (ZSTD_threadPool* pool = shared_pool(workers)) (void)ZSTD_CCtx_refThreadPool(cctx.get(), pool);
        (void)ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, kJobSize);
    }
    // Reserved whole, grown step by step: a frame that shrinks touches only what it fills.
    std::vector<std::uint8_t> out;
    tdlib::fs::reserve_large(out, ZSTD_compressBound(input.size()));
    if (auto done = stream_into(cctx.get(), input, out, 32768); !done) return std::unexpected(done.error());
    return out;
}

namespace {

// The content size `input` records (ZSTD_CONTENTSIZE_UNKNOWN when it records none), after the
// checks both forms of decompression make: one whole frame, content within the cap.
std::expected<unsigned long long, std::string> checked_frame(std::span<const std::uint8_t> input,
                                                             std::size_t max_output) {
    const unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) return std::unexpected("not a zstd frame");
    const std::size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
    if (ZSTD_isError(frame)) return std::unexpected(err(frame));
    if (frame != input.size()) return std::unexpected("data after the zstd frame");
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > max_output) {
        return std::unexpected("decompressed size exceeds the limit");
    }
    return declared;
}

}  // namespace

std::expected<std::optional<std::span<std::uint8_t>>, std::string> decompress_in_place(std::span<std::uint8_t> buffer,
                                                                                     std::size_t frame_size,
                                                                                     std::size_t max_output) {
    const std::span<const std::uint8_t> input = buffer.last(frame_size);
    const auto declared = checked_frame(input, max_output);
    if (!declared) return std::unexpected(declared.error());
    if (*declared == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
    const std::size_t margin = ZSTD_decompressionMargin(input.data(), input.size());
    if (ZSTD_isError(margin)) return std::unexpected(err(margin));
    const auto content = static_cast<std::size_t>(*declared);
    if (margin > buffer.size() || content > buffer.size() - margin) return std::nullopt;
    // zstd's layout for overlapping buffers: the output room is the content and the margin, and
    // the frame ends it.
    const std::size_t offset = buffer.size() - margin - content;
    const std::size_t n = ZSTD_decompress(buffer.data() + offset, content + margin, input.data(), input.size());
    if (ZSTD_isError(n)) return std::unexpected(err(n));
    if (n != content) return std::unexpected("frame content size mismatch");
    return buffer.subspan(offset, content);
}

std::expected<std::vector<std::uint8_t>, std::string> decompress(std::span<const std::uint8_t> input,
                                                                 std::size_t max_output) {
    const auto checked = checked_frame(input, max_output);
    if (!checked) return std::unexpected(checked.error());
    const unsigned long long declared = *checked;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
        std::vector<std::uint8_t> out;
        tdlib::fs::reserve_large(out, static_cast<std::size_t>(declared));
        out.resize(static_cast<std::size_t>(declared));
        const std::size_t n = ZSTD_decompress(out.data(), out.size(), input.data(), input.size());
        if (ZSTD_isError(n)) return std::unexpected(err(n));
        if (n != out.size()) return std::unexpected("frame content size mismatch");
        return out;
    }
    // Streamed frames carry no content size: decompress in steps, never past the cap.
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return std::unexpected("cannot create decompression context");
    // Reserved up front (address space only) so growing never copies what is already out; the
    // streamed frames this codebase makes stay within 128 MiB.
    constexpr std::size_t kReserveLimit = std::size_t{128} << 20;
    std::vector<std::uint8_t> out;
    tdlib::fs::reserve_large(out, std::min(max_output, kReserveLimit) + 1);
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    const std::size_t step = ZSTD_DStreamOutSize();
    for (;;) {
        const std::size_t start = out.size();
        const std::size_t room = std::min(step, max_output - start + 1);  // one byte over reveals overflow
        out.resize(start + room);
        ZSTD_outBuffer ob{out.data() + start, room, 0};
        const std::size_t rc = ZSTD_decompressStream(dctx.get(), &ob, &in);
        out.resize(start + ob.pos);
        if (ZSTD_isError(rc)) return std::unexpected(err(rc));
        if (out.size() > max_output) return std::unexpected("decompressed size exceeds the limit");
        if (rc == 0) break;
        if (in.pos == in.size && ob.pos < ob.size) return std::unexpected("truncated zstd frame");
    }
    return out;
}

}  // namespace td_infra::zstd_codec
