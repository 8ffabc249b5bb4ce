// The tests read back what the agent sends with the same decoder the local gateway uses.
#pragma once

#include "decoder/envelope_decoder.h"

namespace halvern::test {

using wire::decodeAuthMessage;
using wire::decodeBase64;
using wire::DecodedAuth;
using wire::DecodedEnvelope;
using wire::decodeEnvelope;
using wire::decodeWriteRequest;

}  // namespace halvern::test
