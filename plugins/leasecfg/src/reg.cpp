/*
 * Reads and writes the registry by full path, with a key handle opened for each call and dropped
 * at its end. Reads go through OpenKey and fail on a missing key, while writes go through
 * CreateKey and need no key beforehand. Error codes pass through Mapped, so callers see plug-in
 * results.
 */
#include "reg.h"

#include "platform/registry.h"
#include "result.h"

namespace kvt::leasecfg::reg {
namespace {
namespace r = kvt::registry;

// A system code of 0 must become 1, since plug-in results count only values above 0 as success.
int Mapped(err::Code e) { return e == 0 ? kDone : MapSysError(e); }

std::pair<std::string, std::string> Split(const std::string& path) {
  // "A\\B\\C" gives "A\\B" and "C"; without a backslash the parent is empty.
  auto at = path.rfind('\\');
  if (at == std::string::npos) return {"", path};
  return {path.substr(0, at), path.substr(at + 1)};
}

}  // namespace

int ReadDword(const std::string& path, const std::string& name, std::uint32_t* out) {
  r::Key key;
  if (auto e = r::OpenKey(path, &key)) return Mapped(e);
  return Mapped(key.ReadDword(name, out));
}

int ReadString(const std::string& path, const std::string& name, std::string* out, std::size_t max) {
  r::Key key;
  if (auto e = r::OpenKey(path, &key)) return Mapped(e);
  std::string text;
  if (auto e = key.ReadString(name, &text)) return Mapped(e);
  // With max 2048, a text of 2047 bytes passes and one of 2048 fails, leaving `out` untouched.
  if (text.size() + 1 > max) return Mapped(234);
  *out = text;
  return kDone;
}

int ReadBinary(const std::string& path, const std::string& name, std::vector<std::uint8_t>* out) {
  r::Key key;
  if (auto e = r::OpenKey(path, &key)) return Mapped(e);
  r::Type type = 0;
  return Mapped(key.QueryValue(name, &type, out));
}

int WriteDword(const std::string& path, const std::string& name, std::uint32_t value) {
  r::Key key;
  if (auto e = r::CreateKey(path, &key)) return Mapped(e);
  return Mapped(key.SetDword(name, value));
}

int WriteString(const std::string& path, const std::string& name, const std::string& value) {
  r::Key key;
  if (auto e = r::CreateKey(path, &key)) return Mapped(e);
  return Mapped(key.SetString(name, value));
}

int WriteBinary(const std::string& path, const std::string& name, const std::vector<std::uint8_t>& value) {
  r::Key key;
  if (auto e = r::CreateKey(path, &key)) return Mapped(e);
  return Mapped(key.SetValue(name, r::kBinary, value.data(), static_cast<std::uint32_t>(value.size())));
}

int CreateKey(const std::string& path) {
  r::Key key;
  return Mapped(r::CreateKey(path, &key));
}

bool KeyExists(const std::string& path) {
  r::Key key;
  return r::OpenKey(path, &key) == 0;
}

int DeleteTree(const std::string& path) {
  auto [parent, leaf] = Split(path);
  r::Key key;
  if (auto e = r::OpenKey(parent, &key)) return Mapped(e);
  r::Key self;
  // Opening the leaf first reports a missing key as its own error. The handle is closed again so
  // that it is not held during the delete.
  if (auto e = key.OpenSubKey(leaf, &self)) return Mapped(e);
  self.Close();
  return Mapped(key.DeleteTree(leaf));
}

int SubKeys(const std::string& path, std::vector<std::string>* out) {
  r::Key key;
  if (auto e = r::OpenKey(path, &key)) return Mapped(e);
  out->clear();
  std::string name;
  // The first nonzero answer ends the list; a key without subkeys gives an empty list and kDone.
  for (std::uint32_t i = 0; key.EnumKey(i, &name) == 0; ++i) out->push_back(name);
  return kDone;
}

}  // namespace kvt::leasecfg::reg
