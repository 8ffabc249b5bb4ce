/*
 * Feeds raw gateway replies through classifyReply and judge together and pins the fate and failure
 * class that come out for each kind of reply and status range.
 */
#include <gtest/gtest.h>

#include "wire/wire_format.h"

namespace halvern::wire {
namespace {

TEST(Judge, EveryReplyKindAndStatusRange) {
  struct Case {
    const char* reply;
    Fate fate;
    ReplyFailure failure;
  };
  // Only 200 and 204 deliver, and 401 and 403 ask for reauthentication. 429 and 500 to 599 retry,
  // each with its own failure class, and the rest of 400 to 499 is dropped. Any other number, 201
  // included, retries as Other. The status decides even with a success message beside it, as the
  // 502 case shows.
  const Case cases[] = {
      {R"({"status_code":200})", Fate::Deliver, ReplyFailure::None},
      {R"({"status_code":204})", Fate::Deliver, ReplyFailure::None},
      {R"({"message":"Metrics received successfully"})", Fate::Deliver, ReplyFailure::None},
      {R"({"message":"Authentication successful"})", Fate::Deliver, ReplyFailure::None},
      {R"({"status_code":401,"error":"bad token"})", Fate::Reauthenticate, ReplyFailure::Auth},
      {R"({"status_code":403})", Fate::Reauthenticate, ReplyFailure::Auth},
      {R"({"status_code":429})", Fate::Retry, ReplyFailure::Status429},
      {R"({"status_code":500})", Fate::Retry, ReplyFailure::Status5xx},
      {R"({"status_code":502,"message":"success"})", Fate::Retry, ReplyFailure::Status5xx},
      {R"({"status_code":599})", Fate::Retry, ReplyFailure::Status5xx},
      {R"({"status_code":600})", Fate::Retry, ReplyFailure::Other},
      {R"({"status_code":1})", Fate::Retry, ReplyFailure::Other},
      {R"({"status_code":201})", Fate::Retry, ReplyFailure::Other},
      {R"({"status_code":399})", Fate::Retry, ReplyFailure::Other},
      {R"({"status_code":400})", Fate::Drop, ReplyFailure::Other},
      {R"({"status_code":404})", Fate::Drop, ReplyFailure::Other},
      {R"({"status_code":413})", Fate::Drop, ReplyFailure::Other},
      {R"({"status_code":499})", Fate::Drop, ReplyFailure::Other},
      {R"({"message":"Metrics were not successfully stored"})", Fate::Retry, ReplyFailure::Other},
      {R"({"status_code":0,"message":"quota exceeded"})", Fate::Retry, ReplyFailure::Other},
      {R"({"status_code":"200"})", Fate::None, ReplyFailure::None},
      {R"({})", Fate::None, ReplyFailure::None},
      {"<html>", Fate::None, ReplyFailure::None},
      {"[]", Fate::None, ReplyFailure::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Replies with no usable status or message, such as the quoted status, and replies that are
    // not JSON objects come back with fate None and no failure.
    const Judgement j = judge(classifyReply(c.reply));
    EXPECT_EQ(j.fate, c.fate);
    EXPECT_EQ(j.failure, c.failure);
  }
}

}  // namespace
}  // namespace halvern::wire
