// What systemd listens on for a notify service: a bound datagram socket, for tests of what the
// agent tells it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace halvern::test {

// What systemd listens on: a bound datagram socket, named as NOTIFY_SOCKET names it.
class NotifySocket {
 public:
  // `name`: an absolute path, or "@..." for the abstract namespace.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string bytes = name_;
    if (bytes[0] == '@') bytes[0] = '\0';
    std::copy(bytes.begin(), bytes.end(), addr.sun_path);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << name_;
  }
  ~NotifySocket() { ::close(fd_); }

  const std::string& name() const { return name_; }

  // The next datagram, or std::nullopt when none comes within `timeout`.
  std::optional<std::string> receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace halvern::test
