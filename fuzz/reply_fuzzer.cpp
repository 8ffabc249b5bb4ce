// Gateway replies: every input gets a kind whose fields agree with it, and the streaming
// classifier agrees with a plain document parse on what is JSON, what is an object, and, for
// objects without any key of the typed reply, on the "message" reading.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "wire/wire_format.h"

namespace {

using halvern::wire::ReplyKind;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

bool typedKey(std::string_view key) {
  const std::string k = lower(key);
  return k == "status_code" || k == "headers" || k == "body" || k == "request_id" || k == "error";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = halvern::fuzz::asText(data, size);
  const halvern::wire::Reply reply = halvern::wire::classifyReply(bytes);

  switch (reply.kind) {
    case ReplyKind::StatusAuthRejected:
      FUZZ_CHECK(reply.statusCode == 401 || reply.statusCode == 403);
      break;
    case ReplyKind::StatusSuccess:
      FUZZ_CHECK(reply.statusCode == 200 || reply.statusCode == 204);
      break;
    case ReplyKind::StatusFailure:
      FUZZ_CHECK(reply.statusCode >= 1 && reply.statusCode != 200 && reply.statusCode != 204 &&
                 reply.statusCode != 401 && reply.statusCode != 403);
      break;
    case ReplyKind::MessageSuccess:
    case ReplyKind::MessageFailure:
      FUZZ_CHECK(reply.statusCode == 0 && reply.error.empty());
      // A message that states success names it; one that names it may still deny it
      // ("not successfully stored"), which the message rule decides.
      FUZZ_CHECK(reply.kind != ReplyKind::MessageSuccess ||
                 lower(reply.message).find("success") != std::string::npos);
      FUZZ_CHECK(halvern::wire::messageStatesSuccess(reply.message) ==
                 (reply.kind == ReplyKind::MessageSuccess));
      break;
    case ReplyKind::Unclassified:
      FUZZ_CHECK(reply.statusCode == 0 && reply.message.empty());
      break;
    case ReplyKind::Unparsable:
      FUZZ_CHECK(reply.statusCode == 0 && !reply.parseError.empty());
      break;
  }
  if (reply.kind != ReplyKind::Unparsable) FUZZ_CHECK(reply.parseError.empty());

  const auto doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    FUZZ_CHECK(reply.kind == ReplyKind::Unparsable);
    return 0;
  }
  FUZZ_CHECK(reply.kind != ReplyKind::Unparsable);
  if (!doc.is_object()) {
    FUZZ_CHECK(reply.kind == ReplyKind::Unclassified);
    return 0;
  }
  for (const auto& [key, value] : doc.items()) {
    if (typedKey(key)) return 0;
  }
  // Only the generic reading applies; a repeated key counts with its last value in both.
  const auto message = doc.find("message");
  if (message == doc.end() || !message->is_string()) {
    FUZZ_CHECK(reply.kind == ReplyKind::Unclassified);
  } else {
    FUZZ_CHECK(reply.kind == ReplyKind::MessageSuccess || reply.kind == ReplyKind::MessageFailure);
    FUZZ_CHECK(reply.message == message->get<std::string>());
  }
  return 0;
}
