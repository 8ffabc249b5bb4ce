// The gateway's wire format: the authentication message, the remote-write request envelope
// (protobuf WriteRequest -> one Snappy block -> Base64 -> JSON), and reply classification.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/metric_types.h"
#include "common/result.h"

namespace halvern::wire {

// {"type":"auth","user_uuid":"...","agent_token":"..."}
std::string buildAuthMessage(std::string_view userUUID, std::string_view agentToken);

struct EncodedEnvelope {
  std::string_view json;           // valid until the encoder's next call
  std::size_t compressedSize = 0;  // length of the Snappy block before Base64
};

// Encodes batches into metrics envelopes. Keeps its buffers between calls, so a long-lived
// encoder allocates nothing in the steady state. Not thread-safe: one per sending thread.
class EnvelopeEncoder {
 public:
  // All series of all parts, in order, as one WriteRequest in one envelope. Fails only with
  // "failed to serialize metrics: ..." when the WriteRequest would reach 2 GiB.
  Result<EncodedEnvelope> encode(std::span<const std::span<const TimeSeries>> parts);
  Result<EncodedEnvelope> encode(std::span<const TimeSeries> batch) {
    std::span<const TimeSeries> one[] = {batch};
    return encode(std::span<const std::span<const TimeSeries>>(one));
  }

  // The serialised WriteRequest of the last encode (for tests and benchmarks).
  std::string_view lastProtobuf() const { return proto_; }

 private:
  std::string proto_;
  std::string compressed_;  // sized to Snappy's bound, never shrunk; compressedSize_ is in use
  std::size_t compressedSize_ = 0;
  std::string json_;
  std::vector<std::uint64_t> seriesSizes_;
};

// The largest WriteRequest the encoder writes: protobuf parsers refuse messages of 2 GiB and more,
// and a Snappy block cannot describe a longer input either.
inline constexpr std::uint64_t kMaxWriteRequestBytes = 0x7fffffff;

// Appends the protobuf WriteRequest of the given parts to `out`.
void appendWriteRequest(std::string& out, std::span<const std::span<const TimeSeries>> parts);
// The same, with a caller-owned scratch vector for the per-series sizes, so a long-lived caller
// does not allocate.
void appendWriteRequest(std::string& out, std::span<const std::span<const TimeSeries>> parts,
                        std::vector<std::uint64_t>& seriesSizes);
// The length in bytes of the WriteRequest of the given parts.
std::uint64_t writeRequestSize(std::span<const std::span<const TimeSeries>> parts);

enum class ReplyKind {
  StatusAuthRejected,  // status 401 or 403
  StatusSuccess,       // status 200 or 204
  StatusFailure,       // any other status >= 1
  MessageSuccess,      // "message" string that states success (messageStatesSuccess)
  MessageFailure,      // any other "message" string
  Unclassified,        // a JSON object without a "message" string
  Unparsable,          // not a JSON object
};

struct Reply {
  ReplyKind kind = ReplyKind::Unparsable;
  std::int64_t statusCode = 0;  // status replies
  std::string error;            // status replies: the reply's "error" (empty when absent)
  std::string message;          // message replies
  std::string parseError;       // unparsable: the decoder's error text
};

// Whether a reply's message says that what it answers succeeded: it speaks of success
// ("Authentication successful", "Metrics received successfully") and denies it nowhere
// ("unsuccessful", "not successfully stored", "failed", "error").
bool messageStatesSuccess(std::string_view message);

// Never fails: every input ends in one of the kinds above.
Reply classifyReply(std::string_view bytes);

// What a reply decides for the message it answers (replies answer in order, the AuthMessage's
// first).
enum class Fate {
  None,            // no verdict (neither a status nor a message): it answers nothing
  Deliver,         // stored
  Retry,           // not stored this time: the batch goes back to the cache for the next retry
  Reauthenticate,  // the credentials were refused (401/403): the batch goes back to the cache and
                   // the connection carries nothing more; the next one authenticates again
  Drop,            // refused as malformed (a 4xx other than 401, 403 and 429): it would be
                   // refused again
};

// Why a reply did not deliver, as the failure counters name it.
enum class ReplyFailure { None, Status5xx, Status429, Auth, Other };

struct Judgement {
  Fate fate = Fate::None;
  ReplyFailure failure = ReplyFailure::None;  // None exactly when the fate is Deliver or None
};

Judgement judge(const Reply& reply);

}  // namespace halvern::wire
