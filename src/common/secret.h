// A value that must never reach a log: every formatter prints it as "[MASKED]".
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace halvern {

inline constexpr std::string_view kMasked = "[MASKED]";

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  // Only the wire encoder and identity labelling ask for the value.
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool operator==(const Secret&) const = default;

 private:
  std::string value_;
};

}  // namespace halvern
