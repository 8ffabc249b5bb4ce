/*
 * Keeps each log entry written to the sink as a CapturedEntry, with field values turned to text,
 * so tests can copy, filter, count or wait on entries while the logger writes from another thread.
 * One mutex guards the list. write appends to it and then wakes waitFor through the condition
 * variable. The query methods take the lock and return copies.
 */
#include "support/capturing_sink.h"

#include <fmt/format.h>

namespace halvern::test {

// Linear scan in insertion order, so when a key appears more than once its earliest value is
// returned.
std::optional<std::string> CapturedEntry::field(const std::string& key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void CapturingSink::write(const LogEntry& entry, std::string_view line) {
  CapturedEntry e;
  e.at = std::chrono::steady_clock::now();
  e.level = entry.level;
  e.message = std::string(entry.message);
  e.line = std::string(line);
  for (const auto& f : entry.fields) {
    // Each variant alternative becomes text: strings pass through, bools print as true or false,
    // and anything else goes through fmt's default formatting.
    std::string v = std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return x;
          } else if constexpr (std::is_same_v<T, bool>) {
            return x ? "true" : "false";
          } else {
            return fmt::format("{}", x);
          }
        },
        f.value);
    e.fields.emplace_back(std::string(f.key), std::move(v));
  }
  {
    // The entry is built before the lock, so the lock is held only for the push. Notifying after
    // the lock is released lets woken waiters take the mutex at once.
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }
  cv_.notify_all();
}

std::vector<CapturedEntry> CapturingSink::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<CapturedEntry> CapturingSink::withMessage(const std::string& message) const {
  std::lock_guard lock(mu_);
  std::vector<CapturedEntry> out;
  for (const auto& e : entries_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::size_t CapturingSink::count(const std::string& message) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.message == message;
  return n;
}

std::string CapturingSink::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& e : entries_) out += e.line;
  return out;
}

void CapturingSink::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

bool CapturingSink::waitFor(const std::string& message, std::size_t n,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate recounts on every wake-up, so matches written before the call count too. For
  // example, n = 2 with one match already stored waits for one more write.
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t c = 0;
    for (const auto& e : entries_) c += e.message == message;
    return c >= n;
  });
}

}  // namespace halvern::test
