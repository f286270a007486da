/*
 * Sends the create, resolve and consume calls to the rendezvous service as JSON POSTs and maps
 * each outcome to a result or a RendezvousError. Each method builds its URL and body and hands
 * them to exchange, which sends a failure to get an answer through transport_failed and a non-2xx
 * answer through status_error. A 2xx body returns to the method, where create and resolve parse
 * it. The table in refusal_text serves twice: it decides whether a status counts as a refusal, and
 * later supplies the wording when the error is printed.
 */
#include "td_infra/rendezvous/client.hpp"

#include <utility>

#include <fmt/format.h>

#include "tdlib/json/record.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::rendezvous {

namespace json = tdlib::json;
using td_rendezvous::CodeRequest;
using td_rendezvous::RendezvousErrorEnvelope;

namespace {

TD_LOG_MODULE("td_infra::rendezvous::client");

using K = RendezvousError::Kind;

// Tells transport_failed which log message to use; it does not affect the request or the error
// returned.
enum class Call { Create, Resolve, Consume };

// What the user is told when the service could not be used at all: whether it was not reached or
// was reached and not trusted.
std::string unusable_reason(const network::HttpsError& e, std::string_view url) {
    using HK = network::HttpsError::Kind;
    // Kinds with a sentence of their own return from the switch. The last three share the general
    // sentence below, which uses the error's full text because the sentence itself does not say
    // what went wrong.
    switch (e.kind) {
        case HK::Connect: return fmt::format("cannot reach the rendezvous service at {}: {}", url, e.message);
        case HK::Tls:
            return fmt::format("the rendezvous service at {} is not trusted (its certificate did not verify against the configured CA, "
                               "or the TLS handshake failed): {}",
                               url, e.message);
        case HK::Timeout: return fmt::format("the request to the rendezvous service at {} timed out: {}", url, e.message);
        case HK::InvalidRequest:
        case HK::TooLarge:
        case HK::Transport: break;
    }
    return fmt::format("the rendezvous service at {} could not be used: {}", url, e.to_string());
}

RendezvousError transport_failed(Call call, const network::HttpsError& e, std::string_view url) {
    std::string reason = unusable_reason(e, url);
    // The reason, then its cause (the HTTP library's own words).
    std::string chain = reason;
    if (!e.message.empty()) chain += " -> " + e.message;
    switch (call) {
        case Call::Create: TDM_WARN("rendezvous create transport failed", {"error", reason}, {"chain", chain}); break;
        case Call::Resolve: TDM_WARN("rendezvous resolve transport failed", {"error", reason}, {"chain", chain}); break;
        case Call::Consume: TDM_WARN("rendezvous consume transport failed", {"error", reason}, {"chain", chain}); break;
    }
    // The caller gets the reason alone; the longer chain goes only to the log.
    return {K::TransportFailed, std::move(reason)};
}

// The order of the checks matters. A 429 or 503 is first looked up as a refusal, and only what the
// table does not know goes on to the general rules. A 503 with slug "busy" becomes Refused, while
// a 503 with an unlisted slug falls through to ServiceUnavailable. Every 429 ends as Refused,
// since the table has a row for any slug. A 400 reaches the end and becomes UnexpectedStatus with
// its slug.
RendezvousError status_error(std::uint16_t status, std::string_view body) {
    if (status == 429 || status == 503) {
        std::string slug = error_slug(body);
        if (!refusal_text(status, slug).empty()) {
            TDM_WARN("rendezvous refused the request", {"status", static_cast<unsigned>(status)}, {"slug", slug});
            // The text is not stored. Status and slug are kept so that to_string can look it up
            // again.
            return {K::Refused, {}, status, std::move(slug)};
        }
    }
    // Has to follow the refusal lookup, because this range includes 503 and would otherwise hide
    // the "busy" and "full" cases.
    if (status >= 500 && status <= 599) {
        TDM_WARN("rendezvous 5xx", {"status", static_cast<unsigned>(status)});
        return {K::ServiceUnavailable, {}, status};
    }
    // These three carry only their kind, so status keeps its default in the error, and nothing is
    // logged for them.
    if (status == 404) return {K::NotFound};
    if (status == 409) return {K::Conflict};
    if (status == 410) return {K::Gone};
    std::string slug = error_slug(body);
    TDM_WARN("rendezvous unexpected status", {"status", static_cast<unsigned>(status)}, {"slug", slug});
    return {K::UnexpectedStatus, {}, status, std::move(slug)};
}

// Statuses beyond 16 bits cannot come from HTTP; they are clamped so they still read as unexpected.
std::uint16_t status_of(long status) { return static_cast<std::uint16_t>(status < 0 || status > 65535 ? 65535 : status); }

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

// Which members are meaningful depends on kind: detail for TransportFailed and ResponseParse,
// status for ServiceUnavailable, status and slug for Refused and UnexpectedStatus.
std::string RendezvousError::to_string() const {
    switch (kind) {
        case K::TransportFailed: return fmt::format("rendezvous transport failed: {}", detail);
        case K::NotFound: return "rendezvous entry not found";
        case K::Gone: return "rendezvous entry gone (expired)";
        case K::Conflict: return "rendezvous entry conflict";
        case K::ServiceUnavailable: return fmt::format("rendezvous service unavailable ({})", status);
        case K::Refused: return refusal_text(status, slug);
        case K::UnexpectedStatus: return fmt::format("rendezvous unexpected status {} (slug={})", status, slug);
        case K::ResponseParse: return fmt::format("rendezvous response parse: {}", detail);
    }
    return detail;
}

// A request that cannot be written gives an empty string, so the cause is lost here.
// create_pairing calls the JSON writer itself and can report that cause.
std::string write_create_pairing_request(const CreatePairingRequest& request) {
    auto text = json::write_compact(request);
    return text ? std::move(*text) : std::string();
}

std::expected<CreatePairingResponse, std::string> read_create_pairing_response(std::string_view body) {
    auto r = json::read<CreatePairingResponse>(body);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
}

std::expected<ResolvePairingResponse, std::string> read_resolve_pairing_response(std::string_view body) {
    auto r = json::read<ResolvePairingResponse>(body);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
}

// The first matching row wins, and an empty slug in a row matches any slug, so such a row must
// stay below the specific rows of its status. For 429 with "busy" the two named rows fail and the
// general 429 text is returned. For 503 with an unlisted slug nothing matches and the result is
// empty, which status_error takes to mean that this is not a refusal.
std::string refusal_text(std::uint16_t status, std::string_view slug) {
    struct Refusal {
        std::uint16_t status;
        std::string_view slug;  // empty: any other
        std::string_view text;
    };
    static constexpr Refusal kRefusals[] = {
        {429, "too_many_failed_lookups",
         "the rendezvous service refuses lookups from this address after too many unknown codes; try again in a minute"},
        {429, "too_many_open_invitations",
         "this address holds as many open invitations as the rendezvous service allows; try again once one is used "
         "or has expired (within 10 minutes)"},
        {429, "", "the rendezvous service refuses requests from this address for now; try again in a minute"},
        {503, "busy",
         "the rendezvous service refuses lookups from addresses that failed while too many unknown codes are tried; "
         "try again in a minute"},
        {503, "full", "the rendezvous service holds as many open invitations as it can; try again in a few minutes"},
    };
    for (const auto& r : kRefusals)
        if (r.status == status && (r.slug == slug || r.slug.empty())) return std::string(r.text);
    return {};
}

// Gives "unknown" both for a body that is not a valid envelope, such as an HTML error page, and
// for an envelope without an error, so callers always have a slug to log and compare.
std::string error_slug(std::string_view body) {
    auto envelope = json::read<RendezvousErrorEnvelope>(body);
    if (!envelope || !envelope->error) return "unknown";
    return envelope->error->code;
}

// The client must not be null, since the three calls dereference it without a check.
RendezvousClient::RendezvousClient(std::string base_url, std::shared_ptr<const network::HttpsClient> client)
    : base_url_(std::move(base_url)), client_(std::move(client)) {}

// Removes all trailing slashes of the base, so a base ending in "//" still yields a single slash
// before "v1". The path has to bring its own leading slash, as none is added.
std::string RendezvousClient::url_for(std::string_view path) const {
    std::string_view base = base_url_;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string out(base);
    out += path;
    return out;
}

namespace {

// One POST of `body` (already JSON) to `url`: the answer's body on a 2xx status, otherwise the
// call's error. A body the writer could not produce fails like any request that cannot be built.
boost::asio::awaitable<std::expected<std::string, RendezvousError>> exchange(const network::HttpsClient& client,
                                                                             Call call, std::string url,
                                                                             json::Result<std::string> body) {
    // Nothing is sent in this case. InvalidRequest has no sentence of its own in unusable_reason,
    // so the writer's error appears inside the general one.
    if (!body)
        co_return std::unexpected(transport_failed(
            call, {network::HttpsError::Kind::InvalidRequest, "request body: " + body.error().to_string()}, url));
    network::HttpsRequest request;
    request.method = "POST";
    // Copied, not moved, because a failed send still needs the URL for its message.
    request.url = url;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(transport_failed(call, response.error(), url));
    // Clamping comes before the success test: 65736 cut to 16 bits would be 200 and pass as
    // success, while status_of turns it into 65535.
    const auto status = status_of(response->status);
    if (!is_success(status)) co_return std::unexpected(status_error(status, response->body));
    co_return std::move(response->body);
}

}  // namespace

// Paths and bodies are named (HACKING.md).

boost::asio::awaitable<std::expected<CreatePairingResponse, RendezvousError>> RendezvousClient::create_pairing(
    CreatePairingRequest request) const {
    std::string url = url_for("/v1/pairings");
    // The result is passed on unchecked, as exchange handles a failed write together with the
    // other failures.
    auto body = json::write_compact(request);
    // exchange holds the client by reference, so this object has to outlive the awaited call.
    auto answer = co_await exchange(*client_, Call::Create, std::move(url), std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto out = read_create_pairing_response(*answer);
    // A 2xx answer with an unreadable body is still an error, with the call's name put in front to
    // show which answer it was.
    if (!out) co_return std::unexpected(RendezvousError{K::ResponseParse, "create_pairing: " + out.error()});
    co_return std::move(*out);
}

boost::asio::awaitable<std::expected<ResolvePairingResponse, RendezvousError>> RendezvousClient::resolve_pairing(
    std::string code) const {
    std::string url = url_for("/v1/pairings/resolve");
    // Resolve and consume send the same body, a CodeRequest with just the code; the path alone
    // tells them apart.
    auto body = json::write_compact(CodeRequest{std::move(code)});
    auto answer = co_await exchange(*client_, Call::Resolve, std::move(url), std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto out = read_resolve_pairing_response(*answer);
    if (!out) co_return std::unexpected(RendezvousError{K::ResponseParse, "resolve_pairing: " + out.error()});
    co_return std::move(*out);
}

// Any 2xx status counts as success, and failures take the same route through exchange as in the
// other two calls.
boost::asio::awaitable<std::expected<void, RendezvousError>> RendezvousClient::consume_pairing(std::string code) const {
    std::string url = url_for("/v1/pairings/consume");
    auto body = json::write_compact(CodeRequest{std::move(code)});
    // The answer's body is not read.
    auto answer = co_await exchange(*client_, Call::Consume, std::move(url), std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, RendezvousError>{};
}

}  // namespace td_infra::rendezvous
