// GIF through giflib: the first frame, composed onto the logical screen.
#include <gif_lib.h>

#include <cstring>
#include <memory>

#include "codecs.hpp"

namespace tdlib::image::detail {
namespace {

struct GifSource {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
};

// Feeds giflib from memory through the GifSource in UserData. At the end of the data it returns
// fewer bytes than asked, down to 0, which giflib treats as a failed read and decode_gif passes on
// as a Decode error.
int read_bytes(GifFileType* gif, GifByteType* out, int n) {
    auto* s = static_cast<GifSource*>(gif->UserData);
    const std::size_t want = n < 0 ? 0 : static_cast<std::size_t>(n);
    const std::size_t take = std::min(want, s->data.size() - s->pos);
    std::memcpy(out, s->data.data() + s->pos, take);
    s->pos += take;
    return static_cast<int>(take);
}

std::string gif_message(int code) {
    // giflib returns null for a code it does not know, and building a string from null is
    // undefined.
    const char* m = GifErrorString(code);
    return m != nullptr ? m : "unknown error";
}

struct GifCloser {
    void operator()(GifFileType* g) const {
        int ignored = 0;
        DGifCloseFile(g, &ignored);
    }
};

}  // namespace

Result<Image> decode_gif(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    // Declared before the handle so that it outlives it: giflib keeps a pointer to it until the
    // file is closed, which GifCloser does on each return path.
    GifSource src{bytes};
    int code = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, read_bytes, &code));
    if (!gif) return std::unexpected(decode_error(Format::Gif, gif_message(code)));

    // Kept across records because the graphics extension comes before the image it applies to. The
    // initial value is negative and so matches no palette index.
    int transparent = NO_TRANSPARENT_COLOR;
    while (true) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
            return std::unexpected(decode_error(Format::Gif, gif_message(gif->Error)));
        }
        if (type == TERMINATE_RECORD_TYPE) return std::unexpected(decode_error(Format::Gif, "no image frame"));
        if (type == EXTENSION_RECORD_TYPE) {
            int ext_code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &ext_code, &ext) == GIF_ERROR) {
                return std::unexpected(decode_error(Format::Gif, gif_message(gif->Error)));
            }
            if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
                GraphicsControlBlock gcb{};
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            // The rest of the extension's sub-blocks must be consumed up to the terminator, where
            // giflib sets ext to null; otherwise the next record type would be read from the
            // middle of the extension.
            while (ext != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) {
                    return std::unexpected(decode_error(Format::Gif, gif_message(gif->Error)));
                }
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;

        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
            return std::unexpected(decode_error(Format::Gif, gif_message(gif->Error)));
        }
        const GifImageDesc& d = gif->Image;
        const std::uint64_t fw = d.Width > 0 ? static_cast<std::uint64_t>(d.Width) : 0;
        const std::uint64_t fh = d.Height > 0 ? static_cast<std::uint64_t>(d.Height) : 0;
        std::uint64_t sw = gif->SWidth > 0 ? static_cast<std::uint64_t>(gif->SWidth) : 0;
        std::uint64_t sh = gif->SHeight > 0 ? static_cast<std::uint64_t>(gif->SHeight) : 0;
        if (sw == 0 || sh == 0) {  // no logical screen: the frame is the picture
            sw = fw;
            sh = fh;
        }
        // Both sizes need the check because each sizes its own buffer: the screen the RGBA pixels,
        // the frame the palette indices. A frame can declare a larger size than the screen.
        if (auto e = check_dimensions(Format::Gif, sw, sh, limits)) return std::unexpected(std::move(*e));
        if (auto e = check_dimensions(Format::Gif, fw, fh, limits)) return std::unexpected(std::move(*e));
        const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
        if (map == nullptr) return std::unexpected(decode_error(Format::Gif, "no colour map"));

        std::vector<std::uint8_t> index(fw * fh);
        if (d.Interlace) {
            // Interlaced rows arrive in four passes and are stored at their final place: for 10
            // rows the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
            static constexpr std::uint64_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (std::uint64_t y = start[pass]; y < fh; y += step[pass]) {
                    if (DGifGetLine(gif.get(), index.data() + y * fw, static_cast<int>(fw)) == GIF_ERROR) {
                        return std::unexpected(decode_error(Format::Gif, gif_message(gif->Error)));
                    }
                }
            }
        } else {
            for (std::uint64_t y = 0; y < fh; ++y) {
                if (DGifGetLine(gif.get(), index.data() + y * fw, static_cast<int>(fw)) == GIF_ERROR) {
                    return std::unexpected(decode_error(Format::Gif, gif_message(gif->Error)));
                }
            }
        }

        Image img;
        img.width = static_cast<std::uint32_t>(sw);
        img.height = static_cast<std::uint32_t>(sh);
        img.pixels.assign(sw * sh * 4, 0);  // uncovered screen is transparent
        const std::uint64_t left = d.Left > 0 ? static_cast<std::uint64_t>(d.Left) : 0;
        const std::uint64_t top = d.Top > 0 ? static_cast<std::uint64_t>(d.Top) : 0;
        // Parts of the frame outside the screen are cut off: with a screen 10 wide, left 8 and a
        // frame 5 wide, only columns 0 and 1 are drawn.
        for (std::uint64_t y = 0; y < fh && top + y < sh; ++y) {
            for (std::uint64_t x = 0; x < fw && left + x < sw; ++x) {
                const int i = index[y * fw + x];
                // A skipped pixel keeps alpha 0. The ColorCount test keeps the lookup inside a
                // colour map that is shorter than the range of indices.
                if (i == transparent || i >= map->ColorCount) continue;
                std::uint8_t* o = img.pixels.data() + ((top + y) * sw + left + x) * 4;
                o[0] = map->Colors[i].Red;
                o[1] = map->Colors[i].Green;
                o[2] = map->Colors[i].Blue;
                o[3] = 0xff;
            }
        }
        // A frame that covers the whole screen with opaque pixels comes out as RGB; a single
        // uncovered or transparent pixel keeps the result RGBA.
        strip_opaque_alpha(img);
        return img;
    }
}

}  // namespace tdlib::image::detail
