// The gateway's own metrics, counted lock-free from every I/O thread and rendered in the
// Prometheus text format.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvern::gateway {

struct MetricSample {
  std::vector<std::pair<std::string, std::string>> labels;
  std::uint64_t value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  std::string type;  // "counter" or "gauge"
  std::vector<MetricSample> samples;
};

// The text exposition format, version 0.0.4: HELP text escapes '\' and newline, label values
// escape '\', '"' and newline. The only writer of that format here, so it can be swapped whole.
std::string renderPrometheusText(const std::vector<MetricFamily>& families);

enum class MessageType { Auth, Metrics, Invalid };

class GatewayMetrics {
 public:
  // The "status" label of a forwarding attempt that got no HTTP answer at all.
  static constexpr int kNoStatus = 0;

  void connectionOpened() {
    connectionsOpen_.fetch_add(1, std::memory_order_relaxed);
    connectionsTotal_.fetch_add(1, std::memory_order_relaxed);
  }
  void connectionClosed() { connectionsOpen_.fetch_sub(1, std::memory_order_relaxed); }
  void messageReceived(MessageType type, std::size_t bytes) {
    messages_[static_cast<std::size_t>(type)].fetch_add(1, std::memory_order_relaxed);
    receivedBytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void authFailed() { authFailures_.fetch_add(1, std::memory_order_relaxed); }
  void forwarded() { forwarded_.fetch_add(1, std::memory_order_relaxed); }
  void forwardFailed(int status) {
    forwardFailures_[slot(status)].fetch_add(1, std::memory_order_relaxed);
  }
  void replied(int status) { replies_[slot(status)].fetch_add(1, std::memory_order_relaxed); }
  void setQueueDepth(std::size_t depth) { queueDepth_.store(depth, std::memory_order_relaxed); }

  std::vector<MetricFamily> families() const;

 private:
  static std::size_t slot(int status) {
    return status >= 100 && status < 600 ? static_cast<std::size_t>(status) : kNoStatus;
  }
  using Counter = std::atomic<std::uint64_t>;
  Counter connectionsOpen_{0};
  Counter connectionsTotal_{0};
  std::array<Counter, 3> messages_{};
  Counter receivedBytes_{0};
  Counter authFailures_{0};
  Counter forwarded_{0};
  std::array<Counter, 600> forwardFailures_{};
  std::array<Counter, 600> replies_{};
  Counter queueDepth_{0};
};

}  // namespace halvern::gateway
