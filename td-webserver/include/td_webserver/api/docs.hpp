#pragma once
// The interactive documentation page under "/swagger-ui": a generic viewer of the description
// document, served from files embedded at build time.
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace td_webserver::api::docs {

inline constexpr std::string_view kPageRoot = "/swagger-ui";
inline constexpr std::string_view kDocumentPath = "/api-docs/openapi.json";

struct EmbeddedAsset {
    std::string_view name;  // the path below kPageRoot, without its leading "/"
    std::string_view content_type;
    std::string_view bytes;
};

// Every embedded file of the page, its index ("index.html") first.
std::span<const EmbeddedAsset> documentation_page_assets();

// What a GET of a path at or below the page root answers.
struct PageAnswer {
    enum class Kind { Redirect, Asset, NotFound };
    Kind kind;
    std::string_view location;          // Redirect
    const EmbeddedAsset* asset = nullptr;  // Asset
};

// The page, and the serialised description document it shows. Built once when the server starts.
class ApiDocumentationPage {
public:
    explicit ApiDocumentationPage(std::string document_json) : document_json_(std::move(document_json)) {}

    // The document, served unchanged as "application/json" at kDocumentPath.
    const std::string& document_json() const { return document_json_; }

    // "/swagger-ui" redirects to "/swagger-ui/", which is the index; the other assets sit below it.
    static PageAnswer resolve(std::string_view path);

private:
    std::string document_json_;
};

}  // namespace td_webserver::api::docs
