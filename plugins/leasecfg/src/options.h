#pragma once
// DHCP options as fields "O<n>": global values (no subnet) and scope values,
// in the DHCP server's registry configuration; option 128 for the IP sets.
#include <cstdint>
#include <string>

namespace kvt::leasecfg {

enum Mode { kGetMode = 0, kVerifyMode = 1, kPrepareMode = 2, kSetMode = 3, kApplyMode = 4 };

struct OptInfo {
  int num = 0;
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t allow_multiple = 0;
};

// An empty subnet means the global value.
int AccessOptionValue(const std::string& subnet, const std::string& field, int mode, std::string* buffer);
int GetOptList(const std::string& subnet, std::string* out);
int GetScopeOptList(const std::string& record, std::string* out);
int DelOption(const std::string& subnet, const std::string& field);
int GetOptInfo(int number, OptInfo* info);
// 1 when the definition of the option named by the field exists, else -1.
int OpenOptionName(const std::string& field);
int GetMaskForSubnet(const std::string& subnet, std::uint32_t* mask);

int CheckO191(const std::string& value);
int CheckO6(const std::string& value);
bool ValidateIPAddr(const std::string& text);

// Option 128: the text built from the terminal proxy server's settings.
int GetPvoxInfo(std::string* out);
int GetE2Info(const std::string& record);

// A subnet text that may go into a key path: a dotted quad.
bool IsSubnetText(const std::string& subnet);
inline constexpr std::size_t kListSpace = 2047;

}  // namespace kvt::leasecfg
