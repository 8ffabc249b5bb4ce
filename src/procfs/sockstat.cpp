/*
 * Turns each sockstat line into a protocol entry by walking its key and value pairs and storing
 * the known keys through a table of member pointers; the "sockets" line fills the total used count
 * instead of adding an entry.
 */
#include "procfs/sockstat.h"

#include "procfs/lines.h"
#include "procfs/proc_text.h"

namespace halvern::procfs {
namespace {

struct Key {
  std::string_view name;
  std::optional<std::int64_t> SockstatProtocol::*field;
};
constexpr Key kKeys[] = {
    {"inuse", &SockstatProtocol::inuse}, {"orphan", &SockstatProtocol::orphan},
    {"tw", &SockstatProtocol::tw},       {"alloc", &SockstatProtocol::alloc},
    {"mem", &SockstatProtocol::mem},     {"memory", &SockstatProtocol::memory},
};

}  // namespace

Result<Sockstat> parseSockstat(std::string_view text) {
  Sockstat out;
  std::vector<std::string_view> fields;
  Error err = forEachLine(text, [&](std::string_view line) -> Error {
    splitFields(line, fields);
    if (fields.empty()) return {};
    std::string_view head = fields[0];
    // A name followed only by whole pairs gives an odd count of at least three: "TCP: inuse 37"
    // has three fields, while a key left without a value makes the count even.
    if (fields.size() < 3 || fields.size() % 2 == 0 || head.size() < 2 || head.back() != ':') {
      return Error::make("malformed sockstat line: " + quote(line));
    }
    SockstatProtocol protocol;
    protocol.protocol = head.substr(0, head.size() - 1);
    std::optional<std::int64_t> used;
    for (std::size_t i = 1; i + 1 < fields.size(); i += 2) {
      std::int64_t v = 0;
      // The values of keys outside the table are parsed too, so a non-integer there fails the
      // whole line.
      if (Error bad = parseNumber(fields[i + 1], v)) {
        return Error::wrap("invalid sockstat line " + quote(line), bad);
      }
      // A "used" value is kept only when the line is the "sockets" one; on any other line it is
      // dropped.
      if (fields[i] == "used") used = v;
      for (const Key& k : kKeys) {
        if (fields[i] == k.name) protocol.*k.field = v;
      }
    }
    if (protocol.protocol == "sockets") {
      out.socketsUsed = used;
    } else {
      out.protocols.push_back(protocol);
    }
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace halvern::procfs
