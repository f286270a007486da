/*
 * Turns a request path into a redirect, a pointer to a built-in asset or a not-found answer.
 */
#include "td_webserver/api/docs.hpp"

namespace td_webserver::api::docs {

namespace {
constexpr std::string_view kIndexPath = "/swagger-ui/";
}

PageAnswer ApiDocumentationPage::resolve(std::string_view path) {
    if (path == kPageRoot) return {PageAnswer::Kind::Redirect, kIndexPath};
    if (!path.starts_with(kIndexPath)) return {PageAnswer::Kind::NotFound, {}};
    std::string_view name = path.substr(kIndexPath.size());
    // The bare directory path "/swagger-ui/" leaves an empty name and shows index.html.
    if (name.empty()) name = "index.html";
    for (const auto& asset : documentation_page_assets()) {
        if (asset.name == name) return {PageAnswer::Kind::Asset, {}, &asset};
    }
    return {PageAnswer::Kind::NotFound, {}};
}

}  // namespace td_webserver::api::docs
