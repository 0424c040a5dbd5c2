#pragma once
// What plug-in tests plant in the registry before their calls, and the
// result lines helmhost prints for those calls. A write that fails fails the
// test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/registry.h"

namespace kvt::plugintest {

inline void PlantKey(const std::string& key) {
  registry::Key k;
  ASSERT_EQ(registry::CreateKey(key, &k), 0u);
}
inline void PlantString(const std::string& key, const std::string& name, const std::string& value) {
  registry::Key k;
  ASSERT_EQ(registry::CreateKey(key, &k), 0u);
  ASSERT_EQ(k.SetString(name, value), 0u);
}
inline void PlantDword(const std::string& key, const std::string& name, std::uint32_t value) {
  registry::Key k;
  ASSERT_EQ(registry::CreateKey(key, &k), 0u);
  ASSERT_EQ(k.SetDword(name, value), 0u);
}
inline void PlantBinary(const std::string& key, const std::string& name, const std::vector<std::uint8_t>& value) {
  registry::Key k;
  ASSERT_EQ(registry::CreateKey(key, &k), 0u);
  ASSERT_EQ(k.SetValue(name, registry::kBinary, value.data(), static_cast<std::uint32_t>(value.size())), 0u);
}

// "PLUGIN.function = result 0xRESULT", as helmhost prints a call's result.
inline std::string HelmResult(const std::string& call, int result) {
  return call + " = " + std::to_string(result) + " 0x" + bytes::HexNumber(static_cast<std::uint32_t>(result), 8);
}

}  // namespace kvt::plugintest
