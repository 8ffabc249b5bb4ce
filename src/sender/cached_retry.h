// The cached retry: one round sends the cache's batches, oldest first, in bounded envelopes, with
// a limited number of attempts and a growing pause after each failed one. The round knows its
// line of batches still to send, its attempt and whether it pauses; the envelope byte bound
// outlives rounds (a gateway that refused a size refuses it again). No I/O: the sender feeds it
// what the delivery ledger settled.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/delivery_defaults.h"
#include "common/duration.h"
#include "common/metric_types.h"

namespace halvern {

class CachedRetry {
 public:
  using Batch = std::shared_ptr<const MetricBatch>;

  struct Options {
    int maxRetries = kDefaultMaxRetryAttempts;  // attempts of one round; 0 means one
    Duration backoffUnit = std::chrono::seconds(1);
    std::size_t maxEnvelopeSeries = kDefaultMaxEnvelopeSeries;
    std::size_t maxEnvelopeBytes = kDefaultMaxEnvelopeBytes;
  };

  explicit CachedRetry(Options options)
      : opts_(options), envelopeBytes_(options.maxEnvelopeBytes) {}

  bool active() const { return round_.has_value(); }
  // A new round over `line`, oldest first.
  void begin(std::deque<Batch> line) { round_ = Round{std::move(line)}; }
  // The round ends without a verdict; its batches stay in the cache.
  void abandon() { round_.reset(); }
  // An envelope is due: a round runs, does not pause and has batches left.
  bool ready() const { return round_ && !round_->paused && !round_->line.empty(); }
  bool paused() const { return round_ && round_->paused; }
  int attempt() const { return round_ ? round_->attempt : 0; }

  // Takes the next envelope's batches from the line: oldest first, at most maxEnvelopeSeries
  // series (a larger batch goes alone), halved while `tooBig` says the encoded envelope exceeds
  // envelopeBytes() (down to one batch). `tooBig` is called last for the batches taken.
  std::vector<Batch> takeEnvelope(const std::function<bool(std::span<const Batch>)>& tooBig);
  std::size_t envelopeBytes() const { return envelopeBytes_; }
  // The gateway refused a message of `refused` bytes: envelopes half as large from now on, and
  // smaller than that message.
  void shrinkBelow(std::size_t refused) { envelopeBytes_ = halvedBelow(envelopeBytes_, refused); }
  // `bound` halved, and halved again until it is below `refused` (down to a floor).
  static std::size_t halvedBelow(std::size_t bound, std::size_t refused);

  // Batches whose envelope went nowhere go back to the front of the line, in their order.
  void requeue(const std::vector<Batch>& batches);

  enum class End { Running, Succeeded, Failed };
  // An envelope of the round was settled: `leftCache` false when the gateway did not store it
  // and its batches stay in the cache (the round fails); true when it was delivered or refused
  // for good. `outstanding`: envelopes still being written or unanswered. The round ends once
  // nothing is outstanding or left to send (and it does not pause).
  End settled(bool leftCache, std::size_t outstanding);

  struct AfterFailure {
    std::optional<Duration> wait;  // the pause before the next attempt; none: attempts spent
    std::size_t seriesLeft = 0;    // spent: the series the round did not send
  };
  // An attempt failed (a write, a dial, a lost connection). Either the round pauses for
  // attempt × backoffUnit before its next attempt, or its attempts are spent and it ends.
  AfterFailure attemptFailed();
  // The pause is over.
  void resume();

 private:
  struct Round {
    std::deque<Batch> line;
    int attempt = 1;
    bool failed = false;
    bool paused = false;
  };

  // Below this an envelope holds one batch anyway.
  static constexpr std::size_t kMinEnvelopeBytes = 1024;

  const Options opts_;
  std::size_t envelopeBytes_;
  std::optional<Round> round_;
};

}  // namespace halvern
