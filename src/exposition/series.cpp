/*
 * Checks metric and label names one byte at a time against ASCII classes, so any non-ASCII byte
 * makes a name invalid.
 */
#include "exposition/series.h"

namespace halvern::exposition {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isValidMetricName(std::string_view name) {
  // Only a leading digit is barred, so a leading colon or underscore passes.
  if (name.empty() || isDigit(name[0])) return false;
  for (char c : name) {
    if (!isLetter(c) && !isDigit(c) && c != ':') return false;
  }
  return true;
}

bool isValidLabelName(std::string_view name) {
  if (name.empty() || isDigit(name[0])) return false;
  for (char c : name) {
    if (!isLetter(c) && !isDigit(c)) return false;
  }
  return true;
}

}  // namespace halvern::exposition
