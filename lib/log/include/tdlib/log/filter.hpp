#pragma once
// Per-target filter directives: "level", "off", "target=level" (level: trace, debug, info, warn,
// error, off), or a bare "target" (= trace). A directive matches targets that begin with its
// target; among matching directives the most specific (longest) target decides; a bare level
// applies to every target; with no match the event is off.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tdlib/log/log.hpp"

namespace tdlib::log {

struct Directive {
    std::string target;             // empty: every target
    std::optional<Level> level;     // nullopt: off
};

// One directive; the error text says what is wrong with it.
std::expected<Directive, std::string> parse_directive(std::string_view text);

class Filter {
public:
    Filter() = default;  // lets nothing through
    explicit Filter(std::vector<Directive> directives);

    // Every piece must be valid; empty pieces are skipped.
    static std::expected<Filter, std::string> parse_strict(std::string_view list);
    // Invalid pieces are left out, each reported on standard error as "ignoring `piece`: error".
    static Filter parse_lenient(std::string_view list);

    bool enabled(Level level, std::string_view target) const noexcept;
    // True when some target could pass at `level` (a quick pre-check).
    bool could_enable(Level level) const noexcept { return max_enabled_ >= 0 && static_cast<int>(level) >= min_level_; }
    const std::vector<Directive>& directives() const noexcept { return directives_; }

private:
    std::vector<Directive> directives_;  // longest target first
    int min_level_ = 5;                  // most verbose level any directive lets through
    int max_enabled_ = -1;
};

}  // namespace tdlib::log
