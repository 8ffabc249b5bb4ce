// Why a send failed, as the agent's own failure counters name it (AgentStats counts them by this
// enum; the status collector reports them by these names).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "common/agent_stats.h"
#include "wire/wire_format.h"

namespace halvern {

enum class SendFailure : std::size_t { Connect, Write, Reply5xx, Reply429, ReplyAuth, ReplyOther };
inline constexpr std::array<std::string_view, 6> kSendFailureNames = {
    "connect", "write", "reply_5xx", "reply_429", "reply_auth", "reply_other"};
static_assert(kSendFailureNames.size() <= kMaxSendFailureReasons);

// The counter a failure reply falls under.
constexpr SendFailure failureOf(wire::ReplyFailure failure) {
  switch (failure) {
    case wire::ReplyFailure::Status5xx:
      return SendFailure::Reply5xx;
    case wire::ReplyFailure::Status429:
      return SendFailure::Reply429;
    case wire::ReplyFailure::Auth:
      return SendFailure::ReplyAuth;
    case wire::ReplyFailure::None:
    case wire::ReplyFailure::Other:
      break;
  }
  return SendFailure::ReplyOther;
}

}  // namespace halvern
