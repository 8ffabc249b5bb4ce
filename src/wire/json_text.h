// Writing JSON string literals for the messages the agent sends.
#pragma once

#include <string>
#include <string_view>

namespace halvern::wire {

// Appends `text` as a quoted JSON string: '"' and '\' escaped, control characters as \b, \f, \n,
// \r, \t or \u00XX. Bytes that are not valid UTF-8 become \ufffd, one per byte, so the result is
// always valid JSON.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace halvern::wire
