#include "td_rendezvous/service.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "td_rendezvous/records.hpp"
#include "tdlib/log/log.hpp"

namespace td_rendezvous {
namespace {

TD_LOG_MODULE("td_rendezvous::service");

namespace json = tdlib::json;

Reply error(unsigned status, std::string_view slug) {
    return {status, R"({"error":{"code":")" + std::string(slug) + R"("}})"};
}

Reply bad_request() { return error(400, "bad_request"); }

template <class T>
Reply ok(unsigned status, const T& record) {
    auto text = json::write_compact(record);
    if (!text) return error(500, "internal");
    return {status, std::move(*text)};
}

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string random_code() {
    static_assert(kCodeAlphabet.size() == 32);
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    std::string code(kCodeLength, '\0');
    for (auto& c : code) c = kCodeAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kCodeAlphabet.size()))];
    return code;
}

Service::Service(Limits limits, Clock clock, CodeSource codes)
    : limits_(limits), clock_(std::move(clock)), codes_(std::move(codes)) {}

std::size_t Service::held() const {
    std::lock_guard lk(mu_);
    return by_code_.size();
}

Reply Service::answer(std::string_view path, std::string_view body, std::string_view client) {
    if (path == "/v1/pairings") return create(body);
    if (path == "/v1/pairings/resolve") return resolve(body, client);
    if (path == "/v1/pairings/consume") return consume(body, client);
    return error(404, "no_such_route");
}

void Service::forget_old(TimePoint now) {
    while (!forget_at_.empty() && forget_at_.begin()->first <= now) {
        by_code_.erase(forget_at_.begin()->second);
        forget_at_.erase(forget_at_.begin());
    }
}

Reply Service::create(std::string_view body) {
    if (body.size() > limits_.max_body) return error(413, "body_too_large");
    auto request = json::read<CreatePairingRequest>(body);
    if (!request) return bad_request();
    const auto& r = *request;
    if (r.sponsor_ticket.empty() || r.sponsor_ticket.size() > limits_.max_ticket) return bad_request();
    for (const auto* text : {&r.sponsor_device_id, &r.sponsor_device_name, &r.sponsor_endpoint_id})
        if (text->size() > limits_.max_field) return bad_request();
    if (r.ttl_secs && *r.ttl_secs == 0) return bad_request();
    auto lifetime = limits_.lifetime;
    if (r.ttl_secs) lifetime = std::min(lifetime, std::chrono::seconds(*r.ttl_secs));

    std::lock_guard lk(mu_);
    const auto now = clock_();
    forget_old(now);
    if (by_code_.size() >= limits_.max_invitations) {
        TDM_WARN("invitation refused: the service holds its maximum", {"held", by_code_.size()});
        return error(503, "full");
    }
    // A clash with a held code is redrawn; a source that keeps clashing is broken.
    std::string code;
    for (int attempt = 0; attempt < 16 && (code.empty() || by_code_.contains(code)); ++attempt) code = codes_();
    if (code.empty() || by_code_.contains(code)) {
        TDM_ERROR("no fresh invitation code could be drawn");
        return error(500, "internal");
    }
    const auto expires = now + lifetime;
    by_code_.emplace(code, Invitation{r.sponsor_ticket, expires});
    forget_at_.emplace(expires + limits_.kept_after_end, code);
    TDM_INFO("invitation created", {"lifetime_secs", static_cast<std::int64_t>(lifetime.count())},
             {"held", by_code_.size()});
    return ok(201, CreatePairingResponse{std::move(code), unix_ms(expires)});
}

Reply Service::resolve(std::string_view body, std::string_view client) { return lookup(Lookup::Resolve, body, client); }

Reply Service::consume(std::string_view body, std::string_view client) { return lookup(Lookup::Consume, body, client); }

std::optional<Reply> Service::refused(std::string_view client, TimePoint now) {
    auto ended = [&](const Window& w) { return now < w.start || now >= w.start + limits_.lookup_window; };
    if (!ended(total_failures_) && total_failures_.failures >= limits_.failed_lookups_total) return error(503, "busy");
    auto it = failures_.find(std::string(client));
    if (it != failures_.end() && !ended(it->second) && it->second.failures >= limits_.failed_lookups_per_address)
        return error(429, "too_many_failed_lookups");
    return std::nullopt;
}

void Service::count_failure(std::string_view client, TimePoint now) {
    auto bump = [&](Window& w) {
        if (now < w.start || now >= w.start + limits_.lookup_window) w = Window{now, 0};
        ++w.failures;
    };
    bump(total_failures_);
    if (failures_.size() >= limits_.max_tracked_addresses && !failures_.contains(std::string(client)))
        std::erase_if(failures_, [&](const auto& kv) { return now >= kv.second.start + limits_.lookup_window; });
    // Still full: this address counts against the total only.
    if (failures_.size() >= limits_.max_tracked_addresses && !failures_.contains(std::string(client))) return;
    auto& w = failures_[std::string(client)];
    bump(w);
    if (w.failures == limits_.failed_lookups_per_address)
        TDM_WARN("client address refused lookups until its window ends", {"client", std::string(client)});
}

Reply Service::lookup(Lookup kind, std::string_view body, std::string_view client) {
    if (body.size() > limits_.max_body) return error(413, "body_too_large");
    auto request = json::read<CodeRequest>(body);
    if (!request) return bad_request();

    std::lock_guard lk(mu_);
    const auto now = clock_();
    forget_old(now);
    if (auto no = refused(client, now)) return *no;
    auto it = by_code_.find(request->code);
    if (it == by_code_.end()) {
        count_failure(client, now);
        return error(404, "not_found");
    }
    auto& invitation = it->second;
    if (invitation.consumed || now >= invitation.expires) return error(410, "gone");
    if (kind == Lookup::Resolve) {
        TDM_DEBUG("invitation resolved");
        return ok(200, ResolvePairingResponse{invitation.ticket});
    }
    // The entry stays until its time is over, so that a late lookup hears it is gone.
    invitation.consumed = true;
    invitation.ticket = std::string();
    TDM_DEBUG("invitation consumed");
    return {204, {}};
}

namespace {

boost::asio::awaitable<tdlib::http::Response> serve_one(std::shared_ptr<Service> service, tdlib::http::Request& request) {
    auto body = co_await request.read_body();
    Reply reply;
    if (!body) {
        reply = body.error().kind == tdlib::http::BodyError::Kind::TooLarge ? error(413, "body_too_large") : bad_request();
    } else {
        const std::string client = request.peer ? request.peer->ip : std::string();
        reply = service->answer(request.path(), *body, client);
    }
    if (reply.body.empty()) co_return tdlib::http::empty_response(reply.status);
    co_return tdlib::http::json_body_response(reply.status, std::move(reply.body));
}

}  // namespace

tdlib::http::Handler http_handler(std::shared_ptr<Service> service) {
    tdlib::http::Router router;
    const auto cap = service->limits().max_body;
    for (const char* path : {"/v1/pairings", "/v1/pairings/resolve", "/v1/pairings/consume"}) {
        router.route(
            "POST", path,
            [service](tdlib::http::Request& r) -> boost::asio::awaitable<tdlib::http::Response> {
                auto op = serve_one(service, r);
                co_return co_await std::move(op);
            },
            cap);
    }
    return std::move(router).into_handler();
}

}  // namespace td_rendezvous
