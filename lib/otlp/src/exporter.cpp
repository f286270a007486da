/*
 * Parses header settings, checks an endpoint configuration and posts encoded bodies through
 * libcurl. Neither the constructor nor post runs validate_config, so a caller that wants early
 * errors calls it first. Functions that return an optional error text use an empty optional for
 * success, whereas parse_headers uses it for malformed input.
 */
#include "tdlib/otlp/exporter.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include "tdlib/curl/request.hpp"
#include "tdlib/text/ascii_trim.hpp"
#include "tdlib/text/http_field.hpp"
#include "tdlib/url/url.hpp"

namespace tdlib::otlp {
namespace {

std::string trim(std::string_view s) { return std::string(tdlib::text::trim_ascii_blanks(s)); }

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> parse_headers(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    // The bound includes text.size() so that empty text, or the end after a trailing comma, gives
    // one last empty item and a normal finish.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string item = trim(text.substr(start, end - start));
        start = end + 1;
        if (item.empty()) {
            if (end == text.size()) break;
            continue;
        }
        // Only the first equals sign splits, so "k=a=b" gives the value "a=b".
        const auto eq = item.find('=');
        if (eq == std::string::npos) return std::nullopt;
        // Splitting and trimming come before decoding, so an encoded comma, equals sign or blank
        // stays part of the value: "k=a%2Cb" yields "a,b".
        auto key = tdlib::url::percent_decode_exact(trim(std::string_view(item).substr(0, eq)));
        auto value = tdlib::url::percent_decode_exact(trim(std::string_view(item).substr(eq + 1)));
        // One bad item rejects the whole list; no partial result is returned.
        if (!key || !value) return std::nullopt;
        out.emplace_back(std::move(*key), std::move(*value));
        if (end == text.size()) break;
    }
    return out;
}

std::optional<std::string> validate_config(const HttpExporterConfig& config) {
    CURLU* u = curl_url();
    // Without flags libcurl does not guess a missing scheme, so a bare host name is an error.
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, config.url.c_str(), 0);
    char* scheme = nullptr;
    std::optional<std::string> err;
    if (rc != CURLUE_OK) {
        err = fmt::format("invalid endpoint URL {:?}: {}", config.url, curl_url_strerror(rc));
    } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
               std::string_view(scheme) != "http" && std::string_view(scheme) != "https") {
        err = fmt::format("invalid endpoint URL {:?}: unsupported scheme", config.url);
    }
    // The scheme string belongs to libcurl's allocator and is freed after its last comparison. It
    // is still null if parsing failed, which curl_free accepts.
    curl_free(scheme);
    curl_url_cleanup(u);
    if (err) return err;
    for (const auto& [k, v] : config.headers) {
        // The message gives only the header's name, since its value may be a credential.
        if (!tdlib::text::is_http_field_name(k) || !tdlib::text::is_http_field_value(v)) return fmt::format("invalid header {:?}", k);
    }
    return std::nullopt;
}

HttpExporter::HttpExporter(HttpExporterConfig config) : config_(std::move(config)) { curl::global_init(); }

std::optional<std::string> HttpExporter::post(const std::string& body) const {
    curl::Request request{.method = "POST", .url = config_.url, .protocols = "http,https", .body = body,
                          .timeout = config_.timeout, .user_agent = "tandrel-daemon-otlp",
                          .proxy = config_.proxy.value_or("")};
    request.headers.emplace_back("Content-Type: application/x-protobuf");
    for (const auto& [k, v] : config_.headers) request.headers.push_back(k + ": " + v);
    auto sent = curl::perform(request);
    // An empty result means no HTTP response was obtained; a response with a status outside 200 to
    // 299, a redirect included, is reported separately below.
    if (!sent) return fmt::format("export to {} failed: {}", config_.url, sent.error().message);
    if (sent->status < 200 || sent->status >= 300)
        return fmt::format("export to {} failed: HTTP status {}", config_.url, sent->status);
    return std::nullopt;
}

}  // namespace tdlib::otlp
