// Runs a piece of a test as an unprivileged user, so that checks of file permissions mean
// something also when the tests run as root.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace halvern::test {

// Calls `fn` in a forked child that runs as nobody (uid and gid 65534, no supplementary groups)
// when the test runs as root, or as the current user otherwise, and returns what `fn` returned.
// std::nullopt only when the child could not drop its privileges; a child that fails otherwise
// gives a text saying so, which no test expects.
std::optional<std::string> runUnprivileged(const std::function<std::string()>& fn);

}  // namespace halvern::test
