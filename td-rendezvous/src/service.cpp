/*
 * Keeps pairing invitations in memory and gives a sponsor's ticket to whoever presents its code. A
 * request runs from http_handler through serve_one and answer to create or lookup, which parse the
 * body, lock mu_, read the clock once and call tidy before they use any state. The helpers that
 * change state take no lock and rely on the caller holding mu_. An open invitation sits in open_,
 * expire_at_ and the per-source tallies at once, so it must enter and leave them together. Unknown
 * codes are counted per source and in total, and both counts can refuse later lookups.
 */
#include "td_rendezvous/service.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/address.hpp>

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
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    std::string code(kCodeLength, '\0');
    for (auto& c : code) c = kCodeAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kCodeAlphabet.size()))];
    return code;
}

Service::Service(Limits limits, Clock clock, CodeSource codes, std::shared_ptr<tdlib::net::OnLinkTable> on_link)
    : limits_(limits), clock_(std::move(clock)), codes_(std::move(codes)),
      on_link_(on_link ? std::move(on_link) : tdlib::net::OnLinkTable::system()) {}

// Pairs each key a source is counted under with its share: the source itself, then its /56 and /48
// where it has them. count_failure walks the list backwards and depends on this order.
std::vector<std::pair<Service::Source, std::size_t>> Service::keys(const Source& source, std::size_t own, std::size_t per_56,
                                                                   std::size_t per_48) const {
    std::vector<std::pair<Source, std::size_t>> out{{source, own}};
    if (const auto w = wider_keys(source)) {
        out.emplace_back(w->within56, per_56);
        out.emplace_back(w->within48, per_48);
    }
    return out;
}

namespace {

// Text that is not an address is counted as the unspecified IPv4 address.
tdlib::net::SourceAddress client_source(tdlib::net::OnLinkTable& on_link, std::string_view client) {
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(std::string(client), ec);
    return ec ? tdlib::net::SourceAddress{} : on_link.source_of(addr);
}

}  // namespace

// Nothing is tidied here, so the number can include invitations past their expiry that no request
// has ended yet.
std::size_t Service::held() const {
    std::lock_guard lk(mu_);
    return open_.size();
}

std::size_t Service::ended() const {
    std::lock_guard lk(mu_);
    return ended_.size();
}

Reply Service::answer(std::string_view path, std::string_view body, std::string_view client) {
    if (path == "/v1/pairings") return create(body, client);
    if (path == "/v1/pairings/resolve") return resolve(body, client);
    if (path == "/v1/pairings/consume") return consume(body, client);
    return error(404, "no_such_route");
}

// Closes an invitation, whether consumed, expired or given up. The iterator must point into open_
// and is invalid afterwards.
void Service::end(std::unordered_map<std::string, Invitation>::iterator it) {
    const auto& [code, invitation] = *it;
    tally(code, invitation, false);
    // Several invitations can expire at the same instant, so the code picks out the right entry.
    for (auto [e, last] = expire_at_.equal_range(invitation.expires); e != last; ++e) {
        if (e->second == code) {
            expire_at_.erase(e);
            break;
        }
    }
    // Only the code stays, to answer "gone"; the oldest goes first when too many are kept.
    if (limits_.max_ended > 0) {
        if (ended_.size() >= limits_.max_ended) {
            ended_.erase(forget_at_.begin()->second);
            forget_at_.erase(forget_at_.begin());
        }
        // Counted from the planned expiry, not from now: with an expiry at second 600 and 300
        // kept, a code consumed at second 10 is remembered until second 900, unless pushed out
        // sooner.
        const auto forget = invitation.expires + limits_.kept_after_end;
        ended_.emplace(code, forget);
        forget_at_.emplace(forget, code);
    }
    // Last, because code and invitation are references into this entry.
    open_.erase(it);
}

// Fairness at the cap is measured by party: the /48 where the source has one, so that spreading
// over smaller networks inside it gains nothing.
Service::Source Service::party_of(const Source& source) {
    const auto w = tdlib::net::wider_keys(source);
    return w ? w->within48 : source;
}

// Records an invitation opening or ending under each key of its source. The rankings are ordered
// by (count, key), so a changed count means replacing the pair: a party going from 2 to 3 loses
// {2, key} and gains {3, key}.
void Service::tally(const std::string& code, const Invitation& invitation, bool opens) {
    const auto& source = invitation.source;
    const auto party = party_of(source);
    for (const auto& [key, share] : keys(source, 0, 0, 0)) {
        auto& holding = open_by_source_[key];
        const auto before = holding.size();
        if (opens) holding.emplace(invitation.serial, code);
        else holding.erase({invitation.serial, code});
        const auto after = holding.size();
        if (key == party) {
            parties_by_held_.erase({before, key});
            if (after > 0) parties_by_held_.emplace(after, key);
        }
        // A source that is its own party is ranked above already; give_up_for then finds no inner
        // ranking and uses the party.
        if (key == source && source != party) {
            auto& within = sources_by_held_[party];
            within.erase({before, key});
            if (after > 0) within.emplace(after, key);
            if (within.empty()) sources_by_held_.erase(party);
        }
        // Keys without invitations are dropped, so a holding found in the map has a first entry
        // for give_up_for to take.
        if (holding.empty()) open_by_source_.erase(key);
    }
}

// Frees a place by ending an invitation of the largest party, or returns false. The newcomer's
// party is compared as if the new invitation were already in: if the largest holds 5, a party with
// 3 would have 4 and gets in, while one with 4 would have 5 and is refused. The largest party
// itself therefore never gains a place this way.
bool Service::give_up_for(const Source& newcomer) {
    if (parties_by_held_.empty()) return false;
    const auto [most, party] = *parties_by_held_.rbegin();
    const auto own = open_by_source_.find(party_of(newcomer));
    const std::size_t would_hold = (own == open_by_source_.end() ? 0 : own->second.size()) + 1;
    if (most <= would_hold) return false;
    // Within a /48, the /64 holding the most gives it up: one site that holds few keeps its own
    // while another site of the same network holds many.
    auto giver = party;
    if (const auto within = sources_by_held_.find(party); within != sources_by_held_.end())
        giver = within->second.rbegin()->second;
    // Holdings are ordered by serial, so the first entry is the oldest.
    auto it = open_.find(open_by_source_.at(giver).begin()->second);
    TDM_DEBUG("invitation ended early: a newcomer takes the place of the party holding the most",
              {"counted_as", party.to_string()}, {"held", static_cast<std::int64_t>(most)},
              {"given_up_by", giver.to_string()});
    end(it);
    return true;
}

// Ends what has expired, counting the exact moment of expiry as over, then forgets old codes. The
// order matters: an invitation found long after its expiry can pass through ended_ and be
// forgotten in the same call.
void Service::tidy(TimePoint now) {
    while (!expire_at_.empty() && expire_at_.begin()->first <= now) {
        auto it = open_.find(expire_at_.begin()->second);
        if (it == open_.end()) expire_at_.erase(expire_at_.begin());
        else end(it);
    }
    while (!forget_at_.empty() && forget_at_.begin()->first <= now) {
        ended_.erase(forget_at_.begin()->second);
        forget_at_.erase(forget_at_.begin());
    }
}

Reply Service::create(std::string_view body, std::string_view client) {
    if (body.size() > limits_.max_body) return error(413, "body_too_large");
    auto request = json::read<CreatePairingRequest>(body);
    if (!request) return bad_request();
    const auto& r = *request;
    if (r.sponsor_ticket.empty() || r.sponsor_ticket.size() > limits_.max_ticket) return bad_request();
    for (const auto* text : {&r.sponsor_device_id, &r.sponsor_device_name, &r.sponsor_endpoint_id})
        if (text->size() > limits_.max_field) return bad_request();
    if (r.ttl_secs && *r.ttl_secs == 0) return bad_request();
    auto lifetime = limits_.lifetime;
    // A sponsor can ask for less than the limit but not more: with a limit of 600 seconds, 60
    // gives 60 and 900 gives 600.
    if (r.ttl_secs) lifetime = std::min(lifetime, std::chrono::seconds(*r.ttl_secs));
    const auto source = client_source(*on_link_, client);
    const auto shares = keys(source, limits_.max_invitations_per_source, limits_.max_invitations_per_56, limits_.max_invitations_per_48);

    std::lock_guard lk(mu_);
    const auto now = clock_();
    tidy(now);
    for (const auto& [key, share] : shares) {
        // One key at its share is enough to refuse: with a share of 32, the 33rd open invitation
        // is turned away.
        if (auto n = open_by_source_.find(key); n != open_by_source_.end() && n->second.size() >= share) {
            TDM_DEBUG("invitation refused: the source holds its share", {"client", std::string(client)}, {"counted_as", key.to_string()});
            return error(429, "too_many_open_invitations");
        }
    }
    // A clash with a held code, open or ended, is redrawn; a source that keeps clashing is broken.
    auto taken = [&](const std::string& c) { return c.empty() || open_.contains(c) || ended_.contains(c); };
    std::string code;
    // An empty code counts as taken, so the loop draws at least once.
    for (int attempt = 0; attempt < 16 && taken(code); ++attempt) code = codes_();
    if (taken(code)) {
        TDM_ERROR("no fresh invitation code could be drawn");
        return error(500, "internal");
    }
    // At the cap (once the code is drawn, so that a place is given up only for an invitation)
    // the party holding the most gives up its oldest: a sponsor that holds few gets in
    // while any party holds many.
    if (open_.size() >= limits_.max_invitations && !give_up_for(source)) {
        TDM_WARN("invitation refused: the service holds its maximum", {"held", open_.size()});
        return error(503, "full");
    }
    const auto expires = now + lifetime;
    // The serial rises with each invitation and gives the holdings their order of age.
    const auto& invitation = open_.emplace(code, Invitation{r.sponsor_ticket, expires, source, next_serial_++}).first->second;
    expire_at_.emplace(expires, code);
    tally(code, invitation, true);
    TDM_INFO("invitation created", {"lifetime_secs", static_cast<std::int64_t>(lifetime.count())},
             {"held", open_.size()});
    return ok(201, CreatePairingResponse{std::move(code), unix_ms(expires)});
}

Reply Service::resolve(std::string_view body, std::string_view client) { return lookup(Lookup::Resolve, body, client); }

Reply Service::consume(std::string_view body, std::string_view client) { return lookup(Lookup::Consume, body, client); }

// A window runs for a fixed time from its first failure, and its end is already outside. If the
// clock was set back behind the start, the window counts as over.
bool Service::live(const Window& w, TimePoint now) const {
    return w.failures > 0 && now >= w.start && now < w.start + limits_.lookup_window;
}

void Service::forget_failures(TimePoint now) {
    // A full table is swept at most once a second: a sweep walks all of it.
    if (now >= last_sweep_ && now < last_sweep_ + std::chrono::seconds(1)) return;
    last_sweep_ = now;
    std::erase_if(failures_, [&](const auto& kv) { return !live(kv.second, now); });
}

// Runs before the code is looked up, so a refused client does not learn whether its code was
// right. A key at its share gives 429; a source with fewer failures gets 503 once the total is
// reached; one with none passes, except while the table is full.
std::optional<Reply> Service::refused(const Source& source, TimePoint now) {
    const bool over_total = live(total_failures_, now) && total_failures_.failures >= limits_.failed_lookups_total;
    bool failed = false;
    for (const auto& [key, share] : keys(source, limits_.failed_lookups_per_address, limits_.failed_lookups_per_56, limits_.failed_lookups_per_48)) {
        auto it = failures_.find(key);
        if (it == failures_.end() || !live(it->second, now)) continue;
        if (it->second.failures >= share) return error(429, "too_many_failed_lookups");
        failed = true;
    }
    if (failed) {
        if (over_total) return error(503, "busy");
        return std::nullopt;
    }
    // A source the table had no room for may have failed unseen: while the table stays full of
    // sources that failed, it is refused with them.
    if (over_total && failures_.size() >= limits_.max_tracked_addresses) {
        forget_failures(now);
        if (failures_.size() >= limits_.max_tracked_addresses) return error(503, "busy");
    }
    return std::nullopt;
}

// The total is raised first, so it also counts failures of sources the table has no room for.
void Service::count_failure(const Source& source, std::string_view client, TimePoint now) {
    auto bump = [&](Window& w) {
        if (!live(w, now)) w = Window{now, 0};
        ++w.failures;
    };
    bump(total_failures_);
    // Equality rather than >=, so the warning is logged once per window.
    if (total_failures_.failures == limits_.failed_lookups_total)
        TDM_WARN("unknown-code lookups reached the total: sources that failed are refused until the window ends");
    // Widest first: a /48 at its share is refused before any of its sources takes a place here.
    auto shares = keys(source, limits_.failed_lookups_per_address, limits_.failed_lookups_per_56, limits_.failed_lookups_per_48);
    for (auto k = shares.rbegin(); k != shares.rend(); ++k) {
        auto it = failures_.find(k->first);
        if (it == failures_.end()) {
            if (failures_.size() >= limits_.max_tracked_addresses) forget_failures(now);
            if (failures_.size() >= limits_.max_tracked_addresses) return;
            // A blank window is not live, so bump starts it at now with one failure.
            it = failures_.emplace(k->first, Window{}).first;
        }
        bump(it->second);
        if (it->second.failures == k->second)
            TDM_WARN("client address refused lookups until its window ends", {"client", std::string(client)},
                     {"counted_as", k->first.to_string()});
    }
}

// Resolve and consume share every check and differ only once the code is found: resolve leaves the
// invitation open and can be repeated.
Reply Service::lookup(Lookup kind, std::string_view body, std::string_view client) {
    if (body.size() > limits_.max_body) return error(413, "body_too_large");
    auto request = json::read<CodeRequest>(body);
    if (!request) return bad_request();
    const auto source = client_source(*on_link_, client);

    std::lock_guard lk(mu_);
    const auto now = clock_();
    tidy(now);
    if (auto no = refused(source, now)) return *no;
    auto it = open_.find(request->code);
    if (it == open_.end()) {
        // A code that did exist is no guess, so it is not counted as a failure.
        if (ended_.contains(request->code)) return error(410, "gone");
        count_failure(source, client, now);
        return error(404, "not_found");
    }
    if (kind == Lookup::Resolve) {
        TDM_DEBUG("invitation resolved");
        return ok(200, ResolvePairingResponse{it->second.ticket});
    }
    // The code stays a while, so that a late lookup hears it is gone.
    end(it);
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
    // The router gets the same cap that the service checks itself, so the two cannot drift apart.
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
