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
    std::memcpy(out, &kPairs[2 * (group >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (group & 0xfff)], 2);
    out += 4;
  }
  const std::size_t rest = n - i;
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

}  // namespace halvern::wire
