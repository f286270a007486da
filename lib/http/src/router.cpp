/*
 * Collects routes and turns them into one handler. into_handler groups the routes by path shape
 * and wraps each group's method dispatch in its layers. A request is first matched by path alone,
 * the most specific pattern winning; the chosen chain then runs the layers, picks the route by
 * method, decodes the path parameters and calls the route's handler. Layers therefore run before
 * the parameters are filled in, and they see 405 answers too.
 */
#include <algorithm>

#include "tdlib/http/http.hpp"

namespace tdlib::http {
namespace {

// The result has at least one element: "" and "/" both give one empty segment, and "/a/" gives "a"
// and "", so a trailing slash counts. The views point into `path`, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

struct Segment {
    std::string text;  // the static text, or the parameter's name
    bool param = false;
    bool rest = false;  // "*name": the rest of the path, possibly empty
};

int rank(const Segment& s) { return s.rest ? 0 : s.param ? 1 : 2; }

struct RouteEntry {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
    std::size_t body_limit;
    std::vector<Middleware> layers;  // innermost first
};

// Parameter names do not count: "/a/:id" and "/a/:name" share one entry, and each route keeps its
// own names for the dispatch to use.
bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (rank(a[i]) != rank(b[i])) return false;
        if (rank(a[i]) == 2 && a[i].text != b[i].text) return false;
    }
    return true;
}

// All routes of one path shape, and the chain that serves them.
struct PathEntry {
    std::vector<Segment> segments;
    std::vector<RouteEntry> routes;
    std::string allow;
    Handler chain;
};

bool matches(const std::vector<Segment>& segs, const std::vector<std::string_view>& parts) {
    const bool rest = !segs.empty() && segs.back().rest;
    if (rest ? parts.size() < segs.size() : segs.size() != parts.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (segs[i].rest) break;
        if (segs[i].param ? parts[i].empty() : segs[i].text != parts[i]) return false;
    }
    return true;
}

// Static segments beat parameters, which beat the rest of the path, position by position.
bool more_specific(const std::vector<Segment>& a, const std::vector<Segment>& b) {
    // For the path "/a/b", the pattern "/a/b" beats "/a/:x" at position 1, rank 2 against 1.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (rank(a[i]) != rank(b[i])) return rank(a[i]) > rank(b[i]);
    }
    return a.size() > b.size();
}

// The raw text of the path from segment `from` on.
std::string_view rest_of(std::string_view path, std::size_t from) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Slashes after the skipped segments survive: from 1, "files/a/b" leaves "a/b".
    for (std::size_t i = 0; i < from; ++i) {
        auto slash = path.find('/');
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return path;
}

// The entry owns the handler made here (as its chain), so the handler only points back at it: a
// shared owner here would keep every entry, and all it captures, alive for ever.
Handler method_dispatch(const PathEntry* entry) {
    return [entry](Request& req) -> boost::asio::awaitable<Response> {
        const RouteEntry* hit = nullptr;
        // There is no early exit, so of two routes with the same method and shape the later one
        // serves.
        for (const auto& r : entry->routes)
            if (r.method == req.method) hit = &r;
        if (!hit && req.method == "HEAD") {
            for (const auto& r : entry->routes)
                if (r.method == "GET") hit = &r;
        }
        if (!hit) {
            Response res = empty_response(405);
            res.headers.set("allow", entry->allow);
            co_return res;
        }
        const auto parts = split_path(req.path());
        req.params.clear();
        for (std::size_t i = 0; i < hit->segments.size(); ++i) {
            if (!hit->segments[i].param && !hit->segments[i].rest) continue;
            // `parts[i]` relies on the match made before the layers ran, so a layer must not
            // change the number of segments in the path.
            const std::string_view raw = hit->segments[i].rest ? rest_of(req.path(), i) : parts[i];
            auto decoded = percent_decode_utf8(raw);
            if (!decoded)
                co_return text_response(400, "Invalid URL: Cannot parse `" + std::string(raw) +
                                                 "` as UTF-8 text for the path parameter `" + hit->segments[i].text + "`");
            req.params.emplace(hit->segments[i].text, std::move(*decoded));
        }
        // Set just before the handler, whose read_body passes it on; a layer that reads the body
        // earlier does so under the value the request came with.
        req.body_limit = hit->body_limit;
        auto op = hit->handler(req);
        co_return co_await std::move(op);
    };
}

}  // namespace

struct Router::Impl {
    std::vector<RouteEntry> routes;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string method, std::string pattern, Handler handler, std::size_t body_limit) {
    RouteEntry e{std::move(method), {}, std::move(handler), body_limit, {}};
    for (auto seg : split_path(pattern)) {
        if (!seg.empty() && seg.front() == ':') e.segments.push_back({std::string(seg.substr(1)), true, false});
        else if (!seg.empty() && seg.front() == '*') e.segments.push_back({std::string(seg.substr(1)), false, true});
        else e.segments.push_back({std::string(seg), false, false});
    }
    impl_->routes.push_back(std::move(e));
    return *this;
}

// Covers only the routes added or merged so far; a route added later does not get this layer. A
// later call wraps the earlier ones.
Router& Router::layer(Middleware m) {
    for (auto& r : impl_->routes) r.layers.push_back(m);
    return *this;
}

Router& Router::merge(Router other) {
    for (auto& r : other.impl_->routes) impl_->routes.push_back(std::move(r));
    other.impl_->routes.clear();
    return *this;
}

bool Router::empty() const noexcept { return impl_->routes.empty(); }

Handler Router::into_handler() && {
    // The returned handler and its copies own this list, while the chains hold bare pointers to
    // its entries, so one of them must stay alive while a request is served.
    auto paths = std::make_shared<std::vector<std::shared_ptr<PathEntry>>>();
    for (auto& r : impl_->routes) {
        auto it = std::find_if(paths->begin(), paths->end(), [&](const auto& p) { return same_shape(p->segments, r.segments); });
        if (it == paths->end()) {
            auto p = std::make_shared<PathEntry>();
            p->segments = r.segments;
            paths->push_back(p);
            it = std::prev(paths->end());
        }
        (*it)->routes.push_back(std::move(r));
    }
    impl_->routes.clear();
    for (auto& p : *paths) {
        // Looked up before the list is built, so that HEAD is not named twice: GET and POST give
        // "GET,HEAD,POST", and GET with its own HEAD route gives "GET,HEAD".
        bool has_head = false;
        for (const auto& r : p->routes) has_head |= r.method == "HEAD";
        for (const auto& r : p->routes) {
            if (!p->allow.empty()) p->allow += ",";
            p->allow += r.method;
            if (r.method == "GET" && !has_head) p->allow += ",HEAD";
        }
        // The path's layers are those of its first route: routes of one path come from one router.
        Handler chain = method_dispatch(p.get());
        // Layers A then B give B(A(dispatch)): a request meets the last added first.
        for (const auto& m : p->routes.front().layers) chain = wrap(m, std::move(chain));
        p->chain = std::move(chain);
    }
    return [paths](Request& req) -> boost::asio::awaitable<Response> {
        const auto parts = split_path(req.path());
        const PathEntry* best = nullptr;
        for (const auto& p : *paths) {
            if (!matches(p->segments, parts)) continue;
            // Replaced only by a strictly more specific entry, so on a tie the one registered
            // first stays.
            if (!best || more_specific(p->segments, best->segments)) best = p.get();
        }
        // No chain is chosen here, so a 404 passes through no layer, unlike a 405.
        if (!best) co_return empty_response(404);
        auto op = best->chain(req);
        co_return co_await std::move(op);
    };
}

}  // namespace tdlib::http
