/*
 * Checks parseWholeNumber, parseLeadingNumber and parsePort. A NumberSyntax chooses which signs
 * are allowed, a fixed base, or YAML-style 0x and 0o prefixes. The destination type sets the range
 * and floating destinations take the general decimal format. parseLeadingNumber reads a number
 * only at the front and moves the view past it. parsePort takes one to five digits.
 */
#include "common/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace halvern {
namespace {

constexpr auto kOk = std::errc();
constexpr auto kBad = std::errc::invalid_argument;
constexpr auto kRange = std::errc::result_out_of_range;
// Fields left out stay off, so kPlusOnly allows a plus but not a minus.
constexpr NumberSyntax kPlusOnly{.plus = true};
constexpr NumberSyntax kMinusOnly{.minus = true};
constexpr NumberSyntax kHex{.base = 16};
// With basePrefix the sign comes before the prefix, as in -0x10, and only the lower-case 0x and 0o
// are recognised.
constexpr NumberSyntax kYaml{.plus = true, .minus = true, .basePrefix = true};

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

TEST(WholeNumber, TakesTheSignsAndBasesItsSyntaxAllowsAndNothingElse) {
  struct Case {
    std::string text;
    NumberSyntax syntax;
    std::errc want;
    std::int64_t value = 0;
  };
  // Leading zeros are fine and empty text is always bad. A sign is taken only if its option is
  // set, and only one sign. Digits out of range give a range error even when junk follows.
  // -0x8000000000000000 is accepted because it is exactly the int64 minimum, while the same
  // magnitude without the minus is out of range.
  for (const Case& c : std::vector<Case>{
           {"0", kDigitsOnly, kOk, 0},
           {"42", kDigitsOnly, kOk, 42},
           {"007", kDigitsOnly, kOk, 7},
           {"", kDigitsOnly, kBad},
           {"", kSigned, kBad},
           // Signs, per option.
           {"+42", kDigitsOnly, kBad},
           {"-42", kDigitsOnly, kBad},
           {"+42", kPlusOnly, kOk, 42},
           {"-42", kPlusOnly, kBad},
           {"-42", kMinusOnly, kOk, -42},
           {"+42", kMinusOnly, kBad},
           {"+42", kSigned, kOk, 42},
           {"-42", kSigned, kOk, -42},
           {"-0", kSigned, kOk, 0},
           {"+", kSigned, kBad},
           {"-", kSigned, kBad},
           {"+-42", kSigned, kBad},
           {"-+42", kSigned, kBad},
           {"--42", kSigned, kBad},
           {"++42", kSigned, kBad},
           // The ends of the range, and one past them.
           {"9223372036854775807", kSigned, kOk, kMax64},
           {"-9223372036854775808", kSigned, kOk, kMin64},
           {"9223372036854775808", kSigned, kRange},
           {"-9223372036854775809", kSigned, kRange},
           {"99999999999999999999999", kSigned, kRange},
           // Out of range wins over what follows; anything else after the digits is junk.
           {"9223372036854775808x", kSigned, kRange},
           {"42x", kDigitsOnly, kBad},
           {"42 ", kDigitsOnly, kBad},
           {" 42", kDigitsOnly, kBad},
           {"4 2", kDigitsOnly, kBad},
           {"4.0", kDigitsOnly, kBad},
           {"1e3", kDigitsOnly, kBad},
           // Bases: a fixed one, and prefixes only where asked for.
           {"ff", kHex, kOk, 255},
           {"FF", kHex, kOk, 255},
           {"7fffffffffffffff", kHex, kOk, kMax64},
           {"8000000000000000", kHex, kRange},
           {"0x10", kHex, kBad},
           {"-1", kHex, kBad},
           {"ff", kDigitsOnly, kBad},
           {"0x10", kSigned, kBad},
           {"0x10", kYaml, kOk, 16},
           {"-0x10", kYaml, kOk, -16},
           {"+0o17", kYaml, kOk, 15},
           {"0o18", kYaml, kBad},
           {"0X10", kYaml, kBad},
           {"0x", kYaml, kBad},
           {"0x-1", kYaml, kBad},
           {"-0x8000000000000000", kYaml, kOk, kMin64},
           {"0x8000000000000000", kYaml, kRange},
       }) {
    // out starts at -7, a value no case parses to, so a failed parse that wrote to out would show.
    std::int64_t out = -7;
    EXPECT_EQ(parseWholeNumber(c.text, out, c.syntax), c.want) << '"' << c.text << '"';
    // On failure the destination keeps what it held.
    EXPECT_EQ(out, c.want == kOk ? c.value : -7) << '"' << c.text << '"';
  }
}

TEST(WholeNumber, BoundsComeFromTheDestinationType) {
  std::uint64_t u64 = 0;
  // Without a syntax argument the full uint64 range is accepted, and one past its maximum is a
  // range error.
  EXPECT_EQ(parseWholeNumber("18446744073709551615", u64), kOk);
  EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parseWholeNumber("18446744073709551616", u64), kRange);
  // An unsigned destination takes no minus, whatever the syntax says.
  EXPECT_EQ(parseWholeNumber("-0", u64, kSigned), kBad);
  // A plus is still taken for an unsigned destination when the syntax allows it.
  EXPECT_EQ(parseWholeNumber("+5", u64, kSigned), kOk);

  std::int8_t i8 = 0;
  // For int8 the range is -128 to 127, so -129 and 128 fail although their text is well formed.
  EXPECT_EQ(parseWholeNumber("-128", i8, kSigned), kOk);
  EXPECT_EQ(i8, -128);
  EXPECT_EQ(parseWholeNumber("-129", i8, kSigned), kRange);
  EXPECT_EQ(parseWholeNumber("128", i8, kSigned), kRange);
  std::uint16_t u16 = 0;
  EXPECT_EQ(parseWholeNumber("65536", u16), kRange);
}

TEST(WholeNumber, ReadsFloatingValuesInTheGeneralFormat) {
  struct Case {
    std::string text;
    NumberSyntax syntax;
    std::errc want;
    double value = 0;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Floating destinations accept a leading dot, a trailing dot, exponents and inf, but signs still
  // follow the syntax. Hex floats are bad and 1e999 overflows to a range error.
  for (const Case& c : std::vector<Case>{
           {"1.5", kDigitsOnly, kOk, 1.5},
           {".5", kDigitsOnly, kOk, 0.5},
           {"5.", kDigitsOnly, kOk, 5},
           {"1e3", kDigitsOnly, kOk, 1000},
           {"-1.5", kDigitsOnly, kBad},
           {"-1.5", kSigned, kOk, -1.5},
           {"+1.5", kSigned, kOk, 1.5},
           {"+-1.5", kSigned, kBad},
           {"inf", kDigitsOnly, kOk, inf},
           {"-inf", kSigned, kOk, -inf},
           {"1e999", kSigned, kRange},
           {"1.5x", kSigned, kBad},
           {"0x1p3", kSigned, kBad},
           {"", kSigned, kBad},
       }) {
    double out = -7;
    EXPECT_EQ(parseWholeNumber(c.text, out, c.syntax), c.want) << '"' << c.text << '"';
    EXPECT_EQ(out, c.want == kOk ? c.value : -7) << '"' << c.text << '"';
  }
  double nan = 0;
  // nan parses with the default syntax; isnan checks it because NaN never compares equal.
  EXPECT_EQ(parseWholeNumber("nan", nan), kOk);
  EXPECT_TRUE(std::isnan(nan));
}

TEST(LeadingNumber, CutsTheNumberFromTheFrontAndLeavesTheRest) {
  // After -8 is read the view starts at ":12rest", and the test drops the colon itself before
  // reading 12.
  std::string_view text = "-8:12rest";
  std::int64_t major = 0;
  std::int64_t minor = 0;
  ASSERT_EQ(parseLeadingNumber(text, major, kSigned), kOk);
  EXPECT_EQ(major, -8);
  EXPECT_EQ(text, ":12rest");
  text.remove_prefix(1);
  ASSERT_EQ(parseLeadingNumber(text, minor, kSigned), kOk);
  EXPECT_EQ(minor, 12);
  EXPECT_EQ(text, "rest");
  // Nothing is cut from a text that does not start with a number.
  EXPECT_EQ(parseLeadingNumber(text, minor, kSigned), kBad);
  EXPECT_EQ(text, "rest");
  // A sign with no digit after it also counts as no number and leaves the text unchanged.
  text = "+x";
  EXPECT_EQ(parseLeadingNumber(text, minor, kSigned), kBad);
  EXPECT_EQ(text, "+x");
}

TEST(Port, TakesOneToFiveDigitsUpTo65535) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> want;
  };
  // Leading zeros are accepted within five digits, so 08080 is 8080, but six digits are refused
  // whatever their value. No sign, space or base prefix is allowed.
  for (const Case& c : std::vector<Case>{
           {"0", 0},
           {"80", 80},
           {"08080", 8080},
           {"65535", 65535},
           {"65536", std::nullopt},
           {"99999", std::nullopt},
           {"000080", std::nullopt},  // six digits, though the value is small
           {"", std::nullopt},
           {"+80", std::nullopt},
           {"-0", std::nullopt},
           {"80 ", std::nullopt},
           {" 80", std::nullopt},
           {"8o", std::nullopt},
           {"0x50", std::nullopt},
       }) {
    // A refused port is nullopt, with no error value.
    EXPECT_EQ(parsePort(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace halvern
