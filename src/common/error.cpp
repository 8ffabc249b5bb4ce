/*
 * Builds error values as chains of shared nodes and reads them back. Each constructor makes one
 * fresh node, plain, wrapping, embedding, errno-based or typed; text() recurses along the causes,
 * while cause(), findHalvern() and sysErrno() walk the chain but stop at a node made by embed,
 * whose cause lives only in its text. collectErrorsImpl folds a range into nothing, the one error
 * present, or one system error.
 */
#include "common/error.h"

#include <cstring>

namespace halvern {

Error Error::make(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::wrap(std::string prefix, Error cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(prefix);
  node->cause = std::move(cause);
  return Error(std::move(node));
}

Error Error::embed(std::string prefix, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(prefix);
  // An empty cause adds nothing, so the result is just the prefix.
  if (cause) {
    node->text += ": ";
    node->text += cause.text();
  }
  // The embedded error's errno and kind are not carried over, and cause() on this node is always
  // empty.
  node->reachable = false;
  return Error(std::move(node));
}

std::string errnoMessage(int err) {
  char buf[128];
  // The GNU strerror_r: thread-safe, returns the message (in `buf` or a static string).
  std::string msg = ::strerror_r(err, buf, sizeof buf);
  // Lower-case the libc message so it reads like the rest of a chain.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

Error Error::fromErrno(int err, std::string_view operation, std::string_view path) {
  const std::string msg = errnoMessage(err);
  std::string text;
  // The 3 covers the space before the path and the ": " separator.
  text.reserve(operation.size() + path.size() + msg.size() + 3);
  text.append(operation);
  if (!path.empty()) {
    text += ' ';
    text.append(path);
  }
  text += ": ";
  text += msg;
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  // sysErrno() finds this value from any error that wraps this one through wrap or a typed error.
  node->errnoValue = err;
  return Error(std::move(node));
}

std::string Error::text() const {
  if (!node_) return {};
  // A typed node prints its kind in brackets and skips the node text, which HalvernError::make
  // leaves empty: "[validation] bad port: <cause text>".
  if (node_->typed) {
    std::string out;
    out.reserve(node_->typed->type_.size() + node_->typed->message_.size() + 3);
    out.append("[").append(node_->typed->type_).append("] ").append(node_->typed->message_);
    if (node_->cause) out.append(": ").append(node_->cause.text());
    return out;
  }
  if (!node_->cause) return node_->text;
  std::string out = node_->text;
  out.append(": ").append(node_->cause.text());
  return out;
}

Error Error::cause() const {
  if (!node_ || !node_->reachable) return {};
  return node_->cause;
}

const HalvernError* Error::findHalvern() const {
  // The first match from the outer end wins, so an outer typed error hides any inner one.
  for (const Error* e = this; e->node_; e = &e->node_->cause) {
    if (e->node_->typed) return &*e->node_->typed;
    if (!e->node_->reachable) break;
  }
  return nullptr;
}

int Error::sysErrno() const {
  for (const Error* e = this; e->node_; e = &e->node_->cause) {
    if (e->node_->errnoValue != 0) return e->node_->errnoValue;
    if (!e->node_->reachable) break;
  }
  return 0;
}

Error NewHalvernError(std::string_view kind, std::string message) {
  return HalvernError::make(Error(), kind, std::move(message));
}

Error HalvernError::make(Error cause, std::string_view kind, std::string message) {
  auto node = std::make_shared<Error::Node>();
  HalvernError typed;
  typed.type_ = std::string(kind);
  typed.message_ = std::move(message);
  node->typed = std::move(typed);
  node->cause = std::move(cause);
  return Error(std::move(node));
}

Error NewValidationError(std::string message) {
  return NewHalvernError(ErrorType::Validation, std::move(message));
}

Error wrapValidationError(Error cause, std::string message) {
  return HalvernError::make(std::move(cause), ErrorType::Validation, std::move(message));
}

Error collectErrorsImpl(const Error* begin, const Error* end) {
  const Error* single = nullptr;
  int count = 0;
  for (const Error* e = begin; e != end; ++e) {
    if (*e) {
      single = e;
      ++count;
    }
  }
  if (count == 0) return {};
  // A single error is returned as is, so sameAs still matches it and its kind, cause and errno
  // stay reachable.
  if (count == 1) return *single;
  // Two or more errors are flattened into text: their causes, kinds and errno values are not
  // reachable from the result.
  std::string msg = "multiple errors occurred:\n";
  bool first = true;
  for (const Error* e = begin; e != end; ++e) {
    if (!*e) continue;
    if (!first) msg += '\n';
    first = false;
    msg += e->text();
  }
  return NewHalvernError(ErrorType::System, std::move(msg));
}

Error collectErrors(std::initializer_list<Error> errors) {
  return collectErrorsImpl(errors.begin(), errors.end());
}

}  // namespace halvern
