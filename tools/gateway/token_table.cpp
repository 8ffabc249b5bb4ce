/*
 * Builds and queries the table of admitted agents. parse turns text into a map from user UUID to
 * the SHA-256 digest of its token, and load reads a whole file and hands it to parse. accepts
 * hashes the offered token and compares digests, so token text is never kept in the table.
 */
#include "gateway/token_table.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace halvern::gateway {

TokenTable::Digest TokenTable::digest(std::string_view token) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

// Splits on '\n' and then on spaces, tabs and CR, so CRLF files parse like LF ones. lineNo counts
// skipped lines too, so errors point at the file's real line.
Result<TokenTable> TokenTable::parse(std::string_view text) {
  TokenTable table;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) {
        ++pos;
      }
      std::size_t start = pos;
      while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r') {
        ++pos;
      }
      if (pos > start) fields.push_back(line.substr(start, pos - start));
    }
    // A line is a comment only when its first field starts with '#'; a '#' later on the line is
    // part of a field.
    if (fields.empty() || fields[0].front() == '#') continue;
    if (fields.size() != 2) {
      return Error::make("line " + std::to_string(lineNo) + ": want \"user_uuid token\", found " +
                         std::to_string(fields.size()) + " fields");
    }
    // emplace keeps the first entry, so a second line for the same user is reported and does not
    // overwrite it.
    auto [it, inserted] = table.digests_.emplace(std::string(fields[0]), digest(fields[1]));
    if (!inserted) {
      return Error::make("line " + std::to_string(lineNo) + ": user " + it->first +
                         " is listed twice");
    }
  }
  return table;
}

Result<TokenTable> TokenTable::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::fromErrno(errno, "open", path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto table = parse(ss.str());
  if (!table) return Error::wrap(path, table.error());
  return table;
}

bool TokenTable::accepts(std::string_view userUUID, std::string_view token) const {
  // The digest is computed for every call, found or not; the found test comes after CRYPTO_memcmp
  // in the &&, so the comparison always runs.
  const Digest given = digest(token);
  auto it = digests_.find(std::string(userUUID));
  // An unknown user is compared against a digest no token has, so it costs the same.
  static const Digest kNoToken = [] {
    Digest d{};
    d.fill(0xff);
    return d;
  }();
  const Digest& want = it == digests_.end() ? kNoToken : it->second;
  return CRYPTO_memcmp(given.data(), want.data(), given.size()) == 0 && it != digests_.end();
}

}  // namespace halvern::gateway
