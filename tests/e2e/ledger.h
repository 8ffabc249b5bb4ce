// Bookkeeping for the delivery tests: a gateway responder that stores what it answers with
// success and refuses the rest as told, and the accounts that compare what the agent collected
// with what was stored.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/gateway/envelope_decoder.h"
#include "support/gateway/test_gateway.h"
#include "support/process.h"
#include "support/wait_until.h"

namespace halvern::test {

inline constexpr const char* kStoredReply = R"({"status_code":200,"message":"ok"})";

// Answers the AuthMessage with success; each envelope as the policy says: std::nullopt stores it
// (status 200), an empty text leaves it unanswered, any other text is sent as the (failure)
// reply. The policy sees the number of envelopes answered so far.
class StoringResponder {
 public:
  using Policy = std::function<std::optional<std::string>(std::size_t n)>;

  std::vector<Frame> operator()(const ReceivedMessage& m) {
    if (m.payload.find(R"("type":"auth")") != std::string::npos) {
      return {Frame::text(R"({"message":"Authentication successful"})")};
    }
    std::lock_guard lock(mu_);
    std::optional<std::string> verdict = policy_ ? policy_(count_++) : std::nullopt;
    if (!verdict) {
      stored_.push_back(m.payload);
      return {Frame::text(kStoredReply)};
    }
    if (verdict->empty()) return {};
    return {Frame::text(*verdict)};
  }
  void setPolicy(Policy policy) {
    std::lock_guard lock(mu_);
    policy_ = std::move(policy);
  }
  std::vector<std::string> stored() const {
    std::lock_guard lock(mu_);
    return stored_;
  }
  // Installs this responder on `gw`; it must outlive the gateway's use of it.
  void attach(TestGateway& gw) {
    gw.setResponder([this](const ReceivedMessage& m) { return (*this)(m); });
  }

 private:
  mutable std::mutex mu_;
  Policy policy_;
  std::size_t count_ = 0;
  std::vector<std::string> stored_;
};

// What the agent's log says it forwarded and dropped, in batches.
struct LogAccount {
  int forwarded = 0;
  int dropped = 0;
};

inline LogAccount accountFromLog(const std::string& log) {
  LogAccount a;
  a.forwarded = countOf(log, "Added user_uuid and machine_id labels to metrics");
  a.dropped += countOf(log, "channel full, dropping");
  // One eviction entry may stand for several batches (its `batches` field), and entries held
  // back as repeats are summed into the next one written.
  std::size_t at = 0;
  while ((at = log.find("Evicted oldest metric batch", at)) != std::string::npos) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    const std::size_t field = line.find("batches=");
    a.dropped += field == std::string::npos ? 1 : std::stoi(line.substr(field + 8));
    at = end;
  }
  return a;
}

// Collections that were stored, told apart by collector (the first word of the metric name after
// the prefix) and collection time: one collection stamps its series within milliseconds, and the
// next one comes an interval later.
struct GatewayAccount {
  int batches = 0;
  int missingBetween = 0;   // ticks with no batch between a collector's first and last batch
  std::int64_t first = -1;  // the earliest stored collection's time stamp
};

inline GatewayAccount accountFromGateway(const std::vector<std::string>& stored,
                                         std::chrono::milliseconds interval,
                                         const std::string& prefix = "halvern_") {
  std::map<std::string, std::set<std::int64_t>> stamps;  // collector -> sample timestamps
  for (const auto& payload : stored) {
    auto env = decodeEnvelope(payload);
    if (!env.ok()) continue;
    for (const auto& ts : env->series) {
      if (ts.labels.empty() || ts.samples.empty()) continue;
      std::string name = ts.labels[0].value.substr(prefix.size());
      std::string collector = name.substr(0, name.find('_'));
      // Series a collector sends beside its own family: /proc/stat's counters come with the CPU
      // times, the UDP queues with the protocol counters.
      static const std::map<std::string, std::string> kSentBy = {{"context", "cpu"},
                                                                 {"intr", "cpu"},
                                                                 {"forks", "cpu"},
                                                                 {"procs", "cpu"},
                                                                 {"udp", "netstat"}};
      if (auto it = kSentBy.find(collector); it != kSentBy.end()) collector = it->second;
      stamps[collector].insert(ts.samples[0].timestamp);
    }
  }
  GatewayAccount a;
  const std::int64_t ms = interval.count();
  for (const auto& [collector, times] : stamps) {
    std::int64_t previous = -1;
    for (std::int64_t t : times) {
      if (a.first < 0 || t < a.first) a.first = t;
      if (previous >= 0 && t - previous < ms * 2 / 5) {
        previous = t;
        continue;  // same collection
      }
      if (previous >= 0 && t - previous > ms * 3 / 2) {
        a.missingBetween += static_cast<int>(std::lround(double(t - previous) / double(ms))) - 1;
      }
      ++a.batches;
      previous = t;
    }
  }
  return a;
}

// Waits (up to `timeout`) until everything the agent forwarded up to now is stored or was
// dropped with a log line, and no collection is missing between stored ones.
inline bool waitUntilEverythingStored(const ChildProcess& agent, const StoringResponder& gw,
                                      std::chrono::milliseconds interval,
                                      std::chrono::milliseconds timeout) {
  const LogAccount before = accountFromLog(agent.stderrText());
  auto settled = [&] {
    const GatewayAccount a = accountFromGateway(gw.stored(), interval);
    return a.batches + before.dropped >= before.forwarded && a.missingBetween <= before.dropped;
  };
  return waitUntil(settled, timeout, std::chrono::milliseconds(200));
}

}  // namespace halvern::test
