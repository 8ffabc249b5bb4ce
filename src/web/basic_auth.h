// HTTP basic authentication against bcrypt hashes, as node_exporter's web configuration holds
// them (user -> "$2y$..." hash).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace halvern::web {

// Whether `hash` has the form of a bcrypt hash: "$2a$", "$2b$" or "$2y$", a two-digit cost from
// 04 to 31, "$", and 53 characters of bcrypt's base-64 alphabet.
bool looksLikeBcrypt(std::string_view hash);

// The user and password of an Authorization header value "Basic <base64 of user:password>";
// false when the value is not of that form.
bool parseBasicAuthorization(std::string_view header, std::string& user, std::string& password);

class BasicAuth {
 public:
  explicit BasicAuth(std::map<std::string, std::string> users);

  bool enabled() const { return !users_.empty(); }
  // Whether the Authorization header value names a user whose hash the password matches. An
  // unknown user costs a bcrypt computation too, so the answer's time does not tell which users
  // exist. A bcrypt computation takes tens of milliseconds: a password once verified is
  // remembered as its SHA-256 digest, so a scraper that keeps sending it costs a hash, not a
  // bcrypt, per request.
  bool verify(std::string_view authorization);

 private:
  std::map<std::string, std::string> users_;
  std::map<std::string, std::string> verified_;
  std::string dummy_;  // a bcrypt setting checked against when the user is unknown  // user ->
                       // SHA-256 of the verified password
};

}  // namespace halvern::web
