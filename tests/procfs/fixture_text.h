// Reads a file of the committed fixture tree, for the parser tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "procfs/proc_root.h"

namespace halvern::test {

inline const procfs::ProcRoot& fixtureProc() {
  static const procfs::ProcRoot root(std::string(HALVERN_FIXTURES) + "/proc");
  return root;
}

inline std::string fixtureText(const std::string& relative) {
  std::string text;
  Error err = fixtureProc().read(relative, text);
  EXPECT_FALSE(err) << err.text();
  return text;
}

}  // namespace halvern::test
