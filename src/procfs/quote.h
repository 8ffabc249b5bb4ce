// Quoting of kernel text for error messages, so that blanks, control bytes and broken UTF-8
// inside a line stay visible and unambiguous.
#pragma once

#include <string>
#include <string_view>

namespace halvern {

// `s` in double quotes: `"` and `\` escaped, \a \b \f \n \r \t \v for those controls, \xNN for
// other control bytes and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// characters that do not print (C1 controls, separators other than the blank, format
// characters, private use); every other character is kept as it stands.
std::string quoteText(std::string_view s);

}  // namespace halvern
