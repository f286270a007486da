// Request bodies as the rendezvous service reads them: the first byte picks the route, the rest
// is the body. Every input must be answered with one of the service's statuses and a body that
// is empty (204) or JSON; a create that succeeds must resolve to the ticket it stored, once
// consumed answer "gone", and the service must never hold more than its cap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "td_rendezvous/records.hpp"
#include "td_rendezvous/service.hpp"

namespace rv = td_rendezvous;

namespace {

rv::Limits small_limits() {
    rv::Limits l;
    l.max_invitations = 4;
    l.max_body = 1024;
    l.max_ticket = 256;
    l.max_field = 32;
    l.failed_lookups_per_address = 3;
    l.failed_lookups_total = 5;
    return l;
}

void check_shape(const rv::Reply& r) {
    switch (r.status) {
        case 200: case 201: case 400: case 404: case 410: case 413: case 429: case 503: break;
        case 204: if (!r.body.empty()) __builtin_trap(); return;
        default: __builtin_trap();
    }
    if (!nlohmann::json::accept(r.body)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // One service per input, with a clock that stands still and predictable codes.
    std::uint64_t drawn = 0;
    rv::Service service(small_limits(), [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); },
                        [&drawn] { return "CODE" + std::to_string(drawn++ / 2); });  // every second draw clashes
    static constexpr std::string_view kPaths[] = {"/v1/pairings", "/v1/pairings/resolve", "/v1/pairings/consume", "/v1/other"};
    const auto path = kPaths[data[0] % 4];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    // The rest also goes in as several bodies split at newlines, so that sequences of calls are tried.
    std::size_t from = 0;
    for (int call = 0; call < 8 && from <= body.size(); ++call) {
        const auto nl = body.find('\n', from);
        const auto part = body.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        from = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
        const auto route = kPaths[(data[0] / 4 + static_cast<unsigned>(call)) % 4];
        const auto reply = service.answer(call == 0 ? path : route, part, call % 2 ? "127.0.0.1" : "127.0.0.2");
        check_shape(reply);
        if (service.held() > 4) __builtin_trap();
        if (reply.status == 201) {
            auto created = tdlib::json::read<rv::CreatePairingResponse>(reply.body);
            auto asked = tdlib::json::read<rv::CreatePairingRequest>(part);
            if (!created || !asked) __builtin_trap();
            const auto code = tdlib::json::write_compact(rv::CodeRequest{created->code});
            const auto resolved = service.resolve(*code, "::1");
            // Lookups may all be refused by then (too many unknown codes in all).
            if (resolved.status == 503) continue;
            auto ticket = tdlib::json::read<rv::ResolvePairingResponse>(resolved.body);
            if (resolved.status != 200 || !ticket || ticket->sponsor_ticket != asked->sponsor_ticket) __builtin_trap();
            if (service.consume(*code, "::1").status != 204 || service.resolve(*code, "::1").status != 410) __builtin_trap();
        }
    }
    return 0;
}
