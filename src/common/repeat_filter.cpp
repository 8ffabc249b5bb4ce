/*
 * Decides, per entry key and under one mutex, whether a log entry is written now or held back.
 * Recently seen keys are kept in a most-recent-first list, with a hash map from key to list node.
 * logWithDetail and logCounted build the key, ask admit, and write the entry with whatever admit
 * reports as held back.
 */
#include "common/repeat_filter.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <vector>

namespace halvern {
namespace {

// Level, message and fields in one text; a zero byte separates the parts, and each value is
// tagged with its type, so "1" as text and 1 as a number differ.
std::string keyOf(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) {
  std::string key;
  // The level becomes one character, '0' to '5'. Each value gets its variant index, also as one
  // character. For example, the int field ("port", 80) adds "\0port\0" then '1' then "80".
  key += static_cast<char>('0' + static_cast<int>(level));
  key.append(msg);
  for (const LogField& f : fields) {
    key += '\0';
    key.append(f.key);
    key += '\0';
    key += static_cast<char>('0' + f.value.index());
    std::visit(
        [&key](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            key.append(v);
          } else {
            fmt::format_to(std::back_inserter(key), "{}", v);
          }
        },
        f.value);
  }
  return key;
}

}  // namespace

RepeatFilter::RepeatFilter(Logger& log, Duration window, Clock clock, std::size_t maxKeys,
                           Scope scope)
    : log_(log),
      window_(window),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      maxKeys_(maxKeys > 0 ? maxKeys : 1),
      scope_(scope) {}

bool RepeatFilter::admit(std::string key, std::initializer_list<Count> counts,
                         std::uint64_t& repeated, std::vector<std::uint64_t>& held) {
  // With Scope::Total, every entry shares the empty key, and so the same window.
  if (scope_ == Scope::Total) key.clear();
  const auto now = clock_();
  held.assign(counts.size(), 0);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    // The splice moves the node to the front without invalidating it, so the index stays valid. A
    // held-back entry also counts as recently seen.
    recent_.splice(recent_.begin(), recent_, it->second);
    Seen& seen = *it->second;
    // Under Scope::Total, entries with different count lists share one key, so the stored sums are
    // resized to this call's count.
    seen.heldCounts.resize(counts.size(), 0);
    // The window runs from the last written entry, not the last seen one. With a 10 s window and a
    // write at 0 s, repeats at 4 s and 8 s are held back, and one at 12 s is written with
    // repeated=2.
    if (now - seen.lastWritten < window_) {
      ++seen.suppressed;
      std::size_t i = 0;
      for (const Count& c : counts) seen.heldCounts[i++] += c.value;
      return false;
    }
    repeated = std::exchange(seen.suppressed, 0);
    held.swap(seen.heldCounts);
    seen.heldCounts.assign(counts.size(), 0);
    seen.lastWritten = now;
    return true;
  }
  // The back of the list is the key seen longest ago. Its index entry is erased first, because the
  // map's key is a view into the node that pop_back destroys.
  if (recent_.size() >= maxKeys_) {
    index_.erase(recent_.back().key);
    recent_.pop_back();
  }
  recent_.push_front(Seen{std::move(key), now, 0, std::vector<std::uint64_t>(counts.size(), 0)});
  index_.emplace(recent_.front().key, recent_.begin());
  repeated = 0;
  return true;
}

bool RepeatFilter::logWithDetail(LogLevel level, std::string_view msg,
                                 std::initializer_list<LogField> fields,
                                 std::initializer_list<LogField> detail) {
  // Checking the level first keeps disabled entries from taking a slot or restarting a window.
  if (!log_.enabled(level)) return false;
  std::uint64_t repeated = 0;
  std::vector<std::uint64_t> held;
  if (!admit(keyOf(level, msg, fields), {}, repeated, held)) return false;
  // Nothing to add, so the caller's fields are passed on without a copy.
  if (repeated == 0 && detail.size() == 0) {
    log_.logFields(level, msg, std::span<const LogField>(fields.begin(), fields.size()));
    return true;
  }
  std::vector<LogField> out(fields.begin(), fields.end());
  out.insert(out.end(), detail.begin(), detail.end());
  if (repeated > 0) out.emplace_back("repeated", repeated);
  log_.logFields(level, msg, out);
  return true;
}

void RepeatFilter::logCounted(LogLevel level, std::string_view msg,
                              std::initializer_list<LogField> fields,
                              std::initializer_list<Count> counts) {
  if (!log_.enabled(level)) return;
  std::string key = keyOf(level, msg, fields);
  // The count keys belong to the entry, their values do not.
  for (const Count& c : counts) {
    // Only the count names join the key; their values vary freely between entries that count as
    // the same one.
    key += '\1';
    key.append(c.key);
  }
  std::uint64_t repeated = 0;
  std::vector<std::uint64_t> held;
  if (!admit(std::move(key), counts, repeated, held)) return;
  std::vector<LogField> out(fields.begin(), fields.end());
  std::size_t i = 0;
  // admit always sizes held to counts, with zeros the first time a key is seen, so held[i] is in
  // range.
  for (const Count& c : counts) out.emplace_back(c.key, c.value + held[i++]);
  if (repeated > 0) out.emplace_back("repeated", repeated);
  log_.logFields(level, msg, out);
}

}  // namespace halvern
