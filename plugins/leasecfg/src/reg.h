#pragma once
// The registry as LEASECFG reaches it: by path, results as plug-in results
// (1 done, else the mapped system error; a missing key or value is
// category 6).
#include <cstdint>
#include <string>
#include <vector>

namespace kvt::leasecfg::reg {

int ReadDword(const std::string& path, const std::string& name, std::uint32_t* out);
// A text longer than `max` bytes (its NUL included) fails as too small.
int ReadString(const std::string& path, const std::string& name, std::string* out, std::size_t max = 2048);
int ReadBinary(const std::string& path, const std::string& name, std::vector<std::uint8_t>* out);
int WriteDword(const std::string& path, const std::string& name, std::uint32_t value);
int WriteString(const std::string& path, const std::string& name, const std::string& value);
int WriteBinary(const std::string& path, const std::string& name, const std::vector<std::uint8_t>& value);
int CreateKey(const std::string& path);
bool KeyExists(const std::string& path);
// Deletes a key with everything below it.
int DeleteTree(const std::string& path);
// The subkeys' names in enumeration order.
int SubKeys(const std::string& path, std::vector<std::string>* out);

}  // namespace kvt::leasecfg::reg
