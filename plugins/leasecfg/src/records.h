#pragma once
// Records of the management configuration file, through basekit's SSInfo.
#include <string>

namespace kvt::leasecfg {

// The key's text, "" when it (or the file) is missing.
std::string RecordValue(const std::string& record, const std::string& key);
int SetRecordValue(const std::string& record, const std::string& key, const std::string& value);
// Makes `record` a copy of the template record.
int CopyRecord(const std::string& record, const std::string& templ);
// A get of a standard field every record answers ("Fields", "Components"):
// above 0 with the text in `out`.
int StandardField(const std::string& record, const std::string& field, std::string* out);

// The DHCP server's service, through basekit's service functions.
int GetServiceState(const std::string& record, std::string* word);
int SetServiceState(const std::string& record, const std::string& state);
int ApplyServiceState(const std::string& group, const std::string& state);

}  // namespace kvt::leasecfg
