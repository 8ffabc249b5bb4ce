// The agents a gateway admits: user UUID and agent token pairs read from a file. Tokens are kept
// only as SHA-256 digests and compared in constant time, so neither memory dumps nor reply timing
// give them away.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace halvern::gateway {

class TokenTable {
 public:
  // Lines "user_uuid token"; blank lines and lines starting with '#' are skipped. A line with
  // another number of fields, or a user listed twice, is an error naming the line (never the
  // token).
  static Result<TokenTable> parse(std::string_view text);
  static Result<TokenTable> load(const std::string& path);

  // True when `userUUID` is listed with exactly `token`. Takes the same time whether the user is
  // unknown or the token wrong, and whatever the length of the token.
  bool accepts(std::string_view userUUID, std::string_view token) const;
  std::size_t size() const { return digests_.size(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digest(std::string_view token);
  std::unordered_map<std::string, Digest> digests_;
};

}  // namespace halvern::gateway
