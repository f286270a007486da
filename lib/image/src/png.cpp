// PNG through libpng. libpng reports errors by longjmp, so the functions that call it keep every
// object with a destructor outside the setjmp region (in a context declared before it).
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "codecs.hpp"

namespace tdlib::image::detail {
namespace {

// Converts between PNG bytes in memory and Image pixels, in both directions. decode_png and
// encode_png each own a context object, create the libpng structs, hand the work to run_read or
// run_write, and destroy the structs before looking at the result. libpng reaches the context
// through its io and error pointers: the byte callbacks move data, and the error callbacks store
// the message and jump back to the setjmp in the run function, which returns false.
struct PngReader {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
    std::string error;
    Image image;
    std::optional<ImageError> refused;
};

void read_bytes(png_structp png, png_bytep out, std::size_t n) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
    // pos never exceeds the size, so the subtraction cannot wrap. png_error does not return, so
    // the copy below runs only when all n bytes are there: with 10 bytes and pos at 8, asking for
    // 4 fails and copies nothing.
    if (n > r->data.size() - r->pos) png_error(png, "unexpected end of data");
    std::memcpy(out, r->data.data() + r->pos, n);
    r->pos += n;
}

void on_read_error(png_structp png, png_const_charp msg) {
    auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
    // Copied before the jump, because libpng may have built the text in a stack frame that the
    // jump discards.
    r->error = msg;
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

ColorType from_png(int png_color) {
    switch (png_color) {
        case PNG_COLOR_TYPE_GRAY: return ColorType::Gray;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return ColorType::GrayAlpha;
        case PNG_COLOR_TYPE_RGB: return ColorType::Rgb;
        // Palette images do not end up here from run_read: they are expanded to RGB first, and to
        // RGBA when they carry transparency.
        default: return ColorType::Rgba;
    }
}

int to_png(ColorType c) {
    switch (c) {
        case ColorType::Gray: return PNG_COLOR_TYPE_GRAY;
        case ColorType::GrayAlpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
        case ColorType::Rgb: return PNG_COLOR_TYPE_RGB;
        case ColorType::Rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
    }
    return PNG_COLOR_TYPE_RGB_ALPHA;
}

// Returns false when libpng failed (message in r.error) or the size was refused (r.refused).
bool run_read(png_structp png, png_infop info, PngReader& r, const DecodeLimits& limits) {
    // Armed before any other libpng call in this function, since each of them may jump. The same
    // holds in run_write.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &r, read_bytes);
    // Dimensions are checked against our own limit below; this only lifts libpng's default cap.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, color = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
    if (auto e = check_dimensions(Format::Png, width, height, limits)) {
        r.refused = std::move(e);
        return false;
    }
    // Together these three expansions leave 8 or 16 bits per sample and no palette. A 1-bit gray
    // sample of 1 becomes 255, and a palette image with a tRNS chunk becomes 8-bit RGBA.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    // Seven for an Adam7 image, otherwise one. Later passes fill in pixels around those of earlier
    // ones, so the rows must keep their contents between passes.
    const int passes = png_set_interlace_handling(png);
    // Has to follow the transformations above: the colour type, depth and row size read below then
    // describe the expanded rows, not the ones stored in the file.
    png_read_update_info(png, info);

    Image& img = r.image;
    img.width = width;
    img.height = height;
    img.color_type = from_png(png_get_color_type(png, info));
    img.bit_depth = static_cast<std::uint8_t>(png_get_bit_depth(png, info));
    if (img.bit_depth != 8 && img.bit_depth != 16) png_error(png, "unexpected bit depth after expansion");
    const std::size_t row = png_get_rowbytes(png, info);
    // png_read_row writes this many bytes, while the buffer is later read in steps of row_bytes(),
    // so the two must agree. A 5-pixel 16-bit RGB row takes 5 * 3 * 2 = 30 bytes.
    if (row != img.row_bytes()) png_error(png, "unexpected row size");
    // decode_png compares this exact text to report an out-of-memory error instead of a decode
    // error, so both must change together.
    if (!detail::try_resize(img.pixels, row * height)) png_error(png, "out of memory");
    // Row by row into the one buffer: a table of row pointers would cost 8 bytes per row, more
    // than the pixels themselves for a tall, narrow image. Interlaced images take several passes.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, img.pixels.data() + row * y, nullptr);
    return true;
}

struct PngWriter {
    std::vector<std::uint8_t> out;
    std::string error;
};

void write_bytes(png_structp png, png_bytep data, std::size_t n) {
    auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
    // No exception may cross libpng's frames.
    bool grown = true;
    try {
        w->out.insert(w->out.end(), data, data + n);
    } catch (const std::exception&) {
        grown = false;
    }
    // Raised outside the catch block: a longjmp out of the handler would skip the end of the
    // exception's lifetime.
    if (!grown) png_error(png, "out of memory");
}
void flush_noop(png_structp) {}

void on_write_error(png_structp png, png_const_charp msg) {
    auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
    w->error = msg;
    png_longjmp(png, 1);
}

bool run_write(png_structp png, png_infop info, PngWriter& w, const Image& img) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, &w, write_bytes, flush_noop);
    // Fixed settings keep the output a pure function of the pixels.
    png_set_compression_level(png, 6);
    // Allows libpng to pick among the PNG filters for each row.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, img.width, img.height, img.bit_depth, to_png(img.color_type), PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    const std::size_t row = img.row_bytes();
    // Rows go out as they are stored, so 16-bit samples must already be big-endian, the byte order
    // PNG uses.
    for (std::uint32_t y = 0; y < img.height; ++y) png_write_row(png, img.pixels.data() + row * y);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

Result<Image> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    PngReader r{bytes};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_read_error, on_warning);
    if (png == nullptr) return std::unexpected(decode_error(Format::Png, "out of memory"));
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::unexpected(decode_error(Format::Png, "out of memory"));
    }
    const bool ok = run_read(png, info, r, limits);
    png_destroy_read_struct(&png, &info, nullptr);
    // A refusal leaves r.error empty, so it is handled before the message is used.
    if (r.refused) return std::unexpected(std::move(*r.refused));
    if (!ok && r.error == "out of memory") return std::unexpected(out_of_memory(Format::Png));
    if (!ok) return std::unexpected(decode_error(Format::Png, r.error));
    return std::move(r.image);
}

}  // namespace tdlib::image::detail

namespace tdlib::image {

Result<std::vector<std::uint8_t>> encode_png(const Image& img) {
    // PNG stores each side in 31 bits and forbids zero. The buffer is checked here because
    // run_write reads height rows of row_bytes() from it with no check of its own.
    if (img.width == 0 || img.height == 0 || img.width > 0x7fffffff || img.height > 0x7fffffff ||
        !img.consistent()) {
        return std::unexpected(ImageError{ImageError::Kind::InvalidDimensions, Format::Png,
                                          "pixel buffer does not match a valid PNG size"});
    }
    detail::PngWriter w;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, detail::on_write_error, detail::on_warning);
    if (png == nullptr) return std::unexpected(detail::encode_error(Format::Png, "out of memory"));
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return std::unexpected(detail::encode_error(Format::Png, "out of memory"));
    }
    const bool ok = detail::run_write(png, info, w, img);
    png_destroy_write_struct(&png, &info);
    if (!ok && w.error == "out of memory") return std::unexpected(detail::out_of_memory(Format::Png));
    if (!ok) return std::unexpected(detail::encode_error(Format::Png, w.error));
    return std::move(w.out);
}

}  // namespace tdlib::image
