// The one-value files of /sys and the hardware monitor's file names: any text either fails with
// a message or yields a value that reads back the same; a cleaned name is a valid label value of
// the allowed characters and cleaning it again changes nothing.
#include <string>

#include "fuzz_check.h"
#include "procfs/sysfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);

  auto value = halvern::procfs::parseSysfsInteger(text);
  if (value) {
    // The decimal form of the value parses to the same value.
    auto again = halvern::procfs::parseSysfsInteger(std::to_string(*value) + "\n");
    FUZZ_CHECK(again.ok() && *again == *value);
  } else {
    FUZZ_CHECK(!value.error().text().empty());
  }

  auto name = halvern::procfs::parseSensorFileName(text);
  if (name) {
    FUZZ_CHECK(!name->type.empty() && text.starts_with(name->sensor));
    FUZZ_CHECK(name->sensor.starts_with(name->type));
    if (!name->property.empty()) FUZZ_CHECK(text.ends_with(name->property));
  }

  const std::string clean = halvern::procfs::cleanSensorName(text);
  for (char c : clean) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_');
  }
  FUZZ_CHECK(clean.empty() || (clean.front() != '_' && clean.back() != '_'));
  FUZZ_CHECK(halvern::procfs::cleanSensorName(clean) == clean);
  return 0;
}
