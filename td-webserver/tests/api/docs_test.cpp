/*
 * Checks how request paths below /swagger-ui map to a redirect, an embedded asset or nothing, and
 * that the page stays within what the server itself provides. ApiDocumentationPage::resolve is
 * called directly with the path, without a server, and its answer carries either a location or an
 * asset depending on the kind. The second test follows the references found in the index page back
 * through the same function, so page and asset table cannot drift apart unnoticed.
 */
#include "td_webserver/api/docs.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace api_docs_test {

namespace {

using td_webserver::api::docs::ApiDocumentationPage;
using td_webserver::api::docs::documentation_page_assets;
using td_webserver::api::docs::PageAnswer;

// The path without its final slash has to redirect, because a browser would resolve the relative
// links of the index against the parent directory. Paths are matched as written: `..` and a
// doubled slash are not normalised but answered with NotFound.
TEST(DocumentationPage, ResolvesTheRootTheIndexAndTheAssets) {
    struct Case {
        const char* path;
        PageAnswer::Kind kind;
        const char* name_or_location;
        const char* content_type;
    };
    const Case cases[] = {
        {"/swagger-ui", PageAnswer::Kind::Redirect, "/swagger-ui/", ""},
        {"/swagger-ui/", PageAnswer::Kind::Asset, "index.html", "text/html; charset=utf-8"},
        {"/swagger-ui/index.html", PageAnswer::Kind::Asset, "index.html", "text/html; charset=utf-8"},
        {"/swagger-ui/swagger-ui-bundle.js", PageAnswer::Kind::Asset, "swagger-ui-bundle.js",
         "text/javascript; charset=utf-8"},
        {"/swagger-ui/swagger-ui.css", PageAnswer::Kind::Asset, "swagger-ui.css", "text/css; charset=utf-8"},
        {"/swagger-ui/favicon-32x32.png", PageAnswer::Kind::Asset, "favicon-32x32.png", "image/png"},
        {"/swagger-ui/LICENSE", PageAnswer::Kind::Asset, "LICENSE", "text/plain; charset=utf-8"},
        // The package's sample initializer points at an outside address and is not shipped.
        {"/swagger-ui/swagger-initializer.js", PageAnswer::Kind::NotFound, "", ""},
        {"/swagger-ui/swagger-ui-bundle.js.map", PageAnswer::Kind::NotFound, "", ""},
        {"/swagger-ui/../api-docs/openapi.json", PageAnswer::Kind::NotFound, "", ""},
        {"/swagger-uiX", PageAnswer::Kind::NotFound, "", ""},
        {"/swagger-ui//index.html", PageAnswer::Kind::NotFound, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto answer = ApiDocumentationPage::resolve(c.path);
        // A wrong kind ends the test here, since the checks below follow the asset pointer, which
        // is meaningful just for an Asset answer.
        ASSERT_EQ(answer.kind, c.kind);
        if (c.kind == PageAnswer::Kind::Redirect) {
            EXPECT_EQ(answer.location, c.name_or_location);
        }
        if (c.kind == PageAnswer::Kind::Asset) {
            EXPECT_EQ(answer.asset->name, c.name_or_location);
            EXPECT_EQ(answer.asset->content_type, c.content_type);
            EXPECT_FALSE(answer.asset->bytes.empty());
        }
    }
}

TEST(DocumentationPage, TheIndexLoadsOnlyEmbeddedAssetsAndTheLocalDocument) {
    const auto index = ApiDocumentationPage::resolve("/swagger-ui/");
    ASSERT_EQ(index.kind, PageAnswer::Kind::Asset);
    const std::string html(index.asset->bytes);
    // Captures the value of each src or href attribute written in double quotes.
    const std::regex reference(R"re((?:src|href)="([^"]*)")re");
    int references = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it, ++references) {
        const std::string target = (*it)[1];
        EXPECT_EQ(target.find(':'), std::string::npos) << target;  // relative, below the page root
        EXPECT_EQ(ApiDocumentationPage::resolve("/swagger-ui/" + target).kind, PageAnswer::Kind::Asset) << target;
    }
    // Keeps the loop from passing without having checked anything, for example if the pattern
    // stopped matching the page.
    EXPECT_GE(references, 4);

    const auto viewer = ApiDocumentationPage::resolve("/swagger-ui/viewer.js");
    ASSERT_EQ(viewer.kind, PageAnswer::Kind::Asset);
    const std::string script(viewer.asset->bytes);
    EXPECT_NE(script.find(R"(url: "/api-docs/openapi.json")"), std::string::npos);
    // With null Swagger UI does not send the document to an online validator.
    EXPECT_NE(script.find("validatorUrl: null"), std::string::npos);
    EXPECT_EQ(documentation_page_assets().front().name, "index.html");
}

}  // namespace

}  // namespace api_docs_test
