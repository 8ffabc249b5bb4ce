/*
 * Encodes and decodes standard Base64. Encoding turns each whole three-byte group into two lookups
 * in a compile-time table of character pairs and pads the one- or two-byte tail; decoding checks
 * the length, the alphabet and where '=' may stand, and refuses anything else.
 */
#include "wire/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace halvern::wire {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: one lookup per half of a three-byte group.
constexpr std::array<char, 4096 * 2> makePairTable() {
  std::array<char, 4096 * 2> table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    // Entry i is a 12-bit value: its high six bits pick the first character and its low six the
    // second, so i = 65 gives "BB".
    table[2 * i] = kAlphabet[i >> 6];
    table[2 * i + 1] = kAlphabet[i & 63];
  }
  return table;
}

constexpr std::array<char, 4096 * 2> kPairs = makePairTable();

}  // namespace

char* encodeBase64(const unsigned char* in, std::size_t n, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t group =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | std::uint32_t{in[i + 2]};
    // The bytes "Man" form 0x4d616e, whose halves 0x4d6 and 0x16e look up "TW" and "Fu".
    std::memcpy(out, &kPairs[2 * (group >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (group & 0xfff)], 2);
    out += 4;
  }
  const std::size_t rest = n - i;
  // One leftover byte gives two characters and two '=', and two leftover bytes give three
  // characters and one '=', which matches base64Length.
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{in[i]} << 16;
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 63];
    *out++ = kAlphabet[(group >> 6) & 63];
    *out++ = '=';
  }
  return out;
}

void appendBase64(std::string& out, std::string_view in) {
  const std::size_t start = out.size();
  out.resize(start + base64Length(in.size()));
  encodeBase64(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data() + start);
}

Result<std::string> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return Error::make("base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int v = 0;
      // '=' counts only as the third or fourth character of the last group; once padding starts,
      // any other character fails, so "AB=C" is refused.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
      } else if (pad > 0 || (v = value(c)) < 0) {
        return Error::make("base64: illegal character");
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(group >> 16);
    // A pad adds zero bits, and each pad drops one trailing byte of the group.
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

}  // namespace halvern::wire
