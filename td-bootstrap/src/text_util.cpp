#include "text_util.hpp"

#include <cstdlib>

#include "tdlib/text/utf8.hpp"

namespace td_bootstrap::text {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !tdlib::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace td_bootstrap::text
