#include "agent/version.h"

#include "common/file_util.h"
#include "common/text.h"

namespace halvern {

std::string resolveVersion() {
  static const char* const kPlaces[] = {"VERSION", "./VERSION", "../VERSION", "../../VERSION",
                                        "./config/../VERSION"};
  std::string content;
  for (const char* place : kPlaces) {
    // A VERSION file is a few bytes; anything large is not one of ours, so read a bounded prefix.
    if (!readFileInto(place, content, 4096)) return "v" + std::string(trimSpace(content));
  }
  return kFallbackVersion;
}

}  // namespace halvern
