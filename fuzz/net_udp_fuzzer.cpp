// UDP socket tables: a failure has a message; a reading survives a final line end, and a table
// written anew from its sums (one socket holding them all) reads back the same sums.
#include <cstdio>
#include <string>

#include "fuzz_check.h"
#include "procfs/net_udp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvern::procfs::parseNetUdp;
  const std::string_view text = halvern::fuzz::asText(data, size);
  auto q = parseNetUdp(text);
  if (!q) {
    FUZZ_CHECK(!q.error().text().empty());
    return 0;
  }
  auto again = parseNetUdp(std::string(text) + "\n");
  FUZZ_CHECK(again.ok() && again->txBytes == q->txBytes && again->rxBytes == q->rxBytes &&
             again->sockets == q->sockets);

  char line[160];
  std::snprintf(line, sizeof line,
                "  0: 00000000:0044 00000000:0000 07 %llX:%llx 00:00000000 00000000 0 0 1 2 0 0\n",
                static_cast<unsigned long long>(q->txBytes),
                static_cast<unsigned long long>(q->rxBytes));
  auto reread = parseNetUdp(std::string("header\n") + line);
  FUZZ_CHECK(reread.ok() && reread->txBytes == q->txBytes && reread->rxBytes == q->rxBytes &&
             reread->sockets == 1);
  return 0;
}
