// JPEG through libjpeg-turbo. Errors arrive by longjmp (see png.cpp for the same pattern).
#include <cstdio>  // jpeglib.h needs FILE
#include <csetjmp>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs.hpp"

namespace tdlib::image::detail {
namespace {

// Decodes a JPEG held in memory into 8-bit gray or RGB pixels. decode_jpeg owns the libjpeg state,
// the error manager and the result, and run does the decoding. A failure inside libjpeg formats
// its text into JpegError and jumps back to the setjmp in run, which returns false; decode_jpeg
// then destroys the decompressor and turns the outcome into an image or an error.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// Warnings are quiet, except a premature end of data: a truncated file is a failure, not a
// picture padded with grey.
void on_message(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
}

struct JpegReader {
    Image image;
    std::optional<ImageError> refused;
    bool cmyk = false;
    bool inverted = false;
};

bool run(jpeg_decompress_struct& cinfo, JpegError& err, JpegReader& r, std::span<const std::uint8_t> bytes,
         const DecodeLimits& limits) {
    // Yields 0 on the direct call and 1 after the longjmp in on_error, so it has to precede the
    // first libjpeg call that can fail. The reader and the message live in the caller and outlast
    // the jump.
    if (setjmp(err.jump)) return false;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    if (auto e = check_dimensions(Format::Jpeg, cinfo.image_width, cinfo.image_height, limits)) {
        r.refused = std::move(e);
        return false;
    }
    // The output colour space has to be chosen after the header is read and before
    // jpeg_start_decompress, which derives output_components from it.
    switch (cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE: cinfo.out_color_space = JCS_GRAYSCALE; break;
        case JCS_CMYK:
        case JCS_YCCK:
            cinfo.out_color_space = JCS_CMYK;
            r.cmyk = true;
            // Adobe writers store CMYK inverted.
            r.inverted = cinfo.saw_Adobe_marker;
            break;
        default: cinfo.out_color_space = JCS_RGB; break;
    }
    jpeg_start_decompress(&cinfo);
    Image& img = r.image;
    img.width = cinfo.output_width;
    img.height = cinfo.output_height;
    img.bit_depth = 8;
    img.color_type = cinfo.out_color_space == JCS_GRAYSCALE ? ColorType::Gray : ColorType::Rgb;
    const std::size_t in_row = std::size_t{cinfo.output_width} * cinfo.output_components;
    // CMYK rows are read one at a time into the tail of the buffer, then folded to RGB.
    std::vector<std::uint8_t>& px = img.pixels;
    if (!try_resize(px, std::size_t{img.height} * img.row_bytes() + (r.cmyk ? in_row : 0))) {
        r.refused = out_of_memory(Format::Jpeg);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        // Taken before jpeg_read_scanlines, which advances output_scanline.
        const std::size_t y = cinfo.output_scanline;
        JSAMPROW row = r.cmyk ? px.data() + std::size_t{img.height} * img.row_bytes() : px.data() + y * in_row;
        jpeg_read_scanlines(&cinfo, &row, 1);
        if (r.cmyk) {
            std::uint8_t* out = px.data() + y * img.row_bytes();
            for (std::size_t x = 0; x < img.width; ++x) {
                unsigned c = row[x * 4], m = row[x * 4 + 1], yy = row[x * 4 + 2], k = row[x * 4 + 3];
                // After this step 255 means no ink, so colour and black multiply into light: plain
                // c = 155 and k = 55 become 100 and 200, and red is 100 * 200 / 255 = 78.
                if (!r.inverted) { c = 255 - c; m = 255 - m; yy = 255 - yy; k = 255 - k; }
                out[x * 3 + 0] = static_cast<std::uint8_t>(c * k / 255);
                out[x * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
                out[x * 3 + 2] = static_cast<std::uint8_t>(yy * k / 255);
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    // Drops the scratch row, leaving exactly height * row_bytes() bytes.
    if (r.cmyk) px.resize(std::size_t{img.height} * img.row_bytes());
    return true;
}

}  // namespace

Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    // Set after jpeg_std_error, which fills in the whole handler table and would overwrite these
    // two.
    err.mgr.error_exit = on_error;
    err.mgr.emit_message = on_message;
    JpegReader r;
    const bool ok = run(cinfo, err, r, bytes, limits);
    jpeg_destroy_decompress(&cinfo);
    // A refusal also makes run return false but leaves err.message empty, so it is tested before
    // ok.
    if (r.refused) return std::unexpected(std::move(*r.refused));
    if (!ok) return std::unexpected(decode_error(Format::Jpeg, err.message));
    return std::move(r.image);
}

}  // namespace tdlib::image::detail
