// Forwards remote-write bodies to a Prometheus remote-write receiver: a bounded queue, a few
// workers with keep-alive HTTP/1.1 connections, and retries with capped exponential back-off and
// full jitter. Every submitted body gets exactly one outcome, so the agent that sent it learns
// whether to keep its batch.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/secret.h"
#include "gateway/backoff.h"
#include "gateway/gateway_metrics.h"
#include "gateway/options.h"

namespace boost::asio::ssl {
class context;
}

namespace halvern::gateway {

struct ForwardOutcome {
  int status = 200;   // 200 stored; 503 not stored in time (the agent keeps and resends it);
                      // 502 the gateway's own upstream is misconfigured; a 4xx that the
                      // receiver gave this very body
  std::string error;  // empty on success
};

struct ForwardSettings {
  HttpTarget target;
  std::size_t queueSize = 10000;
  std::size_t queueBytes = 256u << 20;
  unsigned workers = 4;
  Millis forwardTimeout{10000};  // from submission to the last attempt
  Millis retryBase{100};
  Millis retryCap{5000};
  std::vector<HeaderField> headers;  // sent with every request
  Secret authorization;              // the Authorization header's value; empty: none
  // Verifies an https:// receiver; required when target.tls is set.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// The status a body is answered with when the receiver gives `receiverStatus` and no retry is
// due. Statuses that describe the gateway's own request or credentials (wrong path, method,
// headers, auth to the receiver) become 502 so that agents keep their batches: answering them
// as they are would make every agent drop every batch, or re-authenticate in vain.
int outcomeStatusFor(int receiverStatus);
// 5xx and 429: worth another attempt.
bool retryableStatus(int receiverStatus);

class Forwarder {
 public:
  // Called exactly once per body, on the forwarder's thread; it must hand off and not block.
  using Done = std::function<void(ForwardOutcome)>;

  Forwarder(ForwardSettings settings, GatewayMetrics& metrics, RandomUnit random);
  ~Forwarder();  // stops the thread; bodies still held are dropped unanswered
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Starts the workers on the forwarder's own thread.
  void start();
  // Thread-safe. A full queue answers 503 at once; so does a forwarder that is draining.
  void submit(std::string body, Done done);
  // Thread-safe. From now on new bodies are answered 503; the queue drains for up to `timeout`,
  // then whatever is left (queued or being retried) is answered 503; then the workers end and
  // `finished` runs on the forwarder's thread.
  void drain(Millis timeout, std::function<void()> finished);

 private:
  struct Item {
    std::string body;
    Done done;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Worker;

  void enqueue(Item item);
  void answer(Item& item, ForwardOutcome outcome);
  void armExpiry();
  void expireQueued();
  void abandon();
  void maybeFinishDrain();
  Item popFront();

  ForwardSettings settings_;
  GatewayMetrics& metrics_;
  RandomUnit random_;

  boost::asio::io_context ioc_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer expiry_;
  boost::asio::steady_timer drainTimer_;
  bool expiryArmed_ = false;
  std::deque<Item> queue_;
  std::size_t queuedBytes_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
  unsigned busyWorkers_ = 0;
  unsigned runningWorkers_ = 0;
  bool draining_ = false;
  bool stopping_ = false;   // workers end once idle
  bool abandoned_ = false;  // in-flight bodies are answered 503 now
  std::function<void()> drained_;
  std::thread thread_;  // last: joined before the members it uses go
};

}  // namespace halvern::gateway
