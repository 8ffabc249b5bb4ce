/*
 * Pins the exact JSON text of the auth message and checks appendJsonString's escaping twice:
 * alone, and inside buildAuthMessage. Each message is then read back with nlohmann::json to prove
 * it stays valid JSON that decodes to the expected string.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/text.h"
#include "wire/wire_format.h"

namespace halvern::wire {
namespace {

TEST(AuthMessage, ExactText) {
  EXPECT_EQ(buildAuthMessage("0b6f1c9e-2d4f-4f43-9a57-1f1c0a7e9d21", "tok-123"),
            R"({"type":"auth","user_uuid":"0b6f1c9e-2d4f-4f43-9a57-1f1c0a7e9d21",)"
            R"("agent_token":"tok-123"})");
  // Empty inputs still yield all three keys, each with an empty string value.
  EXPECT_EQ(buildAuthMessage("", ""), R"({"type":"auth","user_uuid":"","agent_token":""})");
}

TEST(AuthMessage, EscapesAndStaysValidJson) {
  struct Case {
    std::string name, in, want;  // want: the JSON string literal
    std::string decoded;         // what a JSON reader gets back
  };
  const std::vector<Case> cases = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
      {"short escapes", "\n\r\t", R"("\n\r\t")", "\n\r\t"},
      {"backspace and form feed as the cache file writes them", "\b\f", R"("\u0008\u000c")",
       "\b\f"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
       std::string("\x00\x01\x1f", 3)},
      {"slash, DEL and HTML characters stay literal", "/\x7f<>&", "\"/\x7f<>&\"", "/\x7f<>&"},
      {"valid UTF-8 stays literal", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"invalid UTF-8 bytes are replaced one by one",
       "a\xff"
       "b\xc3"
       "c\xe0\x80\x80"
       "d\xed\xa0\x80"
       "e\xf4\x90\x80\x80",
       R"("a\ufffdb\ufffdc\ufffd\ufffd\ufffdd\ufffd\ufffd\ufffde\ufffd\ufffd\ufffd\ufffd")",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "d\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "e\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"truncated sequence at the end", "x\xe2\x82", R"("x\ufffd\ufffd")",
       "x\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string literal;
    appendJsonString(literal, c.in);
    EXPECT_EQ(literal, c.want);

    // The same text goes in as both user_uuid and agent_token, so both fields must show identical
    // escaping.
    const std::string msg = buildAuthMessage(c.in, c.in);
    EXPECT_EQ(msg, R"({"type":"auth","user_uuid":)" + c.want + R"(,"agent_token":)" + c.want + "}");
    // With allow_exceptions false, invalid JSON yields a discarded value instead of throwing, so
    // the is_object check is what fails.
    const auto parsed = nlohmann::json::parse(msg, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["user_uuid"], c.decoded);
    EXPECT_EQ(parsed["agent_token"], c.decoded);
  }
}

}  // namespace
}  // namespace halvern::wire
