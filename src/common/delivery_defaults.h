// Defaults of the delivery settings that both the configuration and the sender's options carry,
// written once: a sender built without a configuration file behaves as one built from a file that
// leaves these keys out.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/duration.h"

namespace halvern {

// Dial, write and unanswered-reply limit towards the gateway.
inline constexpr Duration kDefaultGatewayTimeout = std::chrono::seconds(30);
// Authentication attempts at start-up before the agent gives up.
inline constexpr int kDefaultAuthRetryAttempts = 5;
// Period of the cached retry, and the write attempts of one retry round.
inline constexpr std::chrono::seconds kDefaultCacheRetryInterval{30};
inline constexpr int kDefaultMaxRetryAttempts = 10;
// Bounds of one envelope of cached batches: series, and bytes of its JSON text.
inline constexpr std::size_t kDefaultMaxEnvelopeSeries = 10000;
inline constexpr std::size_t kDefaultMaxEnvelopeBytes = std::size_t{4} << 20;

}  // namespace halvern
