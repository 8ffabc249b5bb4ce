// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvern::wire {

// The encoded length of `n` bytes: four characters for every started group of three.
constexpr std::size_t base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the encoding of `in[0, n)` to `out`, which has room for base64Length(n) characters.
// Returns one past the last character written.
char* encodeBase64(const unsigned char* in, std::size_t n, char* out);

// Appends the encoding of `in` to `out`.
void appendBase64(std::string& out, std::string_view in);

// The bytes `text` encodes: a whole number of four-character groups, "=" only as the last one or
// two characters; anything else (line breaks, the URL-safe alphabet) is an error.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace halvern::wire
