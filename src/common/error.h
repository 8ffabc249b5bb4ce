// Errors are values: an `Error` is either empty (success) or a shared, immutable node with a
// text, an optional cause and, for the agent's own typed errors, a kind.
// Wrapping with a lower-case prefix keeps the cause reachable, so callers can search the chain.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvern {

// The kind of a typed error, spelled as the agent prints it.
namespace ErrorType {
inline constexpr std::string_view Validation = "validation";
inline constexpr std::string_view System = "system";
}  // namespace ErrorType

// The agent's typed error: "[kind] message" or "[kind] message: cause".
class HalvernError;

// The C library's text for an errno value, first letter lower-cased, as error chains show it.
std::string errnoMessage(int err);

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A plain error with a fixed text and no cause.
  static Error make(std::string text);
  // "prefix: <cause text>", the cause stays reachable through cause().
  static Error wrap(std::string prefix, Error cause);
  // "prefix: <cause text>" where the cause is only embedded as text, not reachable.
  static Error embed(std::string prefix, const Error& cause);
  // An error from errno, in the operating system's words ("open /x: no such file or directory").
  static Error fromErrno(int err, std::string_view operation, std::string_view path);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, causes included.
  std::string text() const;
  // The wrapped error, or an empty error.
  Error cause() const;
  // The first typed error along the chain, this one included; nullptr when there is none.
  const HalvernError* findHalvern() const;
  // The errno this error came from (searched along the chain), or 0.
  int sysErrno() const;

  bool sameAs(const Error& other) const { return node_ == other.node_; }

 protected:
  struct Node;
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
  friend class HalvernError;
};

class HalvernError {
 public:
  const std::string& type() const { return type_; }
  const std::string& message() const { return message_; }

  bool isValidationError() const { return type_ == ErrorType::Validation; }
  bool isSystemError() const { return type_ == ErrorType::System; }

 private:
  friend class Error;
  friend Error NewHalvernError(std::string_view kind, std::string message);
  friend Error wrapValidationError(Error cause, std::string message);
  // A typed error whose text continues with `cause`'s.
  static Error make(Error cause, std::string_view kind, std::string message);
  std::string type_;
  std::string message_;
};

// A typed error of `kind` (an ErrorType name).
Error NewHalvernError(std::string_view kind, std::string message);
Error NewValidationError(std::string message);
Error wrapValidationError(Error cause, std::string message);

// Combines the present errors: none -> empty, one -> that very error, more -> one system error
// listing their texts line by line.
Error collectErrors(std::initializer_list<Error> errors);
template <typename Container>
Error collectErrorsOf(const Container& errors);

struct Error::Node {
  std::string text;       // own text: for plain and wrapping errors the prefix or fixed text
  Error cause;            // reachable cause (wrap, typed errors)
  bool reachable = true;  // false for embed(): cause kept only as text
  std::optional<HalvernError> typed;
  int errnoValue = 0;
};

Error collectErrorsImpl(const Error* begin, const Error* end);

template <typename Container>
Error collectErrorsOf(const Container& errors) {
  return collectErrorsImpl(errors.data(), errors.data() + errors.size());
}

}  // namespace halvern
