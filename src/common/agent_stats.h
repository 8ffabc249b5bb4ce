// The agent's own delivery and collection figures. One record lives as long as the process, so
// that its counters survive configuration reloads; the sender, the cache and the collectors
// write it on the scheduler, the status collector, the systemd notifier and tests read it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace halvern {

// Failed sends are counted per reason; the sender names the reasons (sender/send_failure.h).
inline constexpr std::size_t kMaxSendFailureReasons = 8;

// TooLarge: one series larger than any message the gateway accepts.
enum class DropReason : std::size_t { QueueFull, Evicted, Rejected, TooLarge };
inline constexpr std::array<std::string_view, 4> kDropReasonNames = {"queue_full", "evicted",
                                                                     "rejected", "too_large"};

struct CollectorFigures {
  double lastDurationSeconds = 0;
  std::uint64_t errors = 0;
  std::chrono::steady_clock::time_point lastCompleted{};
  bool lastFailed = false;
};

class AgentStats {
 public:
  std::atomic<std::uint64_t> sentSeries{0};  // confirmed by the gateway (or silently delivered)
  std::atomic<std::uint64_t> sentBytes{0};   // bytes of envelopes written
  std::atomic<std::uint64_t> reconnects{0};  // connections opened after the first
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::int64_t> lastSendSuccessMs{0};  // wall clock, 0 before the first
  // Whether the gateway has ever answered a metrics message, or sent a frame without a verdict:
  // only then is a missing answer a sign of a dead connection.
  std::atomic<bool> gatewayAnswers{false};
  std::atomic<bool> connected{false};
  // Series confirmed within the last interval, as of the last status update.
  std::atomic<std::uint64_t> lastCycleSeries{0};
  // The configuration: whether the last load of the file (the start's, then each reload's) was
  // applied, and the wall clock of the last one that was (ms, 0 before the start has loaded it).
  std::atomic<bool> configLastReloadSuccessful{true};
  std::atomic<std::int64_t> configLastReloadSuccessMs{0};

  template <typename Reason>
  void failed(Reason why) {
    failures_.at(static_cast<std::size_t>(why)).fetch_add(1);
  }
  template <typename Reason>
  std::uint64_t failures(Reason why) const {
    return failures_.at(static_cast<std::size_t>(why)).load();
  }
  void dropped(DropReason why, std::uint64_t series) {
    drops_[static_cast<std::size_t>(why)].fetch_add(series);
  }
  std::uint64_t droppedSeries(DropReason why) const {
    return drops_[static_cast<std::size_t>(why)].load();
  }

  void collected(std::string_view collector, double seconds, bool failed,
                 std::chrono::steady_clock::time_point when) {
    std::lock_guard lock(mu_);
    CollectorFigures& f = collectors_[std::string(collector)];
    f.lastDurationSeconds = seconds;
    f.lastCompleted = when;
    f.lastFailed = failed;
    if (failed) ++f.errors;
  }
  std::map<std::string, CollectorFigures> collectors() const {
    std::lock_guard lock(mu_);
    return collectors_;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kMaxSendFailureReasons> failures_{};
  std::array<std::atomic<std::uint64_t>, kDropReasonNames.size()> drops_{};
  mutable std::mutex mu_;
  std::map<std::string, CollectorFigures> collectors_;
};

}  // namespace halvern
