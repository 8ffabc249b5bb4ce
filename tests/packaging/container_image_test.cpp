// The container image around the built agent: tests/packaging/container-image.sh builds it (no
// registry needed) and runs -version and -once in it, read-only, without a network, as the
// image's unprivileged user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

TEST(ContainerImageTest, AgentRunsInTheScratchImageAndSeesTheMachine) {
#ifdef HALVERN_SANITIZED
  // A sanitized program loads its runtime's libraries and intercepts at start; the image is made
  // for the plain build.
  GTEST_SKIP() << "the image is checked with the plain build";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "podman builds and runs the image as root here";
  if (!std::filesystem::exists("/usr/bin/podman")) {
    GTEST_SKIP() << "podman is not installed (scripts/setup.sh installs it)";
  }
  test::TempDir dir;
  const auto result = test::runProcess(
      {"/bin/bash", std::string(HALVERN_FIXTURES) + "/../packaging/container-image.sh",
       HALVERN_BINARY_DIR},
      dir.str(), std::chrono::minutes(5));
  if (result.status == 77) GTEST_SKIP() << result.err;
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

}  // namespace
}  // namespace halvern
