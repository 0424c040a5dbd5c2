#pragma once
// An assertion on traces: the wanted lines appear in this order.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace EPF::testing {

// `wanted` appears in `trace` in this order, other lines between allowed.
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& trace,
                                          const std::vector<std::string>& wanted) {
  auto at = trace.begin();
  for (const std::string& line : wanted) {
    at = std::find(at, trace.end(), line);
    if (at == trace.end()) {
      std::string all;
      for (const auto& t : trace) all += "\n  " + t;
      return ::testing::AssertionFailure() << "missing, in order: " << line << "\ntrace:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace EPF::testing
