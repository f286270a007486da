// The clipboard message's plaintext: round trips, the exact sizes of the layout, and every limit
// and malformed input failing whole with its nested text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td_application/usecases/clipboard_sync/payload_codec.hpp"

namespace clipboard_sync_payload_codec_test {

namespace {

namespace pc = td_application::usecases::clipboard_sync::payload_codec;
using td_core::Bytes;
using td_core::clipboard::ClipboardRepresentation;
using td_core::clipboard::ClipboardSnapshot;

// Copies the characters alone, with no terminator and no length in front, so payloads built from
// it have to spell out their own length bytes.
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The id is "r" for each representation made here. The layout has no room for an id, as the size
// sum in LayoutSizesAndLimits shows, so the round trip compares format, MIME type and data and
// leaves ids out.
ClipboardRepresentation rep(std::string format, std::string_view data, std::optional<std::string> mime = std::nullopt) {
    return ClipboardRepresentation(td_core::RepresentationId("r"), std::move(format), bytes(data), std::move(mime));
}

// The left operand is a copy that grows and is returned, so a chain of pieces leaves named
// operands as they were.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An envelope with one representation ("t", no MIME, data "x") followed by `tail`.
Bytes one_rep_then(const Bytes& tail) {
    // Numbers are little-endian: eight bytes of time, a count of 1, a format length of 1 and 't',
    // flag 0 for no MIME type, a four-byte data length of 1 and 'x', 19 bytes in all. The envelope
    // is complete there, so the decoder takes whatever `tail` holds as the blob reference
    // extension.
    Bytes b = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 't', 0, 1, 0, 0, 0, 'x'};
    return b + tail;
}

// A valid reference well inside the limits, which the limit tests spoil one field at a time. The
// values stand in the order ticket, entry id, filename, MIME type, size and representation index.
pc::BlobRef file_ref() {
    return pc::BlobRef{bytes("ticket-bytes"), td_core::EntryId("entry-1"), std::string("a.pdf"), std::nullopt, 12, std::nullopt};
}

TEST(PayloadCodec, RoundTripsSnapshotsAndReferences) {
    ClipboardSnapshot s;
    // A negative time shows that the sign survives the eight bytes.
    s.ts_ms = -1234567;
    s.representations.push_back(rep("text/plain", "hello", "text/plain"));
    s.representations.push_back(rep("files", ""));
    // 70,000 bytes do not fit a two-byte length: cut to 16 bits it would come back as 4,464. The
    // empty MIME type differs from the absent one of the representation before it.
    s.representations.push_back(rep("UTF8_STRING", std::string(70'000, 'z'), std::string()));
    auto enc = pc::encode_v3_envelope(s);
    ASSERT_TRUE(enc) << enc.error().message;
    // The encoder's hash has to be the snapshot's own hash in text form, not a hash of the encoded
    // bytes.
    EXPECT_EQ(enc->content_hash, td_core::clipboard::hash_to_text(s.snapshot_hash().bytes()));
    EXPECT_TRUE(enc->content_hash.starts_with("blake3v1:")) << enc->content_hash;

    // Between them the two references have each optional field both present and absent, and the
    // second also has an empty ticket and an empty but present MIME type.
    std::vector<pc::BlobRef> refs = {file_ref(),
                                     pc::BlobRef{{}, td_core::EntryId("entry-1"), std::nullopt, std::string(), 1 << 20, 2}};
    // The result is the envelope and the extension together, while enc->bytes stays without one
    // and is decoded below as the plain case.
    auto full = pc::append_blob_refs_extension(enc->bytes, refs);
    ASSERT_TRUE(full) << full.error().message;

    // Both payloads must give the same snapshot; the extension may change nothing but the
    // references.
    for (const auto& [payload, want_refs] : {std::pair{enc->bytes, std::vector<pc::BlobRef>{}}, std::pair{*full, refs}}) {
        auto dec = pc::decode_v3_envelope(payload);
        ASSERT_TRUE(dec) << dec.error().message;
        EXPECT_EQ(dec->snapshot.ts_ms, s.ts_ms);
        // Stops the test here on a wrong count, since the loop below indexes three
        // representations.
        ASSERT_EQ(dec->snapshot.representations.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(dec->snapshot.representations[i].format_id(), s.representations[i].format_id());
            EXPECT_EQ(dec->snapshot.representations[i].mime_type(), s.representations[i].mime_type());
            EXPECT_EQ(dec->snapshot.representations[i].bytes(), s.representations[i].bytes());
        }
        // An empty MIME type is present, an absent one absent; an absent name stays absent.
        EXPECT_EQ(dec->blob_refs, want_refs);
    }
}

TEST(PayloadCodec, LayoutSizesAndLimits) {
    ClipboardSnapshot empty;
    auto e = pc::encode_v3_envelope(empty);
    ASSERT_TRUE(e);
    // Eight bytes of time and a two-byte count of 0, with no extension after them.
    EXPECT_EQ(e->bytes.size(), 10u);
    auto back = pc::decode_v3_envelope(e->bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->snapshot.representations.empty());
    EXPECT_TRUE(back->blob_refs.empty());

    ClipboardSnapshot one;
    one.representations.push_back(rep("abc", "12345"));
    // 25 bytes: the fixed 10, a two-byte length and "abc", one flag byte for the absent MIME type,
    // a four-byte length and "12345". An absent MIME type costs its flag and no length.
    EXPECT_EQ(pc::encode_v3_envelope(one)->bytes.size(), 10u + 2 + 3 + 1 + 4 + 5);

    ClipboardSnapshot many;
    // The maximum itself is accepted; the one added after the check makes 1025 and is refused.
    for (int i = 0; i < 1024; ++i) many.representations.push_back(rep("f", ""));
    EXPECT_TRUE(pc::encode_v3_envelope(many));
    many.representations.push_back(rep("f", ""));
    EXPECT_EQ(pc::encode_v3_envelope(many).error().message, "encode V3 envelope: representation count 1025 exceeds maximum 1024");

    ClipboardSnapshot long_format;
    // 1025 would still fit a two-byte length, so it is the limit that refuses it and not an
    // overflow. The same holds for the MIME type below.
    long_format.representations.push_back(rep(std::string(1025, 'f'), ""));
    EXPECT_EQ(pc::encode_v3_envelope(long_format).error().message, "encode V3 envelope: format_id length 1025 exceeds maximum 1024");
    ClipboardSnapshot long_mime;
    long_mime.representations.push_back(rep("f", "", std::string(1025, 'm')));
    EXPECT_EQ(pc::encode_v3_envelope(long_mime).error().message, "encode V3 envelope: mime length 1025 exceeds maximum 1024");

    auto ref = file_ref();
    ref.ticket.assign(65'537, 0);
    EXPECT_EQ(pc::append_blob_refs_extension({}, {ref}).error().message,
              "encode V3 blob refs extension: ticket length 65537 exceeds maximum 65536");
    // Starts from a fresh reference, so that the filename alone is over its limit and the
    // oversized ticket cannot be what is reported.
    ref = file_ref();
    ref.filename = std::string(8193, 'n');
    EXPECT_EQ(pc::append_blob_refs_extension({}, {ref}).error().message,
              "encode V3 blob refs extension: filename length 8193 exceeds maximum 8192");
    // Each of the 1025 copies is valid by itself, which leaves the count as the one reason to
    // fail.
    EXPECT_EQ(pc::append_blob_refs_extension({}, std::vector<pc::BlobRef>(1025, file_ref())).error().message,
              "encode V3 blob refs extension: blob ref count 1025 exceeds maximum 1024");
}

// The extension's bytes for one reference, with the marker and what follows it given.
Bytes ext_with_marker(const Bytes& marker_and_rest) {
    // After the magic come a count of 1, an empty ticket with a four-byte length, the entry id
    // 'e', 0xFFFF twice for an absent filename and MIME type, and eight bytes of size. Marker 0
    // ends the reference; marker 1 is followed by a four-byte index.
    return bytes("TDBS") + Bytes{1, 0} + Bytes{0, 0, 0, 0} + Bytes{1, 0, 'e'} + Bytes{0xFF, 0xFF, 0xFF, 0xFF} +
           Bytes{0, 0, 0, 0, 0, 0, 0, 0} + marker_and_rest;
}

TEST(PayloadCodec, MalformedPayloadsFailWholeWithTheirText) {
    struct Case {
        const char* name;
        Bytes payload;
        std::string error;
    };
    // The rows follow the layout from front to back. 0x01, 0x04 reads as 0x0401, which is 1025.
    // Several rows end right after a length that is too large, so they also show that the limit is
    // checked before the bytes are looked for: otherwise the text would be "failed to fill whole
    // buffer". Failures inside the envelope carry the prefix "decode V3 envelope:", those in the
    // extension do not.
    const std::vector<Case> cases = {
        {"short time", {1, 2, 3}, "decode V3 envelope: failed to fill whole buffer"},
        {"too many representations", {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x04}, "decode V3 envelope: rep_count 1025 exceeds maximum 1024"},
        {"long format id", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x01, 0x04}, "decode V3 envelope: format_id_len 1025 exceeds maximum 1024"},
        {"format id not UTF-8", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0xC3},
         "decode V3 envelope: invalid UTF-8 in format_id: incomplete utf-8 byte sequence from index 0"},
        {"has_mime 2", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 't', 2}, "decode V3 envelope: invalid has_mime flag: expected 0 or 1, got 2"},
        {"long mime", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 't', 1, 0x01, 0x04},
         "decode V3 envelope: mime_len 1025 exceeds maximum 1024"},
        {"mime not UTF-8", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 't', 1, 1, 0, 0xFF},
         "decode V3 envelope: invalid UTF-8 in mime: invalid utf-8 sequence of 1 bytes from index 0"},
        {"data too long", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 't', 0, 0x01, 0, 0, 0x10},
         "decode V3 envelope: data_len 268435457 exceeds maximum 268435456"},
        // Declares 256 MiB with five bytes there: refused before anything that size is made.
        {"data beyond the input", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 't', 0, 0, 0, 0, 0x10, 1, 2, 3, 4, 5},
         "decode V3 envelope: failed to fill whole buffer"},
        {"two trailing bytes", one_rep_then({'T', 'D'}), "read V3 blob refs magic: failed to fill whole buffer"},
        {"bad magic", one_rep_then(bytes("TDBX")), "unknown V3 trailing extension"},
        {"no count", one_rep_then(bytes("TDBS") + Bytes{1}), "read blob_ref_count: failed to fill whole buffer"},
        {"too many refs", one_rep_then(bytes("TDBS") + Bytes{0x01, 0x04}), "blob_ref_count 1025 exceeds maximum 1024"},
        {"long ticket", one_rep_then(bytes("TDBS") + Bytes{1, 0, 0x01, 0, 1, 0}), "ticket length 65537 exceeds maximum 65536"},
        {"ticket beyond the input", one_rep_then(bytes("TDBS") + Bytes{1, 0, 9, 0, 0, 0, 1}), "read ticket: failed to fill whole buffer"},
        {"entry id never absent", one_rep_then(bytes("TDBS") + Bytes{1, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
         "entry_id length 65535 exceeds maximum 8192"},
        {"filename not UTF-8", one_rep_then(bytes("TDBS") + Bytes{1, 0, 0, 0, 0, 0, 1, 0, 'e', 1, 0, 0x80}),
         "invalid UTF-8 in filename: invalid utf-8 sequence of 1 bytes from index 0"},
        {"mime cut", one_rep_then(bytes("TDBS") + Bytes{1, 0, 0, 0, 0, 0, 1, 0, 'e', 0xFF, 0xFF, 3, 0, 'a'}),
         "read mime: failed to fill whole buffer"},
        {"size cut", one_rep_then(bytes("TDBS") + Bytes{1, 0, 0, 0, 0, 0, 1, 0, 'e', 0xFF, 0xFF, 0xFF, 0xFF, 1}),
         "read size_bytes: failed to fill whole buffer"},
        {"no marker", one_rep_then(ext_with_marker({})), "read representation_index marker: failed to fill whole buffer"},
        {"marker 2", one_rep_then(ext_with_marker({2})), "invalid representation_index marker byte: 2"},
        {"index cut", one_rep_then(ext_with_marker({1, 0})), "read representation_index: failed to fill whole buffer"},
        {"one trailing byte", one_rep_then(ext_with_marker({0, 7})), "V3 blob refs extension has 1 trailing byte(s)"},
    };
    for (const auto& c : cases) {
        auto dec = pc::decode_v3_envelope(c.payload);
        ASSERT_FALSE(dec) << c.name;
        // Compares the full text, so a changed prefix or nested message fails here too.
        EXPECT_EQ(dec.error().message, c.error) << c.name;
    }

    // An extension of no references decodes as none; the encoder never writes one on its own.
    auto none = pc::decode_v3_envelope(one_rep_then(bytes("TDBS") + Bytes{0, 0}));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->blob_refs.empty());
    // Marker 1 and the bytes 3, 0, 0, 0 give index 3. The envelope holds one representation, so
    // decoding does not check the index against their number.
    auto absent = pc::decode_v3_envelope(one_rep_then(ext_with_marker({1, 3, 0, 0, 0})));
    ASSERT_TRUE(absent) << absent.error().message;
    ASSERT_EQ(absent->blob_refs.size(), 1u);
    // The length 0xFFFF has to come back as no value, not as an empty string.
    EXPECT_FALSE(absent->blob_refs[0].filename);
    EXPECT_FALSE(absent->blob_refs[0].mime);
    EXPECT_EQ(absent->blob_refs[0].representation_index, 3u);
}

}  // namespace

}  // namespace clipboard_sync_payload_codec_test
