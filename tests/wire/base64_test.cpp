/*
 * Checks the Base64 encoder, its length helper and the decoder against fixed vectors and a list of
 * malformed inputs. It also compares the encoder with OpenSSL's EVP_EncodeBlock over every byte
 * value and every tail length.
 */
#include "wire/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace halvern::wire {
namespace {

std::string opensslBase64(const std::string& in) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
  // +1. For 4 input bytes that is 4*2+1 = 9, and the returned count of 8 trims the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Base64, KnownVectors) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {std::string(1, '\0'), "AA=="},
                        {"\xfb\xff\xbf", "+/+/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Starting from "x" shows that appendBase64 appends without touching what the string already
    // holds.
    std::string out = "x";
    appendBase64(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
    EXPECT_EQ(base64Length(c.in.size()), c.want.size());
    Result<std::string> back = decodeBase64(c.want);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.in);
  }
}

// Whatever is not a whole number of groups with padding only at the very end is refused.
TEST(Base64, DecoderRefusesMalformedText) {
  // Short groups, padding in the middle or with no data, a trailing newline, a space, and the
  // URL-safe '-' and '_' are all refused.
  for (const char* text :
       {"Zg=", "Zg", "Z===", "Zg=a", "Zg==Zg==", "Zm9v\n", "Zm9-", "Zm9_", "Zm 9", "===="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeBase64(text));
  }
}

TEST(Base64, MatchesOpenSslForEveryByteAndEveryTailLength) {
  std::mt19937 rng(7);
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (std::size_t len = 0; len <= 300; ++len) {
    SCOPED_TRACE(len);
    std::string in(len, '\0');
    for (std::size_t i = 0; i < len; ++i) {
      // Up to length 256 the step of 7, coprime with 256, gives distinct byte values, so length
      // 256 holds each byte exactly once. Longer inputs come from the fixed-seed generator, so a
      // failure repeats on every run.
      in[i] = len <= 256 ? all[(i * 7 + len) % 256] : static_cast<char>(rng());
    }
    std::string out;
    appendBase64(out, in);
    ASSERT_EQ(out, opensslBase64(in));
    Result<std::string> back = decodeBase64(out);
    ASSERT_TRUE(back && *back == in);
  }
}

}  // namespace
}  // namespace halvern::wire
