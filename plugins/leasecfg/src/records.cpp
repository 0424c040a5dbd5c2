/*
 * Wraps basekit's C-style record and service calls so that callers work with std::string. The
 * record calls that go through SSInfo open a fresh one each time, so no state passes between them;
 * the setters hand back its own result when it is not OK. The service calls fix the service name
 * and leave the record or group and the state to the caller.
 */
#include "records.h"

#include <vector>

#include "outside/basekit.h"
#include "texts.h"

namespace kvt::leasecfg {

std::string RecordValue(const std::string& record, const std::string& key) {
  SSInfo info;
  std::vector<char> out(2048, 0);
  // A result of 0 counts as failure too, so an empty value and a missing key look alike.
  if (!info.isOK() || info.getValue(record.c_str(), key.c_str(), out.data(), out.size()) <= 0) return "";
  return out.data();
}

int SetRecordValue(const std::string& record, const std::string& key, const std::string& value) {
  SSInfo info;
  if (!info.isOK()) return info.getResult();
  return info.setValue(record.c_str(), key.c_str(), value.c_str());
}

int CopyRecord(const std::string& record, const std::string& templ) {
  SSInfo info;
  if (!info.isOK()) return info.getResult();
  return info.copySSInfo(record.c_str(), templ.c_str());
}

int StandardField(const std::string& record, const std::string& field, std::string* out) {
  std::vector<char> text(2048, 0);
  int r = handleStdFlds(record.c_str(), field.c_str(), text.data());
  // Written only on success, so the caller's earlier text survives a failure.
  if (r > 0) *out = text.data();
  return r;
}

int GetServiceState(const std::string& record, std::string* word) {
  std::vector<char> text(2048, 0);
  int r = getServiceStatus(record.c_str(), Text(txt::kDhcpServerService), text.data());
  if (r > 0) *word = text.data();
  return r;
}

int SetServiceState(const std::string& record, const std::string& state) {
  return setServiceStatus(record.c_str(), Text(txt::kDhcpServerService), state.c_str());
}

int ApplyServiceState(const std::string& group, const std::string& state) {
  return applyServiceStatus(group.c_str(), Text(txt::kDhcpServerService), state.c_str());
}

}  // namespace kvt::leasecfg
