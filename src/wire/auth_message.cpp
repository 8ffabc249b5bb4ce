/*
 * Builds the auth message as one JSON object: a fixed "type" followed by both arguments, each
 * escaped by appendJsonString so any bytes yield valid JSON.
 */
#include <string>

#include "common/text.h"
#include "wire/wire_format.h"

namespace halvern::wire {

std::string buildAuthMessage(std::string_view userUUID, std::string_view agentToken) {
  std::string out;
  out.reserve(64 + userUUID.size() + agentToken.size());
  out.append(R"({"type":"auth","user_uuid":)");
  appendJsonString(out, userUUID);
  out.append(R"(,"agent_token":)");
  appendJsonString(out, agentToken);
  out.push_back('}');
  return out;
}

}  // namespace halvern::wire
