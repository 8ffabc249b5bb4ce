// Reply classification in one streaming pass over the reply.
//
// A reply is read twice over, conceptually: first as the typed reply record (keys matched without
// regard to case, each known key strictly typed), then, when that gives no status, as a generic
// JSON object whose exact key "message" may hold a text. Both readings see the same syntax, so a
// single SAX pass collects what each needs. SAX keeps no document tree: replies may be hundreds of
// MiB and arbitrarily deep, and nlohmann's parser itself is iterative, so neither the size nor the
// depth of a reply can exhaust the stack.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "wire/wire_format.h"

namespace halvern::wire {
namespace {

using Json = nlohmann::json;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

enum class Field { None, StatusCode, Headers, Body, RequestID, Error };

Field fieldOf(std::string_view key) {
  if (equalsIgnoringCase(key, "status_code")) return Field::StatusCode;
  if (equalsIgnoringCase(key, "headers")) return Field::Headers;
  if (equalsIgnoringCase(key, "body")) return Field::Body;
  if (equalsIgnoringCase(key, "request_id")) return Field::RequestID;
  if (equalsIgnoringCase(key, "error")) return Field::Error;
  return Field::None;
}

enum class TopKind { None, Object, Null, Array, String, Number, Boolean };

std::string_view topKindName(TopKind kind) {
  switch (kind) {
    case TopKind::Array:
      return "an array";
    case TopKind::String:
      return "a string";
    case TopKind::Number:
      return "a number";
    case TopKind::Boolean:
      return "a boolean";
    default:
      return "a value";
  }
}

// What one value event is, as far as the typed record cares.
enum class ValueKind { Null, Boolean, Integer, Float, String, Object, Array };

class ReplyReader final : public nlohmann::json_sax<Json> {
 public:
  // Results of the typed reading.
  bool typeMismatch = false;
  std::int64_t statusCode = 0;
  std::string error;
  // Results of the generic reading.
  TopKind top = TopKind::None;
  bool messageIsString = false;
  std::string message;
  // The parser's complaint, when the text is not JSON.
  std::string parseError;

  bool null() override { return value(ValueKind::Null); }
  bool boolean(bool) override { return value(ValueKind::Boolean); }
  bool number_integer(number_integer_t v) override {
    if (atMember()) {
      integer_ = v;
      integerFits_ = true;
    }
    return value(ValueKind::Integer);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (atMember()) {
      integerFits_ = v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
      integer_ = integerFits_ ? static_cast<std::int64_t>(v) : 0;
    }
    return value(ValueKind::Integer);
  }
  bool number_float(number_float_t, const string_t&) override { return value(ValueKind::Float); }
  bool string(string_t& v) override {
    if (atMember()) string_ = &v;
    const bool ok = value(ValueKind::String);
    string_ = nullptr;
    return ok;
  }
  bool binary(binary_t&) override { return value(ValueKind::String); }  // not produced for JSON
  bool start_object(std::size_t) override {
    const bool ok = value(ValueKind::Object);
    ++depth_;
    return ok;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    const bool ok = value(ValueKind::Array);
    ++depth_;
    return ok;
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      field_ = fieldOf(k);
      isMessage_ = k == "message";
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    parseError = ex.what();
    return false;
  }

 private:
  // True when the next value is a member of the top-level object.
  bool atMember() const { return depth_ == 1 && top == TopKind::Object; }

  bool value(ValueKind kind) {
    if (depth_ == 0) {
      top = topKindOf(kind);
    } else if (atMember()) {
      member(kind);
    } else if (depth_ == 2 && inHeaders_) {
      // A header value is a string; null leaves the entry empty.
      if (kind != ValueKind::String && kind != ValueKind::Null) typeMismatch = true;
    }
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) inHeaders_ = false;
    return true;
  }

  static TopKind topKindOf(ValueKind kind) {
    switch (kind) {
      case ValueKind::Null:
        return TopKind::Null;
      case ValueKind::Boolean:
        return TopKind::Boolean;
      case ValueKind::Integer:
      case ValueKind::Float:
        return TopKind::Number;
      case ValueKind::String:
        return TopKind::String;
      case ValueKind::Object:
        return TopKind::Object;
      case ValueKind::Array:
        return TopKind::Array;
    }
    return TopKind::None;
  }

  // One member of the top-level object. A null leaves a typed field as it was, as if the key
  // were absent; a later duplicate of a key overrides an earlier one.
  void member(ValueKind kind) {
    if (isMessage_) {
      messageIsString = kind == ValueKind::String;
      if (messageIsString) message = std::move(*string_);
    }
    if (kind == ValueKind::Null) return;
    switch (field_) {
      case Field::None:
        break;
      case Field::StatusCode:
        // Only an integer literal that fits 64 bits: "200", 200.0 and 2e2 are all wrong types.
        if (kind == ValueKind::Integer && integerFits_) {
          statusCode = integer_;
        } else {
          typeMismatch = true;
        }
        break;
      case Field::Headers:
        if (kind == ValueKind::Object) {
          inHeaders_ = true;
        } else {
          typeMismatch = true;
        }
        break;
      case Field::Body:
      case Field::RequestID:
        if (kind != ValueKind::String) typeMismatch = true;
        break;
      case Field::Error:
        if (kind == ValueKind::String) {
          // "message" and "error" never name the same key, so the string is still ours.
          error = std::move(*string_);
        } else {
          typeMismatch = true;
        }
        break;
    }
  }

  std::int64_t depth_ = 0;
  Field field_ = Field::None;
  bool isMessage_ = false;
  bool inHeaders_ = false;
  std::int64_t integer_ = 0;
  bool integerFits_ = false;
  string_t* string_ = nullptr;
};

}  // namespace

bool messageStatesSuccess(std::string_view message) {
  // One pass over the words (runs of ASCII letters and apostrophes, compared in lower case): a
  // message that mentions success only to deny it ("unsuccessful", "not successfully stored",
  // "failed after partial success") reports a failure.
  static constexpr std::string_view kDenials[] = {
      "not", "no", "never", "cannot", "unable", "without", "denied", "refused", "rejected"};
  static constexpr std::string_view kDenyingStems[] = {"unsuccess", "fail", "error"};
  bool success = false;
  char word[16];
  std::size_t i = 0;
  while (i < message.size()) {
    const auto isWordChar = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
    };
    if (!isWordChar(message[i])) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    for (; i < message.size() && isWordChar(message[i]); ++i) {
      if (n < sizeof word) {
        const char c = message[i];
        word[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      }
      ++n;
    }
    const std::string_view w(word, std::min(n, sizeof word));
    const bool whole = n <= sizeof word;
    if (whole && w.size() >= 3 && w.substr(w.size() - 3) == "n't") return false;
    for (std::string_view d : kDenials) {
      if (whole && w == d) return false;
    }
    for (std::string_view stem : kDenyingStems) {
      if (w.substr(0, stem.size()) == stem) return false;
    }
    if (w.substr(0, 7) == "success") success = true;
  }
  return success;
}

Reply classifyReply(std::string_view bytes) {
  Reply reply;
  // The gateway's everyday answer, recognised without a parse.
  if (bytes == R"({"status_code":200})") {
    reply.kind = ReplyKind::StatusSuccess;
    reply.statusCode = 200;
    return reply;
  }
  ReplyReader reader;
  try {
    const bool parsed = Json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &reader,
                                        nlohmann::json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
    if (!parsed) {
      reply.kind = ReplyKind::Unparsable;
      reply.parseError =
          reader.parseError.empty() ? std::string("invalid JSON") : std::move(reader.parseError);
      return reply;
    }
  } catch (const std::exception& ex) {
    reply.kind = ReplyKind::Unparsable;
    reply.parseError = ex.what();
    return reply;
  }

  // A status is only ever taken from a member of a top-level object, so a document of another
  // kind never gets here.
  if (!reader.typeMismatch && reader.statusCode >= 1) {
    reply.statusCode = reader.statusCode;
    reply.error = std::move(reader.error);
    if (reply.statusCode == 401 || reply.statusCode == 403) {
      reply.kind = ReplyKind::StatusAuthRejected;
    } else if (reply.statusCode == 200 || reply.statusCode == 204) {
      reply.kind = ReplyKind::StatusSuccess;
    } else {
      reply.kind = ReplyKind::StatusFailure;
    }
    return reply;
  }

  if (reader.top != TopKind::Object && reader.top != TopKind::Null) {
    reply.kind = ReplyKind::Unparsable;
    reply.parseError =
        "cannot decode " + std::string(topKindName(reader.top)) + " as a JSON object";
    return reply;
  }
  if (!reader.messageIsString) {
    reply.kind = ReplyKind::Unclassified;
    return reply;
  }
  reply.kind =
      messageStatesSuccess(reader.message) ? ReplyKind::MessageSuccess : ReplyKind::MessageFailure;
  reply.message = std::move(reader.message);
  return reply;
}

Judgement judge(const Reply& reply) {
  switch (reply.kind) {
    case ReplyKind::StatusSuccess:
    case ReplyKind::MessageSuccess:
      return {Fate::Deliver, ReplyFailure::None};
    case ReplyKind::StatusAuthRejected:
      return {Fate::Reauthenticate, ReplyFailure::Auth};
    case ReplyKind::StatusFailure: {
      const std::int64_t status = reply.statusCode;
      if (status == 429) return {Fate::Retry, ReplyFailure::Status429};
      if (status >= 400 && status < 500) return {Fate::Drop, ReplyFailure::Other};
      if (status >= 500 && status < 600) return {Fate::Retry, ReplyFailure::Status5xx};
      return {Fate::Retry, ReplyFailure::Other};
    }
    case ReplyKind::MessageFailure:
      return {Fate::Retry, ReplyFailure::Other};
    case ReplyKind::Unclassified:
    case ReplyKind::Unparsable:
      break;
  }
  return {Fate::None, ReplyFailure::None};
}

}  // namespace halvern::wire
