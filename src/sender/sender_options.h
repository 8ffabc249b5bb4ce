// The sender's settings; the defaults are the production values, tests shorten the waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/delivery_defaults.h"
#include "common/duration.h"
#include "common/schedule.h"
#include "sender/gateway_connection.h"

namespace halvern {

struct SenderOptions {
  std::string url;
  Duration timeout = kDefaultGatewayTimeout;  // dial, write and unanswered-reply limit
  int authRetryAttempts = kDefaultAuthRetryAttempts;
  Duration retryInterval = kDefaultCacheRetryInterval;        // period of the cached retry
  int maxRetries = kDefaultMaxRetryAttempts;                  // write attempts of one cached retry
  std::size_t maxEnvelopeSeries = kDefaultMaxEnvelopeSeries;  // bounds of one envelope
  std::size_t maxEnvelopeBytes = kDefaultMaxEnvelopeBytes;
  // Series written and not yet answered at most; more wait in the cache (the cache's cap).
  std::size_t maxUnansweredSeries = std::size_t{100} << 10;
  // Wait between two start-up authentication attempts.
  Duration authRetryWait = std::chrono::seconds(60);
  // A cached retry waits i times this after its i-th failed write.
  Duration retryBackoffUnit = std::chrono::seconds(1);
  // The sender's outage entries are written once per this span in all; unset: the retry
  // interval. (Zero writes each, for tests that look at every one.)
  std::optional<Duration> outageLogEvery;
  // Period of the cached retry when not zero (tests); else retryInterval.
  Duration retryPeriod = Duration::zero();
  // The first pause after a 401/403 before authenticating again; it doubles up to the retry
  // interval.
  Duration authBackoff = std::chrono::seconds(1);
  // After a lost connection or a failed dial, the next dial waits a random time below this
  // (zero: at once), so that a fleet does not come back to a restarted gateway all at once.
  Duration reconnectJitter = Duration::zero();
  // The first cached retry comes this long after the start (zero: one retry interval), so that a
  // fleet's retries are spread over the interval.
  Duration retryPhase = Duration::zero();
  // Draws from [0, 1) for the jitter; empty: the system's random source.
  RandomUnit random;
  // Time for every wait, deadline and time stamp of the sender; must outlive it.
  Clock* clock = &systemClock();
  // Transport settings for the WebSocket dialer (when none is injected).
  TlsOptions tls;
  std::uint64_t maxReplyBytes = kMaxReplyBytes;
  ProxySettings proxy;
};

}  // namespace halvern
