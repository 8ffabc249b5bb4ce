/*
 * Checks HTTP basic credentials against a map from user to bcrypt hash by means of crypt_r. verify
 * parses the header and bounds the password. For an unknown user it runs bcrypt against a
 * generated dummy setting; for a known user it runs bcrypt against the stored hash. When a
 * password matches, its SHA-256 digest is kept in verified_, so a repeat costs one hash and a
 * constant-time comparison. looksLikeBcrypt and parseBasicAuthorization are the shape and header
 * helpers used along the way.
 */
#include "web/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>

#include "wire/base64.h"

namespace halvern::web {
namespace {

constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string sha256(std::string_view data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

// CRYPTO_memcmp takes a time that depends on the length and not on where the bytes differ; it
// needs equal lengths, which the size check ensures.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether bcrypt of `password` with `hash`'s salt and cost gives `hash`.
bool bcryptMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();  // tens of kilobytes: not on the stack
  const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
  // A failure gives NULL or a string starting with '*', never equal to a valid hash.
  if (result == nullptr || result[0] == '*') return false;
  // crypt output for a bcrypt setting repeats the prefix, cost and salt, so the whole string
  // equals the stored hash only when the password gave the same digest.
  return constantTimeEqual(result, hash);
}

}  // namespace

bool looksLikeBcrypt(std::string_view hash) {
  // Fixed positions: "$2b$12$" takes 7 characters, and the 53 that follow make 60.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$')
    return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  // Two decimal digits: "12" gives 1*10 + 2 = 12.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return hash.substr(7).find_first_not_of(kBcryptAlphabet) == std::string_view::npos;
}

bool parseBasicAuthorization(std::string_view header, std::string& user, std::string& password) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() < kScheme.size()) return false;
  // Only ASCII capitals are folded, so "Basic ", "BASIC " and "basic " all match the scheme.
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = header[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  std::string_view encoded = header.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  const auto decoded = wire::decodeBase64(encoded);
  if (!decoded) return false;
  // The first colon splits the value: "a:b:c" gives user "a" and password "b:c", so a user name
  // cannot hold a colon.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  password = decoded->substr(colon + 1);
  return true;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
  if (users_.empty()) return;
  // A salt with the configured users' cost: an unknown user's answer takes as long as a known
  // one's.
  const std::string& some = users_.begin()->second;
  // The cost comes from the hash of the first user in map order, that is the smallest name; it
  // falls back to 10 when that hash is not bcrypt-shaped.
  const unsigned long cost =
      looksLikeBcrypt(some) ? static_cast<unsigned long>((some[4] - '0') * 10 + (some[5] - '0'))
                            : 10;
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // If no setting can be generated, dummy_ stays empty and unknown users are refused without any
  // bcrypt work.
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting.data(), setting.size()) != nullptr) {
    dummy_ = setting.data();
  }
}

bool BasicAuth::verify(std::string_view authorization) {
  std::string user;
  std::string password;
  if (!parseBasicAuthorization(authorization, user, password)) return false;
  // bcrypt reads at most 72 bytes and stops at a NUL; refuse what it would silently cut.
  if (password.size() > 72 || password.find('\0') != std::string::npos) return false;
  auto it = users_.find(user);
  if (it == users_.end()) {
    if (!dummy_.empty()) bcryptMatches(password, dummy_);
    return false;
  }
  const std::string digest = sha256(password);
  auto known = verified_.find(user);
  // A different password for a cached user falls through to bcrypt; if that matches, the line
  // below replaces the cached digest.
  if (known != verified_.end() && constantTimeEqual(known->second, digest)) return true;
  if (!bcryptMatches(password, it->second)) return false;
  verified_[user] = digest;
  return true;
}

}  // namespace halvern::web
