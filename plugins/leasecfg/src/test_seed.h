#pragma once
// Registry fixtures of LEASECFG's tests: option definitions of the DHCP
// server and the terminal proxy server's settings that option 128 is built from.
#include <cstdint>
#include <string>

#include "reg.h"
#include "texts.h"
#include "value_block.h"

namespace kvt::leasecfg::testing {

inline void DefineOption(int number, std::uint32_t type, std::uint32_t multiple = 0) {
  std::string key = FillOption(txt::kOptionInfo, number);
  reg::WriteString(key, "OptionName", "option " + std::to_string(number));
  reg::WriteBinary(key, "OptionValue", block::Number(type, 0));
  reg::WriteDword(key, "OptionType", multiple);
}

// IdString "Quorel-q6104-A", address 10.1.2.3, port 7000, action and retry 1.
inline void SeedVorxSettings() {
  const std::string key = Text(txt::kVorxConfig);
  reg::WriteString(key, "IdString", "Quorel-q6104-A");
  reg::WriteString(key, "HVOAddress1", "10.1.2.3");
  reg::WriteDword(key, "HVOPort1", 7000);
  reg::WriteDword(key, "HVOAction1", 1);
  reg::WriteDword(key, "HVORetry1", 1);
}

}  // namespace kvt::leasecfg::testing
