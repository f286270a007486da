#pragma once
// Splits a report envelope (one JSON document a line) into its documents, skipping blank lines.
// Header-only: the test target brings nlohmann_json.

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace td_test {

inline std::vector<nlohmann::json> envelope_lines(const std::string& body) {
    std::vector<nlohmann::json> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

}  // namespace td_test
