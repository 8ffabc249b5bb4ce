// Parser for the Prometheus text exposition format, as node_exporter's textfile collector reads
// it: "# HELP" and "# TYPE" lines, other comments, and sample lines
// `name{label="value",...} value [timestamp_ms]`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "exposition/series.h"

namespace halvern::exposition {

// Bounds the caller sets on one text, and what it accepts; production reads at most 1 MiB per
// file and 10,000 series per directory (a directory's caller passes what is left of its budget).
struct Limits {
  std::size_t maxBytes = 1 << 20;
  std::size_t maxSeries = 10000;
  // Per series: labels in the braces, and the bytes of their names and values together. A
  // series past either is refused as soon as the parser sees it, so a hostile line costs no more
  // than reading it.
  std::size_t maxLabels = 1000;
  std::size_t maxLabelBytes = 16 * 1024;
  // False: a sample line with a timestamp is refused (the textfile collector's rule: a
  // client-side timestamp on a file of unknown age would be sent as if it were current).
  bool timestamps = true;
  // True: a label whose value is empty is left out of its series, as Prometheus stores none
  // (`m{a=""}` and `m` are the same series).
  bool dropEmptyLabels = false;
};

struct Exposition {
  std::vector<Series> series;    // in the order of the text
  std::vector<Family> families;  // names with a HELP or TYPE line, in order of first mention
};

// Parses a whole text. Blank lines and comments other than HELP and TYPE are skipped; blanks and
// tabs may stand between the tokens of a line and inside the braces. Label values take the
// escapes \\, \" and \n; HELP texts \\ and \n. A trailing comma in the braces is allowed.
// Values are decimal floats, "NaN", "+Inf" or "-Inf" (any case, "Inf" also with no sign or
// spelt "Infinity"); timestamps are integers. Fails, naming the line ("line 3: invalid label
// name"), on anything else: a malformed line, an unknown type, a second HELP or TYPE for a name,
// a TYPE after that name's samples, a label name given twice or starting with "__" (reserved,
// "__name__" among them), a series given twice (the same name and label set), a series past the
// label bounds, a timestamp where `limits.timestamps` is false, more than `limits.maxSeries`
// series; and, without a line, on a text longer than `limits.maxBytes`. Label values are taken
// as bytes: UTF-8 is not checked here. Costs O(n log n) in the length of the text.
Result<Exposition> parseExposition(std::string_view text, Limits limits);

// The name, then each label as name=<length>:value in name order: equal for the same series
// whatever order its labels were written in, and unambiguous whatever bytes a value holds.
std::string seriesKey(const Series& s);

}  // namespace halvern::exposition
