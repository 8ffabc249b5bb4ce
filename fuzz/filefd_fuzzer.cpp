// /proc/sys/fs/file-nr: a failure has a message; a reading survives a final line end and being
// written out again in the kernel's layout and read back.
#include <string>

#include "fuzz_check.h"
#include "procfs/filefd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::procfs::parseFileNr;
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto nr = parseFileNr(text);
  if (!nr) {
    FUZZ_CHECK(!nr.error().text().empty());
    return 0;
  }
  auto again = parseFileNr(std::string(text) + "\n");
  FUZZ_CHECK(again.ok() && again->allocated == nr->allocated && again->unused == nr->unused &&
             again->maximum == nr->maximum);
  auto reread = parseFileNr(std::to_string(nr->allocated) + "\t" + std::to_string(nr->unused) +
                            "\t" + std::to_string(nr->maximum) + "\n");
  FUZZ_CHECK(reread.ok() && reread->allocated == nr->allocated && reread->unused == nr->unused &&
             reread->maximum == nr->maximum);
  return 0;
}
