/*
 * Pins how classifyReply sorts gateway replies into ReplyKind values and which status code, error
 * and message it extracts. Each Case gives a reply text and the expected fields, and check()
 * compares all four. check() also requires parseError to be set exactly for Unparsable replies.
 * The tables cover status replies and message replies, the fallbacks when a field has the wrong
 * type, and strict JSON rejection. They also cover million-level nesting, messages that deny
 * success and multi-megabyte replies.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "wire/wire_format.h"

namespace halvern::wire {
namespace {

using K = ReplyKind;

// Omitted arguments default to status 0 and empty error and message, which is what every
// non-status kind must report.
struct Case {
  Case(std::string n, std::string in, ReplyKind k, std::int64_t status = 0, std::string err = {},
       std::string msg = {})
      : name(std::move(n)),
        input(std::move(in)),
        kind(k),
        statusCode(status),
        error(std::move(err)),
        message(std::move(msg)) {}
  std::string name;
  std::string input;
  ReplyKind kind;
  std::int64_t statusCode;
  std::string error;
  std::string message;
};

void check(const Case& c) {
  SCOPED_TRACE(c.name + ": " + c.input.substr(0, 120));
  const Reply r = classifyReply(c.input);
  EXPECT_EQ(r.kind, c.kind);
  EXPECT_EQ(r.statusCode, c.statusCode);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(r.message, c.message);
  // A parse error text must appear exactly when the reply is Unparsable.
  EXPECT_EQ(r.parseError.empty(), c.kind != K::Unparsable) << r.parseError;
}

TEST(ClassifyReply, StatusReplies) {
  // status_code and error match keys in any letter case, and the last duplicate wins across case
  // variants. null keeps the value set earlier, and unknown keys of any type are skipped. Any
  // status from 1 up to the largest int64 counts, but only 200 and 204 are success.
  const std::vector<Case> cases = {
      {"200", R"({"status_code":200})", K::StatusSuccess, 200},
      {"204 is success", R"({"status_code":204,"error":""})", K::StatusSuccess, 204},
      {"401", R"({"status_code":401,"error":"bad token"})", K::StatusAuthRejected, 401,
       "bad token"},
      {"403", R"({"status_code":403})", K::StatusAuthRejected, 403},
      {"500 with a success message is a failure",
       R"({"status_code":500,"error":"boom","message":"success"})", K::StatusFailure, 500, "boom"},
      {"1 is the lowest status", R"({"status_code":1})", K::StatusFailure, 1},
      {"201 is not success", R"({"status_code":201})", K::StatusFailure, 201},
      {"largest int64", R"({"status_code":9223372036854775807})", K::StatusFailure,
       9223372036854775807},
      {"keys without regard to case", R"({"Status_Code":401,"ERROR":"expired"})",
       K::StatusAuthRejected, 401, "expired"},
      {"all known keys well typed, unknown keys of any type ignored",
       R"({"status_code":200,"headers":{"a":"b","c":null},"body":"x","request_id":"r",)"
       R"("extra":[1,{"error":5}],"type":7,"message":{"deep":true}})",
       K::StatusSuccess, 200},
      {"whitespace around the document", " \n\t{ \"status_code\" : 200 }\r\n ", K::StatusSuccess,
       200},
      {"duplicated keys: the last wins",
       R"({"status_code":500,"STATUS_CODE":200,"error":"a","Error":"b"})", K::StatusSuccess, 200,
       "b"},
      {"null leaves a field as it was", R"({"status_code":502,"status_code":null,"error":null})",
       K::StatusFailure, 502},
      {"headers null", R"({"status_code":200,"headers":null})", K::StatusSuccess, 200},
  };
  for (const Case& c : cases) check(c);
}

TEST(ClassifyReply, MessageRepliesAndTypedDecodeFailures) {
  // A status_code that is missing, zero, negative, quoted, fractional, too large or boolean gives
  // no status reply, nor does a known field of the wrong type. The reply then falls back to its
  // message: one naming success is MessageSuccess, any other string MessageFailure, and no usable
  // message leaves it Unclassified. The message key matches only in lower case at the top level.
  const std::vector<Case> cases = {
      {"gateway auth acknowledgement", R"({"message":"Authentication successful"})",
       K::MessageSuccess, 0, "", "Authentication successful"},
      {"status 0 with a plain message is a failure", R"({"status_code":0,"message":"all good"})",
       K::MessageFailure, 0, "", "all good"},
      {"success in any letter case", R"({"status_code":0,"message":"Batch SuCcEsSfUl"})",
       K::MessageSuccess, 0, "", "Batch SuCcEsSfUl"},
      {"negative status", R"({"status_code":-200,"message":"nope"})", K::MessageFailure, 0, "",
       "nope"},
      {"quoted status is no status reply", R"({"status_code":"200"})", K::Unclassified},
      {"quoted status with a success message", R"({"status_code":"200","message":"success"})",
       K::MessageSuccess, 0, "", "success"},
      {"fractional status", R"({"status_code":200.0,"message":"x"})", K::MessageFailure, 0, "",
       "x"},
      {"exponent status", R"({"status_code":2e2})", K::Unclassified},
      {"status beyond int64", R"({"status_code":9223372036854775808,"message":"big"})",
       K::MessageFailure, 0, "", "big"},
      {"boolean status", R"({"status_code":true})", K::Unclassified},
      {"wrong-typed error", R"({"status_code":500,"error":5,"message":"boom"})", K::MessageFailure,
       0, "", "boom"},
      {"wrong-typed body", R"({"status_code":200,"body":{},"message":"m"})", K::MessageFailure, 0,
       "", "m"},
      {"wrong-typed request_id", R"({"status_code":200,"request_id":1})", K::Unclassified},
      {"headers not an object", R"({"status_code":200,"headers":["a"]})", K::Unclassified},
      {"header value not a string", R"({"status_code":200,"HEADERS":{"a":"b","c":1}})",
       K::Unclassified},
      {"header value an object", R"({"status_code":200,"headers":{"a":{"b":"c"}}})",
       K::Unclassified},
      {"message key matched exactly", R"({"Message":"success"})", K::Unclassified},
      {"message not a string", R"({"message":5})", K::Unclassified},
      {"message null", R"({"message":null})", K::Unclassified},
      {"message: the last duplicate wins", R"({"message":"success","message":3})", K::Unclassified},
      {"message: a later string overrides", R"({"message":3,"message":"failed"})",
       K::MessageFailure, 0, "", "failed"},
      {"nested message is not the reply's", R"({"data":{"message":"success"}})", K::Unclassified},
      {"empty object", "{}", K::Unclassified},
      {"null is an object without keys", "null", K::Unclassified},
  };
  for (const Case& c : cases) check(c);
}

TEST(ClassifyReply, Unparsable) {
  // Anything but a JSON object or null is refused, and the JSON must be strict: no comments,
  // single quotes, raw control characters in strings, invalid UTF-8, truncation or trailing text.
  const std::vector<Case> cases = {
      {"array", "[]", K::Unparsable},
      {"array of a status reply", R"([{"status_code":200}])", K::Unparsable},
      {"string", R"("success")", K::Unparsable},
      {"number", "200", K::Unparsable},
      {"boolean", "true", K::Unparsable},
      {"not JSON", "Internal Server Error", K::Unparsable},
      {"empty", "", K::Unparsable},
      {"truncated", R"({"status_code":200)", K::Unparsable},
      {"trailing text", R"({"status_code":200} x)", K::Unparsable},
      {"single quotes", R"({'message':'success'})", K::Unparsable},
      {"comment", R"({"status_code":200 /* ok */})", K::Unparsable},
      {"raw control character in a string", "{\"message\":\"a\nb\"}", K::Unparsable},
      {"invalid UTF-8", "{\"message\":\"success\xff\"}", K::Unparsable},
  };
  for (const Case& c : cases) check(c);
  // The parse error says what went wrong: the top-level type for a non-object, the parser's
  // message for broken text.
  EXPECT_NE(classifyReply("[1]").parseError.find("array"), std::string::npos);
  EXPECT_NE(classifyReply("{").parseError.find("parse error"), std::string::npos);
}

TEST(ClassifyReply, DeepNestingIsSafe) {
  // A million levels of nesting must not exhaust the stack, whether left open, closed, or inside a
  // reply.
  constexpr std::size_t kDepth = 1'000'000;
  std::string arrays(kDepth, '[');
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += R"({"a":)";
  check({"unclosed arrays", arrays, K::Unparsable});
  check({"unclosed objects", objects, K::Unparsable});

  const std::string closedArrays = arrays + std::string(kDepth, ']');
  check({"closed arrays", closedArrays, K::Unparsable});
  // The nested value under an unknown key is skipped, and the quoted status_code gives no status.
  // The message after it still makes the reply MessageSuccess.
  const std::string inObject = R"({"status_code":"x","deep":)" + objects + "1" +
                               std::string(kDepth, '}') + R"(,"message":"Success"})";
  check({"deep value inside a reply", inObject, K::MessageSuccess, 0, "", "Success"});
}

TEST(ClassifyReply, MessagesThatDenySuccessAreFailures) {
  struct Phrasing {
    const char* message;
    bool success;
  };
  // Success counts only when the message mentions it and nothing in it negates or questions it.
  // "stored" is false because it never mentions success, and the empty message is false too.
  const Phrasing phrasings[] = {
      {"Authentication successful", true},
      {"Metrics received successfully", true},
      {"success", true},
      {"SUCCESS: 12 series stored", true},
      {"Metrics were not successfully stored", false},
      {"unsuccessful", false},
      {"Unsuccessful write", false},
      {"failed", false},
      {"Write failed after partial success", false},
      {"Success? No.", false},
      {"storage error, success unknown", false},
      {"couldn't store metrics successfully", false},
      {"never successful", false},
      {"authentication unsuccessful", false},
      {"stored", false},  // says nothing of success
      {"", false},
  };
  for (const auto& p : phrasings) {
    SCOPED_TRACE(p.message);
    EXPECT_EQ(messageStatesSuccess(p.message), p.success);
    const std::string reply = std::string(R"({"message":")") + p.message + R"("})";
    // The same judgement decides the kind of a bare message reply.
    EXPECT_EQ(classifyReply(reply).kind, p.success ? K::MessageSuccess : K::MessageFailure);
  }
}

TEST(ClassifyReply, HugeReplies) {
  // 8u << 20 is 8 MiB.
  const std::string bigBody(8u << 20, 'x');
  // The body string comes before status_code, so the status is found only after scanning the whole
  // large string.
  check({"status reply with a 8 MiB body", R"({"body":")" + bigBody + R"(","status_code":204})",
         K::StatusSuccess, 204});
  // The success word comes after 8 MiB of text, and the full message must come back intact.
  const std::string bigMessage = bigBody + " success";
  check({"8 MiB message", R"({"message":")" + bigMessage + R"("})", K::MessageSuccess, 0, "",
         bigMessage});
}

}  // namespace
}  // namespace halvern::wire
