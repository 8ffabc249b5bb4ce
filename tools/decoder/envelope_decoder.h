// Reads back what the agent sends to the gateway, for the local gateway and the tests: the
// authentication message and the metrics envelope down to its series (JSON, Base64, Snappy
// block, then a minimal protobuf reader for the remote-write messages; unknown fields skipped).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "common/metric_types.h"
#include "common/result.h"
#include "wire/base64.h"  // decodeBase64, which the envelope body needs

namespace halvern::wire {

struct DecodedAuth {
  std::string type;
  std::string userUUID;
  std::string agentToken;
};

struct DecodedEnvelope {
  std::string type;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::size_t compressedSize = 0;  // the Snappy block, before Base64
  std::string body;                // the Snappy block itself (a remote-write request body)
  MetricBatch series;
};

// A message whose "type" is "auth"; an error for anything else.
Result<DecodedAuth> decodeAuthMessage(std::string_view json);
Result<DecodedEnvelope> decodeEnvelope(std::string_view json);
// Either of the two from one parse of the JSON text: an auth message when "type" is "auth",
// otherwise an envelope (which must then decode down to its series).
using DecodedMessage = std::variant<DecodedAuth, DecodedEnvelope>;
Result<DecodedMessage> decodeMessage(std::string_view json);
Result<MetricBatch> decodeWriteRequest(std::string_view protobuf);

}  // namespace halvern::wire
