/*
 * Locates the subsystem configuration file and gives access to its records. An SSInfo holds the
 * path in a fixed buffer together with the result of finding the file; its reads and writes pass
 * that path to the ini functions each time, so no file content is cached. Copies of an object
 * therefore work on the same file.
 */
#include <cstring>
#include <string>

#include "ini.h"
#include "outside/basekit.h"
#include "platform/path.h"

namespace {

constexpr const char* kMgmtKey = "SOFTWARE\\Quorel Networks\\Orvane\\MGMT";

// Copies all or nothing: text that does not fit with its terminator leaves an empty string and a
// more-data error. The code argument names the operation to blame.
int CopyOut(const std::string& text, char* out, std::size_t size, int code) {
  if (out == nullptr || size == 0) return ZDR_ERR(kBasekitModule, 4, code);
  if (text.size() + 1 > size) {
    out[0] = '\0';
    return ZDR_ERR_MAP_SYSERROR(kvt::err::kMoreData, kBasekitModule, code);
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

}  // namespace

int getSubSysCfgFile(char* out, std::size_t size) {
  std::string root_dir;
  std::filesystem::path root = kvt::path::Root();
  // A missing, unreadable or empty value keeps the default root.
  if (kvt::registry::ReadString(kMgmtKey, "Root Dir", &root_dir) == 0 && !root_dir.empty())
    root = kvt::path::FromWindows(root_dir);
  return CopyOut((root / "config" / "subsys.cfg").string(), out, size, kBasekitFile);
}

SSInfo::SSInfo() {
  path_[0] = '\0';
  result_ = getSubSysCfgFile(path_, sizeof path_);
  // The path stays in place when the file is missing, so a later setValue still knows where to
  // write.
  if (result_ > 0 && !std::filesystem::exists(path_)) result_ = ZDR_ERR(kBasekitModule, 6, kBasekitFile);
}

SSInfo::SSInfo(const char* file) {
  path_[0] = '\0';
  // A null file name is treated as an empty path. A name too long for the buffer keeps the copy
  // error, since the existence check runs only after success.
  result_ = CopyOut(file == nullptr ? std::string() : std::string(file), path_, sizeof path_, kBasekitFile);
  if (result_ > 0 && !std::filesystem::exists(path_)) result_ = ZDR_ERR(kBasekitModule, 6, kBasekitFile);
}

SSInfo::SSInfo(const SSInfo& other) { *this = other; }

// Copies the stored result as it is, without checking the file again.
SSInfo& SSInfo::operator=(const SSInfo& other) {
  result_ = other.result_;
  std::memcpy(path_, other.path_, sizeof path_);
  return *this;
}

bool SSInfo::isOK() const { return result_ > 0; }
int SSInfo::getResult() const { return result_; }

int SSInfo::getValue(const char* record, const char* key, char* out, std::size_t size) const {
  // Cleared first, because a failed lookup returns before CopyOut gets to touch the buffer.
  if (out != nullptr && size > 0) out[0] = '\0';
  std::string value;
  // The object's own result is not consulted, so a lookup is tried even when isOK is false.
  int rc = iniGetValue(path_, record, key, &value);
  if (rc <= 0) return rc;
  return CopyOut(value, out, size, kBasekitReadValue);
}

int SSInfo::setValue(const char* record, const char* key, const char* text) {
  int rc = iniSetValue(path_, record, key, text);
  // A failed write leaves the earlier result standing.
  if (rc > 0) result_ = 1;  // the file exists now
  return rc;
}

// Fields and components are ordinary values under fixed keys of a record, so getValue's rules for
// buffers and errors apply.
int SSInfo::getFields(const char* record, char* out, std::size_t size) const {
  return getValue(record, kBasekitFields, out, size);
}
int SSInfo::setFields(const char* record, const char* text) { return setValue(record, kBasekitFields, text); }
int SSInfo::getComponents(const char* record, char* out, std::size_t size) const {
  return getValue(record, "Components", out, size);
}
int SSInfo::setComponents(const char* record, const char* text) { return setValue(record, "Components", text); }

int SSInfo::copySSInfo(const char* new_record, const char* template_record) {
  return iniCopySection(path_, new_record, template_record);
}
