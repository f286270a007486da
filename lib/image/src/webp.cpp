// WebP through libwebp: still images with the simple decoder, animations by their first frame,
// and the lossless encoder for output.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstring>
#include <memory>

#include "codecs.hpp"

namespace tdlib::image::detail {
namespace {

// Maps a libwebp status to the short reason passed to decode_error. A status without a case of its
// own, such as a suspended decode, takes the default text, so the result is never empty.
std::string fmt_status(VP8StatusCode s) {
    switch (s) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
        default: return "decoder error";
    }
}

}  // namespace

// The header is read first, and has_animation picks the path: the animation decoder for the first
// frame, or a direct decode into img.pixels. Both paths check the size against limits before pixel
// memory is taken.
Result<Image> decode_webp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    WebPBitstreamFeatures features{};
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) {
        return std::unexpected(decode_error(Format::Webp, fmt_status(status)));
    }
    Image img;
    if (features.has_animation) {
        // WebPData just points at the input, so bytes must outlive demux and dec; both are local
        // and end before the caller gets control back.
        WebPData data{bytes.data(), bytes.size()};
        WebPAnimDecoderOptions opts;
        WebPAnimDecoderOptionsInit(&opts);
        opts.color_mode = MODE_RGBA;
        opts.use_threads = 0;
        // The demuxer reads the canvas size without allocating a canvas; check it first.
        std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), WebPDemuxDelete);
        if (!demux) return std::unexpected(decode_error(Format::Webp, "invalid animation container"));
        const std::uint32_t cw = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
        const std::uint32_t ch = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
        if (auto e = check_dimensions(Format::Webp, cw, ch, limits)) return std::unexpected(std::move(*e));
        // Creating the decoder allocates buffers for the whole canvas, which is why
        // check_dimensions has to run before it. The unique_ptr frees the decoder on the early
        // returns too.
        std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&data, &opts),
                                                                          WebPAnimDecoderDelete);
        if (!dec) return std::unexpected(decode_error(Format::Webp, "invalid animation"));
        std::uint8_t* frame = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || frame == nullptr) {
            return std::unexpected(decode_error(Format::Webp, "cannot decode the first frame"));
        }
        img.width = cw;
        img.height = ch;
        img.color_type = ColorType::Rgba;
        // frame points into memory owned by dec, so the pixels are copied before dec goes. Rows
        // are packed at four bytes per pixel: 40 x 30 gives 4800 bytes. Widening cw first keeps
        // the product from wrapping at 32 bits.
        img.pixels.assign(frame, frame + std::size_t{cw} * ch * 4);
        strip_opaque_alpha(img);
        return img;
    }
    if (auto e = check_dimensions(Format::Webp, static_cast<std::uint64_t>(features.width),
                                  static_cast<std::uint64_t>(features.height), limits)) {
        return std::unexpected(std::move(*e));
    }
    img.width = static_cast<std::uint32_t>(features.width);
    img.height = static_cast<std::uint32_t>(features.height);
    img.color_type = features.has_alpha ? ColorType::Rgba : ColorType::Rgb;
    // Size and colour type are set above because the buffer and the stride are derived from them.
    // An opaque image 17 pixels wide has 51 bytes per row.
    img.pixels.resize(img.row_bytes() * img.height);
    const int stride = static_cast<int>(img.row_bytes());
    const std::uint8_t* ok = features.has_alpha
        ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), stride)
        : WebPDecodeRGBInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), stride);
    if (ok == nullptr) return std::unexpected(decode_error(Format::Webp, "bitstream error"));
    return img;
}

}  // namespace tdlib::image::detail

namespace tdlib::image {

Result<std::vector<std::uint8_t>> encode_webp_lossless(const Image& src) {
    // The lossless format stores each side in 14 bits.
    if (src.width == 0 || src.height == 0 || src.width > 16384 || src.height > 16384 || !src.consistent()) {
        return std::unexpected(ImageError{ImageError::Kind::Encode, Format::Webp,
                                          "sides must be 1 to 16384 pixels, got " + std::to_string(src.width) +
                                              "x" + std::to_string(src.height)});
    }
    return detail::or_out_of_memory(Format::Webp, [&]() -> Result<std::vector<std::uint8_t>> {
        // rgba stays empty when src is already 8-bit RGBA, and px then refers to src without a
        // copy. Otherwise px refers to the conversion, which must live until the encoder returns.
        const Image rgba = src.color_type == ColorType::Rgba && src.bit_depth == 8 ? Image{} : detail::rgba8_of(src);
        const Image& px = rgba.pixels.empty() ? src : rgba;
        std::uint8_t* out = nullptr;
        const std::size_t n = WebPEncodeLosslessRGBA(px.pixels.data(), static_cast<int>(px.width),
                                                     static_cast<int>(px.height), static_cast<int>(px.width * 4), &out);
        // libwebp allocated the buffer, so WebPFree has to release it. Taking ownership before the
        // check covers the failure return and a vector copy that throws.
        std::unique_ptr<std::uint8_t, decltype(&WebPFree)> owned(out, &WebPFree);
        if (n == 0 || out == nullptr) {
            return std::unexpected(ImageError{ImageError::Kind::Encode, Format::Webp, "the encoder failed"});
        }
        return std::vector<std::uint8_t>(out, out + n);
    });
}

}  // namespace tdlib::image
