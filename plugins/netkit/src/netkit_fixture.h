/*
 * Gives the tests a private root, helpers that plant and read registry values in it, and builders
 * for the result lines helmhost prints. A test plants its state first, then passes a script to Run
 * and compares the lines with Out.
 */
#pragma once
// NETKIT's tests drive the real library through helmhost over a private
// root: registry values and subsys.cfg records written here, calls run there.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "outside/basekit.h"
#include "platform/registry.h"
#include "plugintest/helm.h"
#include "plugintest/plant.h"

namespace netkit_test {

// helmhost's line for a call with a buffer.
inline std::string Out(const std::string& function, int result, const std::string& buffer) {
  return kvt::plugintest::HelmResult("NETKIT." + function, result) + " buf=\"" + buffer + "\"";
}
// ... and for a call without one.
inline std::string Out(const std::string& function, int result) {
  return kvt::plugintest::HelmResult("NETKIT." + function, result);
}

// The module comes last here so that it can default to NETKIT's 13, while ZDR_ERR takes it first.
inline int Err(int category, int code, int module = 13) { return ZDR_ERR(module, category, code); }

inline std::string TcpipKey(const std::string& name) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + name + "\\Parameters\\Tcpip";
}

class NetkitTest : public ::testing::Test {
 protected:
  // A multi-string value (each entry with its NUL, then one more).
  void SetList(const std::string& key, const std::string& name, std::initializer_list<const char*> entries) const {
    std::string block;
    // {"a", "bc"} becomes a, NUL, b, c, NUL, NUL: 6 bytes. An empty list is a single NUL, so the
    // value exists without entries.
    for (const char* e : entries) block += std::string(e) + '\0';
    block += '\0';
    kvt::registry::Key k;
    ASSERT_EQ(kvt::registry::CreateKey(key, &k), 0u);
    ASSERT_EQ(k.SetValue(name, kvt::registry::kMultiSz, block.data(), static_cast<std::uint32_t>(block.size())), 0u);
  }
  std::vector<std::string> ReadList(const std::string& key, const std::string& name) const {
    kvt::registry::Key k;
    std::vector<std::uint8_t> data;
    std::vector<std::string> entries;
    // The marker keeps an absent key or value apart from an existing empty list, which returns no
    // entries.
    if (kvt::registry::OpenKey(key, &k) != 0 || k.QueryValue(name, nullptr, &data) != 0) return {"(missing)"};
    std::string current;
    for (std::uint8_t byte : data) {
      if (byte != 0) {
        current += static_cast<char>(byte);
      } else if (!current.empty()) {
        entries.push_back(current);
        current.clear();
      }
    }
    return entries;
  }
  void SetString(const std::string& key, const std::string& name, const std::string& value) const {
    kvt::plugintest::PlantString(key, name, value);
  }
  void SetDword(const std::string& key, const std::string& name, std::uint32_t value) const {
    kvt::plugintest::PlantDword(key, name, value);
  }
  void MakeKey(const std::string& key) const { kvt::plugintest::PlantKey(key); }
  std::vector<std::string> Run(const std::string& script) const {
    const auto run = root_.Helm(script);
    // A non-fatal check, since ASSERT cannot be used in a function that returns a value. The lines
    // are returned even when the host failed.
    EXPECT_EQ(run.status, 0) << run.output;
    return run.Lines();
  }

  kvt::plugintest::PluginRoot root_;
};

}  // namespace netkit_test
