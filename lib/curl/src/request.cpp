/*
 * Performs one blocking HTTP request on a libcurl easy handle that lives only for the call.
 * perform copies the request's settings onto the handle, lets libcurl feed the answer to collect,
 * and turns the outcome into a Response or a typed Error. A Sink on perform's stack carries the
 * body and the overflow mark between the two. An HTTP error status such as 404 is still a
 * Response; only a failed transfer or an oversized body gives an Error.
 */
#include "tdlib/curl/request.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace tdlib::curl {
namespace {

struct Sink {
    std::string body;
    std::size_t cap = 0;
    bool overflow = false;
};

// Returning fewer bytes than offered makes libcurl fail the transfer. A body exactly at the cap
// passes: with cap 10 and 8 bytes held, a chunk of 2 is kept and one of 3 is refused whole.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    // Claims the bytes without storing them, so with cap 0 a body of any length succeeds and stays
    // empty.
    if (sink->cap == 0) return len;
    if (sink->body.size() + len > sink->cap) {
        sink->overflow = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, len);
    return len;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which kind_of reports as
// Cancelled.
int poll_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

Error::Kind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_ABORTED_BY_CALLBACK: return Error::Kind::Cancelled;
        case CURLE_OPERATION_TIMEDOUT: return Error::Kind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return Error::Kind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE: return Error::Kind::Tls;
        default: return Error::Kind::Transport;
    }
}

}  // namespace

void global_init() {
    // The static's initialiser runs once even when threads race here; the later ones wait until it
    // has finished.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

std::expected<Response, Error> perform(const Request& request) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(Error{Error::Kind::Init, "curl_easy_init failed"});
    curl_slist* raw_headers = nullptr;
    for (const auto& line : request.headers) raw_headers = curl_slist_append(raw_headers, line.c_str());
    // libcurl keeps only the pointer to this list, so it must live until the transfer ends.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);
    Sink sink{.cap = request.max_response_bytes};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
    if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Keeps libcurl from using signals for timeouts, which would affect the whole process when
    // several threads send.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Certificate checks stay on whatever the environment says.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    // An explicit proxy, even an empty one, keeps libcurl from reading the environment's.
    if (request.proxy) curl_easy_setopt(c, CURLOPT_PROXY, request.proxy->c_str());
    // Holds for an explicit proxy and for one from the environment alike.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST") {
        // Never null: a null body would have libcurl read one from standard input.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
        // The view need not end in a null byte, so the length is given; libcurl does not copy the
        // body.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (request.cancelled) {
        // libcurl skips the progress callback unless this is 0.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, poll_cancelled);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request.cancelled);
    }
    const CURLcode rc = curl_easy_perform(c);
    // Checked before rc: the abort from collect shows up there as a write error, which kind_of
    // would call Transport.
    if (sink.overflow)
        return std::unexpected(
            Error{Error::Kind::TooLarge, fmt::format("response body over {} bytes", request.max_response_bytes)});
    if (rc != CURLE_OK) return std::unexpected(Error{kind_of(rc), curl_easy_strerror(rc)});
    Response out;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(sink.body);
    return out;
}

}  // namespace tdlib::curl
