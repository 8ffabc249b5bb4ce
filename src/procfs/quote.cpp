#include "procfs/quote.h"

#include <cstdint>

namespace halvern {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Decodes one UTF-8 character at s[i]; returns its length, or 0 when the bytes are not a valid,
// shortest-form encoding of a Unicode scalar value.
std::size_t decodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool printable(std::uint32_t cp) {
  if (cp <= 0xA0) return false;  // C1 controls and the no-break space (ASCII: the caller)
  if (cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F)) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;  // private use planes
  return true;
}

// The escapes that have a letter of their own, plus the quote and the backslash.
const char* shortEscape(unsigned char c) {
  constexpr std::string_view kFrom = "\"\\\a\b\f\n\r\t\v";
  constexpr const char* kTo[] = {"\\\"", "\\\\", "\\a", "\\b", "\\f", "\\n", "\\r", "\\t", "\\v"};
  std::size_t i = kFrom.find(static_cast<char>(c));
  return i == std::string_view::npos ? nullptr : kTo[i];
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char* esc = shortEscape(c)) {
        out += esc;
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        appendHex(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      ++i;
    } else if (printable(cp)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += cp > 0xFFFF ? "\\U" : "\\u";
      appendHex(out, cp, cp > 0xFFFF ? 8 : 4);
      i += len;
    }
  }
  out += '"';
  return out;
}

}  // namespace halvern
