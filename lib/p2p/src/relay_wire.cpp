/*
 * Builds and parses the relay's control frames and moves them over a TCP socket. On the way out,
 * write has encode put the header before the payload. On the way in, read takes the three header
 * bytes, lets decode_head check them and only then allocates and fetches the payload. The payload
 * helpers touch no socket and come in pairs: read_dialler_address and read_members take apart what
 * dialler_address and members_payloads build.
 */
#include "relay_wire.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tdlib::p2p::relay_wire {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Completions give a tuple with the error code first instead of throwing, so each co_await with it
// has to test ec itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint8_t> encode(Type type, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(3 + payload.size());
    out.push_back(static_cast<std::uint8_t>(type));
    // High byte first: 300 payload bytes give 1 and 44, which decode_head joins again as (1 << 8)
    // | 44. That side refuses more than kMaxPayload, so callers must stay within it.
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

namespace {

// Signer and verifier must build the same bytes. Neither label is a prefix of the other, so a
// signature made for registering cannot pass as one for dialling, whatever the challenge.
std::vector<std::uint8_t> labelled(std::string_view label, std::span<const std::uint8_t> challenge, const EndpointId& id) {
    std::vector<std::uint8_t> m(label.begin(), label.end());
    m.insert(m.end(), challenge.begin(), challenge.end());
    m.insert(m.end(), id.bytes.begin(), id.bytes.end());
    return m;
}

}  // namespace

std::vector<std::uint8_t> proof_message(std::span<const std::uint8_t> challenge, const EndpointId& id) {
    return labelled("tandrel relay registration v1", challenge, id);
}

std::vector<std::uint8_t> dial_proof_message(std::span<const std::uint8_t> challenge, const EndpointId& target) {
    return labelled("tandrel relay dial v1", challenge, target);
}

std::vector<std::uint8_t> dialler_address(const boost::asio::ip::address& from) {
    // An IPv4-mapped IPv6 address counts as IPv6 here and gives 16 bytes.
    if (from.is_v4()) {
        const auto b = from.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    const auto b = from.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

std::optional<boost::asio::ip::address> read_dialler_address(std::span<const std::uint8_t> payload) {
    // The length alone picks the family; an empty payload ends as nullopt.
    if (payload.size() == 4) return asio::ip::address_v4({payload[0], payload[1], payload[2], payload[3]});
    if (payload.size() != 16) return std::nullopt;
    asio::ip::address_v6::bytes_type b{};
    std::copy(payload.begin(), payload.end(), b.begin());
    return asio::ip::address_v6(b);
}

std::vector<std::vector<std::uint8_t>> members_payloads(std::span<const EndpointId> keys) {
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t at = 0;
    // The body runs once even for no keys, giving a frame of just the flags byte, which clears the
    // list. 35 keys give frames of 15, 15 and 5, with kNewList on the first alone.
    do {
        const auto n = std::min(kKeysPerMembersFrame, keys.size() - at);
        std::vector<std::uint8_t> payload;
        payload.reserve(1 + n * 32);
        payload.push_back(at == 0 ? kNewList : 0);
        for (std::size_t i = at; i < at + n; ++i) payload.insert(payload.end(), keys[i].bytes.begin(), keys[i].bytes.end());
        frames.push_back(std::move(payload));
        at += n;
    } while (at < keys.size());
    return frames;
}

std::optional<MembersList> read_members(std::span<const std::uint8_t> payload) {
    constexpr std::size_t kKey = EndpointId{}.bytes.size();
    // A lone flags byte is valid and means no keys. 65 bytes hold two keys, while 64 leave a
    // remainder of 31 and are refused.
    if (payload.empty() || (payload.size() - 1) % kKey != 0) return std::nullopt;
    MembersList out;
    out.new_list = (payload[0] & kNewList) != 0;
    out.keys.resize((payload.size() - 1) / kKey);
    for (std::size_t i = 0; i < out.keys.size(); ++i)
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(1 + i * kKey), kKey, out.keys[i].bytes.begin());
    return out;
}

std::expected<Head, std::string> decode_head(std::span<const std::uint8_t, kHeadSize> bytes) {
    const auto type = bytes[0];
    const std::size_t len = (std::size_t{bytes[1]} << 8) | bytes[2];
    // The range test relies on the enum having no gaps and on Members being its last value; a type
    // added after it needs this bound moved.
    if (type < static_cast<std::uint8_t>(Type::Register) || type > static_cast<std::uint8_t>(Type::Members))
        return std::unexpected("unknown relay frame type " + std::to_string(type));
    // Checked before read_frame allocates, so a peer's length field can't ask for more than
    // kMaxPayload bytes.
    if (len > kMaxPayload) return std::unexpected(std::string("relay frame too long"));
    return Head{static_cast<Type>(type), len};
}

namespace {

asio::awaitable<std::expected<Frame, std::string>> read_frame(tcp::socket& sock) {
    std::array<std::uint8_t, kHeadSize> bytes{};
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(bytes), use_tuple);
    // Also reached when the link ends after one or two header bytes.
    if (ec) co_return std::unexpected(ec == asio::error::eof ? std::string("relay link closed") : ec.message());
    auto head = decode_head(bytes);
    if (!head) co_return std::unexpected(std::move(head.error()));
    const std::size_t len = head->length;
    Frame f{head->type, std::vector<std::uint8_t>(len)};
    if (len) {
        auto [ec2, n2] = co_await asio::async_read(sock, asio::buffer(f.payload), use_tuple);
        if (ec2) co_return std::unexpected(ec2.message());
    }
    co_return f;
}

}  // namespace

asio::awaitable<std::expected<Frame, std::string>> read(tcp::socket& sock, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // One timer covers header and payload together, so a peer that trickles bytes can't stretch
    // the limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto frame = read_frame(sock);
    auto expiry = timer.async_wait(use_tuple);
    // The first to finish cancels the other, and both have ended before this resumes. read_frame
    // returns its errors as values, so a failed read wins the race too instead of waiting for the
    // timer. After a timeout part of a frame may already be consumed, so the link can't be relied
    // on to start at a header again.
    auto r = co_await (std::move(frame) || std::move(expiry));

    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::unexpected(std::string("relay link timed out"));
}

asio::awaitable<bool> write(tcp::socket& sock, Type type, std::span<const std::uint8_t> payload) {
    // The local copy lives in the coroutine until the write is done. async_write may need several
    // socket writes, so calls on one socket must not overlap or their frames would mix.
    const auto bytes = encode(type, payload);
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), use_tuple);
    co_return !ec;
}

}  // namespace tdlib::p2p::relay_wire
