/*
 * Parses and prints durations in nanoseconds. parseDuration reads the text term by term, each a
 * decimal number and a unit from the table, and builds an unsigned magnitude checked against 2^63
 * at each step, so the sign goes on last and -2^63 stays reachable. formatDuration builds its text
 * from the right with three small writers, each taking the current start and returning the new
 * one.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>

#include "common/text.h"

namespace halvern {
namespace {

// Every failure except a missing or unknown unit reports the whole original text, sign included.
Error invalid(std::string_view orig) {
  return Error::make("time: invalid duration " + quoteText(orig));
}

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};

// Lookup compares whole unit texts, so "ms" never matches "m"; both micro spellings give the same
// factor.
constexpr Unit kUnits[] = {
    {"ns", 1ULL},           {"us", 1000ULL},      {"\xC2\xB5s", 1000ULL},  // U+00B5
    {"\xCE\xBCs", 1000ULL},                                                // U+03BC
    {"ms", 1000000ULL},     {"s", 1000000000ULL}, {"m", 60000000000ULL},  {"h", 3600000000000ULL},
};

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is removed, so "-0" and "+0" are zero too; any other bare number, such
  // as "5", reads its digits and then fails with a missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(orig);
  constexpr std::uint64_t kMax = 1ULL << 63;  // magnitude bound of an int64 duration
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(orig);
    // Integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before multiplying so that whole * 10 cannot wrap past 64 bits.
      if (whole > kMax / 10) return invalid(orig);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMax) return invalid(orig);
      ++i;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fractional part.
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Digits beyond what fits are read but dropped, and scale is left unchanged with them, so
        // only precision is lost: "1.5" gives frac 5 and scale 10.
        if (frac <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
          scale *= 10;
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A term needs a digit on at least one side of the point: ".5s" and "5.s" pass, ".s" fails.
    if (!pre && !post) return invalid(orig);
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error::make("time: missing unit in duration " + quoteText(orig));
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (!unit) {
      return Error::make("time: unknown unit " + quoteText(unitName) + " in duration " +
                         quoteText(orig));
    }
    // Checked before multiplying: 6000000h would wrap past 2^64 to a small, valid-looking value.
    if (whole > kMax / unit->ns) return invalid(orig);
    std::uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // The fraction goes through a double in the unit's nanoseconds: "1.5h" adds 5 *
      // (3600000000000 / 10) = 1800000000000 to the 3600000000000 of its whole part.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return invalid(orig);
    }
    total += v;
    if (total > kMax) return invalid(orig);
  }
  if (neg) {
    // A magnitude of 2^63 fits only when negative; it maps straight to the int64 minimum, since
    // negating it as an int64 would overflow.
    return Duration(total == kMax ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(total));
  }
  // A positive total of exactly 2^63 does not fit an int64 and is refused.
  if (total > kMax - 1) return invalid(orig);
  return Duration(static_cast<std::int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^prec (without trailing zeros, with its point) right-aligned
// ending before `end`; returns the new start and leaves the integer part in v.
char* putFrac(char* end, std::uint64_t& v, int prec) {
  bool print = false;
  char* p = end;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // The low digits come first, so printing starts at the first non-zero one: v 1500 with prec 3
    // writes "5", then the point, and leaves 1 in v.
    print = print || digit != 0;
    if (print) *--p = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--p = '.';
  return p;
}

// The do-while writes at least one digit, so a zero integer part prints "0".
char* putInt(char* end, std::uint64_t v) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return p;
}

// Places the text so that it ends just before `end`; the caller must leave room before it.
char* putText(char* end, std::string_view text) {
  char* p = end - text.size();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = text[i];
  return p;
}

}  // namespace

std::string formatDuration(Duration d) {
  std::int64_t ns = d.count();
  // Without this, the sub-second branch would print "0ns".
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating ns + 1 keeps the int64 minimum from overflowing: -2^63 becomes 2^63 - 1, and the 1 is
  // added back as unsigned.
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  // Built from the right, as the largest text ("-2562047h47m16.854775808s") fits easily.
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  // For example 1500000 ns takes the ms branch with prec 6: putFrac writes ".5" and leaves 1,
  // giving "1.5ms".
  if (u < 1000000000ULL) {
    // Sub-second: pick the unit so that the integer part is non-zero.
    int prec = 0;
    if (u < 1000ULL) {
      p = putText(p, "ns");
    } else if (u < 1000000ULL) {
      prec = 3;
      p = putText(p, "\xC2\xB5s");
    } else {
      prec = 6;
      p = putText(p, "ms");
    }
    p = putFrac(p, u, prec);
    p = putInt(p, u);
  } else {
    // From one second up: seconds with up to nine fraction digits, then minutes and hours only
    // while the rest is non-zero; 90 s gives "1m30s", 3600 s gives "1h0m0s".
    p = putText(p, "s");
    p = putFrac(p, u, 9);
    p = putInt(p, u % 60);
    u /= 60;
    if (u > 0) {
      p = putText(p, "m");
      p = putInt(p, u % 60);
      u /= 60;
      if (u > 0) {
        p = putText(p, "h");
        p = putInt(p, u);
      }
    }
  }
  if (neg) *--p = '-';
  return std::string(p, end);
}

}  // namespace halvern
