#pragma once
// VOICECFG's tests drive the real library through helmhost over a private
// root, with the fake OAM server standing in for VORX in this process.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "outside/basekit.h"
#include "platform/registry.h"
#include "plugintest/helm.h"
#include "plugintest/plant.h"
#include "voicecfgtest/fake_oam.h"

namespace voicecfg_test {

inline constexpr char kVorx[] = "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration";
inline constexpr char kCodecs[] = "SOFTWARE\\Quorel Networks\\PELIVOX Terminal Proxy Server\\Codecs";
inline constexpr char kInstallation[] =
    "SOFTWARE\\Quorel Networks\\PELIVOX Terminal Proxy Server\\Installation Defaults";

inline int Err(int category, int code) { return ZDR_ERR(27, category, code); }

// helmhost's line for a call with a buffer.
inline std::string Out(const std::string& function, int result, const std::string& buffer) {
  return kvt::plugintest::HelmResult("VOICECFG." + function, result) + " buf=\"" + buffer + "\"";
}

using Bytes = std::vector<std::uint8_t>;

class VoicecfgTest : public ::testing::Test {
 protected:
  std::vector<std::string> Run(const std::string& script) const {
    const auto run = root_.Helm(script);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.Lines();
  }
  // One call of an export on the VORX record.
  std::string Call(const std::string& export_name, const std::string& field, const std::string& value = "",
                   const std::string& record = "VORX") const {
    const auto lines = Run("call VOICECFG " + export_name + " " + record + " \"" + field + "\" buf=\"" + value + "\"");
    return lines.empty() ? std::string() : lines.back();
  }
  std::string Get(const std::string& field) const { return Call("GetPelivoxInfo", field); }
  std::string Set(const std::string& field, const std::string& value) const {
    return Call("SetPelivoxInfo", field, value);
  }

  // What VORX was told, without the set-list reads that name lookups make.
  std::vector<Bytes> Told() const {
    auto requests = vorx_->Requests();
    std::erase_if(requests, [](const Bytes& r) { return r.size() > 2 && r[2] == 6; });
    return requests;
  }

  void SetString(const std::string& key, const std::string& name, const std::string& value) const {
    kvt::plugintest::PlantString(key, name, value);
  }
  void SetDword(const std::string& key, const std::string& name, std::uint32_t value) const {
    kvt::plugintest::PlantDword(key, name, value);
  }
  void SetBinary(const std::string& key, const std::string& name, const Bytes& value) const {
    kvt::plugintest::PlantBinary(key, name, value);
  }
  // A value's bytes ("(missing)" as text when it is not there).
  Bytes Value(const std::string& key, const std::string& name) const {
    kvt::registry::Key k;
    Bytes data;
    if (kvt::registry::OpenKey(key, &k) != 0 || k.QueryValue(name, nullptr, &data) != 0) return {};
    return data;
  }
  std::string Text(const std::string& key, const std::string& name) const {
    std::string text;
    if (kvt::registry::ReadString(key, name, &text) != 0) return "(missing)";
    return text;
  }
  std::int64_t Dword(const std::string& key, const std::string& name) const {
    std::uint32_t value = 0;
    if (kvt::registry::ReadDword(key, name, &value) != 0) return -1;
    return value;
  }
  void MakeVorxKey() const { kvt::plugintest::PlantKey(kVorx); }

  kvt::plugintest::PluginRoot root_;
  std::unique_ptr<voicecfgtest::FakeOamServer> vorx_ = std::make_unique<voicecfgtest::FakeOamServer>();
};

}  // namespace voicecfg_test
