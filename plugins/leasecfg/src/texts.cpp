/*
 * Looks up fixed texts by index and fills their "%s" and "%03d" marks by plain text replacement.
 */
#include "texts.h"

#include <cstdio>

#include "zdrstrings/zdrstrings.h"

namespace kvt::leasecfg {
namespace {

// Replaces the first match only; a text without the mark comes back unchanged.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
  auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// Option 6 becomes "006", which is how option keys are named.
std::string ThreeDigits(int option) {
  char b[16];
  std::snprintf(b, sizeof b, "%03d", option);
  return b;
}

}  // namespace

const char* Text(int index) { return getZDRStr(index); }

std::string Fill(int index, const std::string& s) { return Replace(Text(index), "%s", s); }
std::string FillOption(int index, int option) { return Replace(Text(index), "%03d", ThreeDigits(option)); }
std::string FillOption(int index, const std::string& subnet, int option) {
  return Replace(Fill(index, subnet), "%03d", ThreeDigits(option));
}

}  // namespace kvt::leasecfg
