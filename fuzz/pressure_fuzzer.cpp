// Pressure stall files: a failure has a message; a reading survives being written out again in
// the kernel's layout and read back, and a final line end changes nothing.
#include <string>

#include "fuzz_check.h"
#include "procfs/pressure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::procfs::parsePressure;
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto pressure = parsePressure(text);
  if (!pressure) {
    FUZZ_CHECK(!pressure.error().text().empty());
    return 0;
  }
  const std::string ended = std::string(text) + "\n";
  auto again = parsePressure(ended);
  FUZZ_CHECK(again.ok() && again->someTotalUs == pressure->someTotalUs &&
             again->fullTotalUs == pressure->fullTotalUs);

  std::string written =
      "some avg10=0.00 avg60=0.00 avg300=0.00 total=" + std::to_string(pressure->someTotalUs) +
      "\n";
  if (pressure->fullTotalUs) {
    written +=
        "full avg10=0.00 avg60=0.00 avg300=0.00 total=" + std::to_string(*pressure->fullTotalUs) +
        "\n";
  }
  auto reread = parsePressure(written);
  FUZZ_CHECK(reread.ok() && reread->someTotalUs == pressure->someTotalUs &&
             reread->fullTotalUs == pressure->fullTotalUs);
  return 0;
}
