// /proc/<pid>/stat: any text either fails with a message or yields figures that do not depend on
// what stands inside the command name's parentheses.
#include <string>

#include "fuzz_check.h"
#include "procfs/process_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto stat = halvern::procfs::parseProcessStat(text);
  if (!stat) {
    FUZZ_CHECK(!stat.error().text().empty());
    return 0;
  }
  // Another command name, with blanks and parentheses of its own, changes nothing.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  const std::string renamed =
      std::string(text.substr(0, open)) + "(x) (y z)" + std::string(text.substr(close + 1));
  auto again = halvern::procfs::parseProcessStat(renamed);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->userTicks == stat->userTicks && again->systemTicks == stat->systemTicks &&
             again->startTicks == stat->startTicks && again->virtualBytes == stat->virtualBytes &&
             again->residentPages == stat->residentPages);
  return 0;
}
