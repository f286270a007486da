// Environment variables the daemon reads at start: log filter directives, OTLP exporter headers
// and the error-report DSN. The first byte picks the parser; the rest is the variable's value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tdlib/log/filter.hpp"
#include "tdlib/otlp/exporter.hpp"
#include "tdlib/report/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        (void)tdlib::log::parse_directive(text);
        auto strict = tdlib::log::Filter::parse_strict(text);
        if (!strict) break;
        // Every piece is valid, so the lenient reading reports nothing and keeps the same.
        const auto lenient = tdlib::log::Filter::parse_lenient(text);
        if (lenient.directives().size() != strict->directives().size()) std::abort();
        for (auto level : {tdlib::log::Level::Trace, tdlib::log::Level::Info, tdlib::log::Level::Error}) {
            (void)strict->enabled(level, text);
            (void)strict->could_enable(level);
        }
        break;
    }
    case 1: {
        auto headers = tdlib::otlp::parse_headers(text);
        if (!headers) break;
        tdlib::otlp::HttpExporterConfig config;
        config.url = "http://127.0.0.1:4318/v1/traces";
        config.headers = std::move(*headers);
        (void)tdlib::otlp::validate_config(config);
        break;
    }
    default: {
        auto dsn = tdlib::report::Dsn::parse(text);
        if (!dsn) break;
        (void)dsn->envelope_url();
        (void)dsn->auth_header();
        break;
    }
    }
    return 0;
}
