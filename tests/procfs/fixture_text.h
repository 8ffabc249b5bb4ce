// Reads a file of the committed fixture tree, for the parser tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/file_util.h"

namespace halvern::test {

inline std::string fixtureText(const std::string& relative) {
  std::string text;
  Error err = readFileInto(std::string(HALVERN_FIXTURES) + "/" + relative, text);
  EXPECT_FALSE(err) << err.text();
  return text;
}

}  // namespace halvern::test
