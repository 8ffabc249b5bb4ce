// The parsers quote kernel text in error messages with the agent's one Go-style quoter, so
// blanks, control bytes and broken UTF-8 inside a line stay visible and unambiguous.
#pragma once

#include "common/text.h"  // quoteText
