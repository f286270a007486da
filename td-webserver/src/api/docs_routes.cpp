// The documentation routes of the outer router, outside the session and rate layers: the
// description document, built once here, and the page that shows it.
#include <memory>
#include <string>

#include "api/openapi.hpp"
#include "td_webserver/api/docs.hpp"
#include "td_webserver/api/server.hpp"
#include "tdlib/http/http.hpp"

namespace td_webserver::api {

namespace {

using tdlib::http::Request;
using tdlib::http::Response;

boost::asio::awaitable<Response> serve_page(Request& req) {
    const auto answer = docs::ApiDocumentationPage::resolve(req.path());
    switch (answer.kind) {
    case docs::PageAnswer::Kind::Redirect: {
        Response r = tdlib::http::empty_response(301);
        r.headers.set("Location", std::string(answer.location));
        co_return r;
    }
    case docs::PageAnswer::Kind::Asset: {
        // Written from the bytes built into the program: an answer costs no copy of its asset.
        Response r;
        r.status = 200;
        r.headers.set("Content-Type", std::string(answer.asset->content_type));
        r.held_body = tdlib::http::HeldBody{nullptr, answer.asset->bytes};
        co_return r;
    }
    case docs::PageAnswer::Kind::NotFound:
        break;
    }
    co_return tdlib::http::empty_response(404);
}

}  // namespace

void add_documentation_routes(tdlib::http::Router& outer) {
    auto page = std::make_shared<const docs::ApiDocumentationPage>(openapi::build_api_description().to_json_string());
    outer.route("GET", std::string(docs::kDocumentPath), [page](Request&) -> boost::asio::awaitable<Response> {
        co_return tdlib::http::bytes_response(200, std::string(tdlib::http::kJsonContentType),
                                              tdlib::http::HeldBody{page, page->document_json()});
    });
    outer.route("GET", std::string(docs::kPageRoot), serve_page);
    outer.route("GET", std::string(docs::kPageRoot) + "/*asset", serve_page);
}

}  // namespace td_webserver::api
