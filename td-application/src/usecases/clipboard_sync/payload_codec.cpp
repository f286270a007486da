/*
 * Turns a clipboard snapshot into one little-endian byte buffer and back, with an optional
 * trailing list of blob references. encode_v3_envelope writes the representations and derives the
 * content hash; append_blob_refs_extension may then add the list behind them. decode_v3_envelope
 * passes a single Reader through both parts in that order, so each read begins where the previous
 * one ended. Lengths and counts are held to the same maximums on both sides, and a change to the
 * layout has to be made in writer and reader together.
 */
#include "td_application/usecases/clipboard_sync/payload_codec.hpp"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

#include "tdlib/text/utf8.hpp"

namespace td_application::usecases::clipboard_sync::payload_codec {

namespace {

using td_core::Bytes;

// Appends an integer low byte first, whatever the byte order of the machine: a u16 of 0x1234 goes
// out as 34 12. The number of bytes is the size of T, so the type an argument has at the call is
// part of the format.
template <class T>
void put_le(Bytes& out, T value) {
    using U = std::make_unsigned_t<T>;
    const auto v = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void put_text(Bytes& out, std::string_view text) {
    put_bytes(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string too_long(std::string_view field, std::size_t length, std::size_t max) {
    return fmt::format("{} length {} exceeds maximum {}", field, length, max);
}

// Reads from the front; running out of bytes is the one error of every read.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    std::size_t left() const { return in_.size() - at_; }

    // Hands out a view into the input, not a copy: it is good only while the payload lives. A
    // failed take leaves the position where it was.
    std::expected<std::span<const std::uint8_t>, std::string> take(std::size_t n) {
        // Compared with what is left rather than by adding n to the position, a sum that a huge n
        // could wrap around.
        if (n > left()) return std::unexpected(std::string("failed to fill whole buffer"));
        auto out = in_.subspan(at_, n);
        at_ += n;
        return out;
    }

    template <class T>
    std::expected<T, std::string> le() {
        auto b = take(sizeof(T));
        if (!b) return std::unexpected(b.error());
        std::make_unsigned_t<T> v = 0;
        // Each byte is widened to the target type before the shift; as a plain int it could not be
        // shifted far enough for a 64-bit value. Bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234.
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>((*b)[i]) << (8 * i);
        return static_cast<T>(v);
    }

    // `n` bytes that must be UTF-8; `field` names them in the error.
    std::expected<std::string, std::string> text(std::size_t n, std::string_view field, std::string_view read_prefix = {}) {
        auto b = take(n);
        if (!b) return std::unexpected(fmt::format("{}{}", read_prefix, b.error()));
        std::string_view view(reinterpret_cast<const char*>(b->data()), b->size());
        if (auto ok = tdlib::text::validate_utf8(view); !ok) {
            return std::unexpected(fmt::format("invalid UTF-8 in {}: {}", field, ok.error().to_string()));
        }
        return std::string(view);
    }

private:
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
};

// Declares var as the whole expected and, on an error, leaves the enclosing function with that
// error unchanged. It expands to two statements in the caller's scope, so it cannot be the body of
// an if without braces.
#define TD_CODEC_TRY(var, expr)                                   \
    auto var = (expr);                                            \
    if (!var) return std::unexpected(std::move(var).error())

// Leaves the reader on the first byte behind the last representation, where read_blob_refs goes
// on. Each length is checked against its maximum before its bytes are taken, and the count before
// memory is reserved for it.
std::expected<td_core::clipboard::ClipboardSnapshot, std::string> read_representations(Reader& r) {
    td_core::clipboard::ClipboardSnapshot snapshot;
    TD_CODEC_TRY(ts, r.le<std::int64_t>());
    snapshot.ts_ms = *ts;
    TD_CODEC_TRY(count, r.le<std::uint16_t>());
    if (*count > kMaxRepresentations) return std::unexpected(fmt::format("rep_count {} exceeds maximum {}", *count, kMaxRepresentations));
    snapshot.representations.reserve(*count);
    for (std::uint16_t i = 0; i < *count; ++i) {
        TD_CODEC_TRY(format_len, r.le<std::uint16_t>());
        if (*format_len > kMaxFormatIdLen) {
            return std::unexpected(fmt::format("format_id_len {} exceeds maximum {}", *format_len, kMaxFormatIdLen));
        }
        TD_CODEC_TRY(format_id, r.text(*format_len, "format_id"));
        TD_CODEC_TRY(has_mime, r.le<std::uint8_t>());
        std::optional<std::string> mime;
        if (*has_mime == 1) {
            TD_CODEC_TRY(mime_len, r.le<std::uint16_t>());
            if (*mime_len > kMaxMimeLen) return std::unexpected(fmt::format("mime_len {} exceeds maximum {}", *mime_len, kMaxMimeLen));
            TD_CODEC_TRY(m, r.text(*mime_len, "mime"));
            mime = std::move(*m);
        } else if (*has_mime != 0) {
            return std::unexpected(fmt::format("invalid has_mime flag: expected 0 or 1, got {}", *has_mime));
        }
        TD_CODEC_TRY(data_len, r.le<std::uint32_t>());
        if (*data_len > kMaxDataLen) return std::unexpected(fmt::format("data_len {} exceeds maximum {}", *data_len, kMaxDataLen));
        TD_CODEC_TRY(data, r.take(*data_len));
        // Ids are not part of the encoded bytes, so each decoded representation gets a new one.
        snapshot.representations.emplace_back(td_core::RepresentationId(td_core::new_random_id()), std::move(*format_id),
                                              Bytes(data->begin(), data->end()), std::move(mime));
    }
    return snapshot;
}

std::string read_failed(std::string_view field, const std::string& error) { return fmt::format("read {}: {}", field, error); }

// A u16 length and that many bytes of UTF-8; with `optional`, the length 0xFFFF means absent.
std::expected<std::optional<std::string>, std::string> read_short_string(Reader& r, std::string_view field, bool optional) {
    auto len = r.le<std::uint16_t>();
    if (!len) return std::unexpected(read_failed(field, len.error()));
    // Tested before the maximum, so that the marker is not reported as an excessive length. With
    // optional false the result always holds a string, possibly empty, which is why read_blob_ref
    // can dereference entry_id twice.
    if (optional && *len == kAbsentString) return std::optional<std::string>();
    if (*len > kMaxShortString) return std::unexpected(too_long(field, *len, kMaxShortString));
    auto text = r.text(*len, field, fmt::format("read {}: ", field));
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

std::expected<BlobRef, std::string> read_blob_ref(Reader& r) {
    BlobRef ref;
    auto ticket_len = r.le<std::uint32_t>();
    if (!ticket_len) return std::unexpected(read_failed("ticket", ticket_len.error()));
    if (*ticket_len > kMaxTicketLen) return std::unexpected(too_long("ticket", *ticket_len, kMaxTicketLen));
    auto ticket = r.take(*ticket_len);
    if (!ticket) return std::unexpected(read_failed("ticket", ticket.error()));
    ref.ticket.assign(ticket->begin(), ticket->end());
    TD_CODEC_TRY(entry_id, read_short_string(r, "entry_id", false));
    ref.entry_id = td_core::EntryId(std::move(**entry_id));
    TD_CODEC_TRY(filename, read_short_string(r, "filename", true));
    ref.filename = std::move(*filename);
    TD_CODEC_TRY(mime, read_short_string(r, "mime", true));
    ref.mime = std::move(*mime);
    auto size = r.le<std::uint64_t>();
    if (!size) return std::unexpected(read_failed("size_bytes", size.error()));
    ref.size_bytes = *size;
    auto marker = r.le<std::uint8_t>();
    if (!marker) return std::unexpected(fmt::format("read representation_index marker: {}", marker.error()));
    // The u32 follows only a marker of 1: index 3 is stored as 01 03 00 00 00, no index as the
    // single byte 00.
    if (*marker == 1) {
        auto index = r.le<std::uint32_t>();
        if (!index) return std::unexpected(read_failed("representation_index", index.error()));
        ref.representation_index = *index;
    } else if (*marker != 0) {
        return std::unexpected(fmt::format("invalid representation_index marker byte: {}", *marker));
    }
    return ref;
}

std::expected<std::vector<BlobRef>, std::string> read_blob_refs(Reader& r) {
    std::vector<BlobRef> refs;
    // An envelope that ends with its representations is valid and has no references. Any byte
    // beyond them must begin the extension, so a tail shorter than the magic is an error too.
    if (r.left() == 0) return refs;
    auto magic = r.take(kBlobRefsMagic.size());
    if (!magic) return std::unexpected(fmt::format("read V3 blob refs magic: {}", magic.error()));
    if (std::memcmp(magic->data(), kBlobRefsMagic.data(), kBlobRefsMagic.size()) != 0) {
        return std::unexpected(std::string("unknown V3 trailing extension"));
    }
    auto count = r.le<std::uint16_t>();
    if (!count) return std::unexpected(read_failed("blob_ref_count", count.error()));
    if (*count > kMaxBlobRefs) return std::unexpected(fmt::format("blob_ref_count {} exceeds maximum {}", *count, kMaxBlobRefs));
    refs.reserve(*count);
    for (std::uint16_t i = 0; i < *count; ++i) {
        TD_CODEC_TRY(ref, read_blob_ref(r));
        refs.push_back(std::move(*ref));
    }
    // The extension must be the last thing in the payload: a second one appended behind the first
    // is refused here.
    if (r.left() != 0) return std::unexpected(fmt::format("V3 blob refs extension has {} trailing byte(s)", r.left()));
    return refs;
}

}  // namespace

std::expected<void, std::string> write_short_string(Bytes& out, std::string_view text, std::string_view field) {
    // The limit must stay below 0xFFFF: a text of exactly that length would be read back as
    // absent, and a longer one would lose the upper bits of its length in the cast.
    if (text.size() > kMaxShortString) return std::unexpected(too_long(field, text.size(), kMaxShortString));
    put_le(out, static_cast<std::uint16_t>(text.size()));
    put_text(out, text);
    return {};
}

std::expected<void, std::string> write_optional_short_string(Bytes& out, const std::optional<std::string>& text,
                                                             std::string_view field) {
    if (!text) {
        put_le(out, kAbsentString);
        return {};
    }
    return write_short_string(out, *text, field);
}

// Checks and measures all representations in a first pass and writes them in a second, so an
// oversized field fails before the output is allocated. The narrowing casts of the second pass
// rely on those checks.
std::expected<EncodedEnvelope, PayloadCodecError> encode_v3_envelope(const td_core::clipboard::ClipboardSnapshot& snapshot) {
    const auto fail = [](std::string message) {
        return std::unexpected(PayloadCodecError{fmt::format("encode V3 envelope: {}", message)});
    };
    const auto& reps = snapshot.representations;
    if (reps.size() > kMaxRepresentations) {
        return fail(fmt::format("representation count {} exceeds maximum {}", reps.size(), kMaxRepresentations));
    }
    // Sized once: a large representation is copied exactly once.
    std::size_t size = 10;
    for (const auto& rep : reps) {
        if (rep.format_id().size() > kMaxFormatIdLen) {
            return fail(fmt::format("format_id length {} exceeds maximum {}", rep.format_id().size(), kMaxFormatIdLen));
        }
        if (rep.mime_type() && rep.mime_type()->size() > kMaxMimeLen) {
            return fail(fmt::format("mime length {} exceeds maximum {}", rep.mime_type()->size(), kMaxMimeLen));
        }
        if (rep.bytes().size() > kMaxDataLen) {
            return fail(fmt::format("data length {} exceeds maximum {}", rep.bytes().size(), kMaxDataLen));
        }
        // Follows the write loop below field by field, and a field added there needs its size
        // here. Format "text", MIME type "text/plain" and 5 data bytes take 2+4+1+12+4+5 = 28, so
        // 38 with the 10 for timestamp and count.
        size += 2 + rep.format_id().size() + 1 + (rep.mime_type() ? 2 + rep.mime_type()->size() : 0) + 4 + rep.bytes().size();
    }
    EncodedEnvelope out;
    out.bytes.reserve(size);
    put_le(out.bytes, snapshot.ts_ms);
    put_le(out.bytes, static_cast<std::uint16_t>(reps.size()));
    for (const auto& rep : reps) {
        put_le(out.bytes, static_cast<std::uint16_t>(rep.format_id().size()));
        put_text(out.bytes, rep.format_id());
        if (rep.mime_type()) {
            out.bytes.push_back(1);
            put_le(out.bytes, static_cast<std::uint16_t>(rep.mime_type()->size()));
            put_text(out.bytes, *rep.mime_type());
        } else {
            out.bytes.push_back(0);
        }
        put_le(out.bytes, static_cast<std::uint32_t>(rep.bytes().size()));
        put_bytes(out.bytes, rep.bytes());
    }
    // Taken from the snapshot, not from the encoded bytes, so references appended later leave it
    // unchanged.
    out.content_hash = td_core::clipboard::hash_to_text(snapshot.snapshot_hash().bytes());
    return out;
}

// Owns the buffer it extends: if a reference breaks a limit midway, the partly written bytes are
// dropped with it. An empty list still writes the magic and a count of 0, which decodes to the
// same result as no extension.
std::expected<Bytes, PayloadCodecError> append_blob_refs_extension(Bytes envelope, const std::vector<BlobRef>& refs) {
    const auto fail = [](std::string message) {
        return std::unexpected(PayloadCodecError{fmt::format("encode V3 blob refs extension: {}", message)});
    };
    if (refs.size() > kMaxBlobRefs) return fail(fmt::format("blob ref count {} exceeds maximum {}", refs.size(), kMaxBlobRefs));
    put_text(envelope, kBlobRefsMagic);
    put_le(envelope, static_cast<std::uint16_t>(refs.size()));
    for (const auto& ref : refs) {
        if (ref.ticket.size() > kMaxTicketLen) return fail(too_long("ticket", ref.ticket.size(), kMaxTicketLen));
        put_le(envelope, static_cast<std::uint32_t>(ref.ticket.size()));
        put_bytes(envelope, ref.ticket);
        if (auto w = write_short_string(envelope, ref.entry_id.str(), "entry_id"); !w) return fail(w.error());
        if (auto w = write_optional_short_string(envelope, ref.filename, "filename"); !w) return fail(w.error());
        if (auto w = write_optional_short_string(envelope, ref.mime, "mime"); !w) return fail(w.error());
        // put_le writes as many bytes as the field's type has; the reader expects 8 here and 4 for
        // representation_index.
        put_le(envelope, ref.size_bytes);
        if (ref.representation_index) {
            envelope.push_back(1);
            put_le(envelope, *ref.representation_index);
        } else {
            envelope.push_back(0);
        }
    }
    return envelope;
}

// The result holds its own copies, so the payload may go once this returns. Only errors from the
// representations get the prefix; those from the extension keep their own text.
std::expected<DecodedEnvelope, PayloadCodecError> decode_v3_envelope(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    auto snapshot = read_representations(r);
    if (!snapshot) return std::unexpected(PayloadCodecError{fmt::format("decode V3 envelope: {}", snapshot.error())});
    auto refs = read_blob_refs(r);
    if (!refs) return std::unexpected(PayloadCodecError{std::move(refs).error()});
    return DecodedEnvelope{std::move(*snapshot), std::move(*refs)};
}

}  // namespace td_application::usecases::clipboard_sync::payload_codec
