// Classifying the gateway's replies: one per envelope sent, so it runs as often as encoding.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "wire/wire_format.h"

namespace halvern::bench {
namespace {

// Each typical reply carries the kind classifyReply is expected to give it, so the benchmark can
// check its input before timing it.
struct TypicalReply {
  std::string_view text;
  wire::ReplyKind kind;
};

// One body per case, indexed by the benchmark argument; the last one is an HTML error page, not
// JSON at all.
constexpr std::array<TypicalReply, 5> kReplies{{
    {R"({"status_code":200,"request_id":"0b8f6c1e-3d2a-4f57-9e1b-8a7c5d4e3f21"})",
     wire::ReplyKind::StatusSuccess},
    {R"({"status_code":500,"headers":{"Content-Type":"text/plain"},"body":"",)"
     R"("error":"remote write failed: upstream returned 503"})",
     wire::ReplyKind::StatusFailure},
    {R"({"status_code":401,"error":"invalid agent token"})", wire::ReplyKind::StatusAuthRejected},
    {R"({"type":"auth","message":"Authentication successful"})", wire::ReplyKind::MessageSuccess},
    {"<html><body>502 Bad Gateway</body></html>", wire::ReplyKind::Unparsable},
}};

void BM_ClassifyReply(benchmark::State& state) {
  const TypicalReply& reply = kReplies[static_cast<std::size_t>(state.range(0))];
  // One untimed classification first: if the kind differs, the run stops with an error rather than
  // timing a path this reply does not take.
  if (wire::classifyReply(reply.text).kind != reply.kind) {
    state.SkipWithError("reply classified differently than expected");
    return;
  }
  for (auto _ : state) {
    wire::Reply r = wire::classifyReply(reply.text);
    benchmark::DoNotOptimize(r.kind);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // Bytes are counted on the reply text, so bytes/s compares replies of different lengths, from
  // the short auth acknowledgement to the status 500 with headers and error.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.text.size()));
}

// 0 status 200, 1 status 500 with error, 2 status 401, 3 auth acknowledgement, 4 not JSON.
BENCHMARK(BM_ClassifyReply)->DenseRange(0, static_cast<int>(kReplies.size()) - 1);

}  // namespace
}  // namespace halvern::bench
