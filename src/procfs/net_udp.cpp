/*
 * Sums the send and receive queue sizes and counts the sockets of one UDP table, checking each
 * line's slot and queue fields.
 */
#include "procfs/net_udp.h"

#include <vector>

#include "procfs/hex_number.h"
#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {

Result<UdpQueues> parseNetUdp(std::string_view text) {
  UdpQueues out;
  std::vector<std::string_view> fields;
  Error err = forEachLineAfterHeader(text, [&](std::string_view line) -> Error {
    splitFields(line, fields);
    // Blank lines are skipped and not counted as sockets.
    if (fields.empty()) return {};
    if (fields.size() < 10) return Error::make("malformed socket line: " + quote(line));
    std::string_view slot = fields[0];
    std::uint64_t ignored = 0;
    // The slot, such as "12:", must be a decimal number before the colon; its value is discarded.
    if (slot.size() < 2 || slot.back() != ':' ||
        parseNumber(slot.substr(0, slot.size() - 1), ignored)) {
      return Error::make("malformed socket line, bad slot: " + quote(line));
    }
    std::string_view queues = fields[4];
    const std::size_t colon = queues.find(':');
    if (colon == std::string_view::npos) {
      return Error::make("malformed socket line, bad queues: " + quote(line));
    }
    std::uint64_t tx = 0;
    std::uint64_t rx = 0;
    // Example: queues "00000000:000001A0" give tx 0 and rx 416.
    if (Error bad = parseHexNumber(queues.substr(0, colon), tx)) {
      return Error::wrap("invalid socket line " + quote(line), bad);
    }
    if (Error bad = parseHexNumber(queues.substr(colon + 1), rx)) {
      return Error::wrap("invalid socket line " + quote(line), bad);
    }
    out.txBytes += tx;
    out.rxBytes += rx;
    ++out.sockets;
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace halvern::procfs
