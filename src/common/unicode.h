// Unicode property helpers shared by the core (ICU), and the UTF-8 helpers.
#pragma once

#include <string_view>

#include "common/utf8.h"

namespace velko {

// The Unicode White_Space property.
bool is_white_space(char32_t scalar);

// `text` without its leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// Empty, or only White_Space characters.
bool is_blank(std::string_view text);

}  // namespace velko
