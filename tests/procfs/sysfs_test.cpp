/*
 * Table-driven tests for the sysfs helpers: parsing integers from one-value files, splitting
 * sensor file names such as temp1_input, normalising sensor names, and listing a directory. Each
 * table row runs under SCOPED_TRACE so that a failure names its input, and error rows compare the
 * whole error text.
 */
#include "procfs/sysfs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace halvern::procfs {
namespace {

// Whitespace around the value, the newline included, is ignored. A 0x prefix selects hex, and both
// bases must fit in int64_t: 0x7fffffffffffffff is exactly INT64_MAX, and one more is out of
// range. The error quotes the trimmed text, so "\n" is reported as "".
TEST(ParseSysfsInteger, DecimalOrHexWithTheLineEndAroundIt) {
  struct Case {
    const char* text;
    std::int64_t want;
    const char* wantError;  // nullptr: success
  };
  const Case cases[] = {
      {"1500\n", 1500, nullptr},
      {"-1\n", -1, nullptr},  // the speed of a link without one
      {"0x1003\n", 0x1003, nullptr},
      {"  42 \n", 42, nullptr},
      {"0x7fffffffffffffff", INT64_MAX, nullptr},
      {"", 0, R"(parsing "": invalid syntax)"},
      {"\n", 0, R"(parsing "": invalid syntax)"},
      {"up\n", 0, R"(parsing "up": invalid syntax)"},
      {"12 34\n", 0, R"(parsing "12 34": invalid syntax)"},
      {"1.5", 0, R"(parsing "1.5": invalid syntax)"},
      {"0x", 0, R"(parsing "0x": invalid syntax)"},
      {"0xg", 0, R"(parsing "0xg": invalid syntax)"},
      {"0x8000000000000000", 0, R"(parsing "0x8000000000000000": value out of range)"},
      {"9223372036854775808", 0, R"(parsing "9223372036854775808": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseSysfsInteger(c.text);
    // A failed ASSERT here returns from the whole test body, so the rows after it are not run.
    if (c.wantError != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

// The type is the leading letters. The sensor is those letters plus the index. The property is
// everything after the underscore that follows the index, so temp1_crit_alarm has the property
// crit_alarm. A name with no digits is taken whole as both type and sensor, with no property, even
// when it contains underscores (update_interval). A leading digit, a letter straight after the
// index, or an empty property is rejected.
TEST(ParseSensorFileName, TypeSensorAndProperty) {
  struct Case {
    const char* name;
    const char* type;
    const char* sensor;
    const char* property;
    bool ok;
  };
  const Case cases[] = {
      {"temp1_input", "temp", "temp1", "input", true},
      {"in0_max", "in", "in0", "max", true},
      {"temp1_crit_alarm", "temp", "temp1", "crit_alarm", true},
      {"fan12_label", "fan", "fan12", "label", true},
      {"pwm1", "pwm", "pwm1", "", true},
      {"name", "name", "name", "", true},
      {"update_interval", "update_interval", "update_interval", "", true},
      {"", "", "", "", false},
      {"1temp_input", "", "", "", false},
      {"temp1input", "", "", "", false},
      {"temp1_", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseSensorFileName(c.name);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->sensor, c.sensor);
    EXPECT_EQ(r->property, c.property);
  }
}

// Upper case becomes lower case, and characters such as '.', ' ' and '-' become '_', while ':' is
// kept. Then '_' is trimmed from both ends, so "..." ends up empty. Each byte of a multi-byte
// UTF-8 character becomes its own '_', so é turns into two.
TEST(CleanSensorName, LowerCaseAndUnderscoresTrimmed) {
  EXPECT_EQ(cleanSensorName("coretemp.0"), "coretemp_0");
  EXPECT_EQ(cleanSensorName("ACPI TZ"), "acpi_tz");
  EXPECT_EQ(cleanSensorName("0000:00:18.3"), "0000:00:18_3");
  EXPECT_EQ(cleanSensorName("-nvme-"), "nvme");
  EXPECT_EQ(cleanSensorName("..."), "");
  EXPECT_EQ(cleanSensorName("t\xc3\xa9mp"), "t__mp");
}

// Entries come back sorted by name, and a subdirectory ("a", created by writing a/x) is listed
// like a file. A missing directory's error has the form "open <path>: no such file or directory".
TEST(ListDirectory, NamesInOrderAndTheErrorOfAMissingDirectory) {
  test::TempDir dir;
  dir.write("b", "");
  dir.write("a/x", "");
  dir.write("c10", "");
  auto names = listDirectory(dir.str());
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c10"}));
  auto missing = listDirectory(dir.str() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir.str() + "/none: no such file or directory");
}

}  // namespace
}  // namespace halvern::procfs
