/*
 * Writes a scope's options, reservations, address ranges and exclusions to its data file and reads
 * them back. An Exim object turns the scope's name into the file's path, and setFile must succeed
 * before the file is used. Export stores addresses as signed distances from the subnet, so import
 * can place them in a scope with another subnet but the same mask. Import parses the file, runs
 * FileCheck over it and compares the masks, and only then empties the scope and fills it from the
 * file's lists.
 */
#include "exim.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "outside/basekit.h"
#include "ini.h"
#include "options.h"
#include "platform/path.h"
#include "ranges.h"
#include "records.h"
#include "result.h"
#include "scope_fields.h"
#include "scopes.h"
#include "texts.h"
#include "util.h"

namespace kvt::leasecfg {
namespace {

// A subnet that does not parse counts as 0.0.0.0.
std::uint32_t SubnetBase(const std::string& record) {
  return ParseAddr(SubnetNoForSS(record)).value_or(0);
}

std::string Offset(std::uint32_t base, const std::string& address) {
  auto a = ParseAddr(address);
  return std::to_string(static_cast<std::int32_t>(a.value_or(0) - base));
}

// An offset as the file holds it: a signed decimal that keeps the address
// inside the 32-bit space.
std::optional<std::uint32_t> FromOffset(std::uint32_t base, const std::string& text) {
  std::string t = text;
  if (t.empty()) return std::nullopt;
  std::size_t i = t[0] == '-' ? 1 : 0;
  // Eleven characters are enough for "-2147483648" and keep stoll from overflowing. A number such
  // as 99999999999 still passes here and is refused by the 32-bit test below.
  if (i == t.size() || t.size() > 11 || !IsDigits(t.substr(i))) return std::nullopt;
  long long off = std::stoll(t);
  long long a = static_cast<long long>(base) + off;
  if (a < 0 || a > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(a);
}

std::string SetAddrRangeOffset(std::uint32_t base, const std::string& text) {
  std::vector<std::string> out;
  for (auto& o : Split(text, ',')) out.push_back(Dotted(FromOffset(base, o).value_or(0)));
  return Join(out, " ");
}

// Only the first item of a reservation is an offset; the others go through unchanged. The import
// skips empty values before it calls this.
std::string SetAddrFromOffset(std::uint32_t base, const std::string& text) {
  auto items = Split(text, ',');
  items[0] = Dotted(FromOffset(base, items[0]).value_or(0));
  return Join(items, ",");
}

// Checks everything an import will use before anything of the scope
// changes; a fault is named by its line in `problem`.
class FileCheck {
 public:
  // Holds a reference to the sections, so they must outlive the check.
  FileCheck(const std::vector<ini::Section>& sections, std::uint32_t base) : s_(sections), base_(base) {}

  bool Run(std::string* problem) {
    const ini::Entry* info = Find("SubnetInfo");
    // The import indexes the second word of this entry without a test of its own, so the two-word
    // rule must hold here. The first word, the subnet, is not parsed.
    if (!info || Words(info->value).size() != 2 || !ParseAddr(Words(info->value)[1]))
      return Fail(info, "SubnetInfo", "no subnet and mask", problem);
    if (!Names(Find("OList"), 'O', "OList", problem)) return false;
    // The list's own first letter is also the letter its names must start with: R1 in RList, E1 in
    // EList.
    for (const char* list : {"RList", "EList"}) {
      const ini::Entry* e = Find(list);
      if (!Names(e, list[0], list, problem)) return false;
      for (auto& n : Split(e ? e->value : "", ',')) {
        // Names has already refused an empty item inside a filled list, so this only concerns a
        // list that is absent or empty.
        if (n.empty()) continue;
        const ini::Entry* v = Find(n);
        auto items = Split(v ? v->value : "", ',');
        // Unlike options and reservations, a listed range or exclusion must have its entry, with
        // exactly two offsets that stay inside the address space at this base.
        if (!v || items.size() != 2 || !FromOffset(base_, items[0]) || !FromOffset(base_, items[1]))
          return Fail(v ? v : e, n, "not two offsets", problem);
      }
    }
    for (int page = 1; page <= kPages; ++page) {
      std::string list = "VList" + std::to_string(page);
      const ini::Entry* e = Find(list);
      if (e && e->value.size() > 511) return Fail(e, list, "too long", problem);
      if (!Names(e, 'V', list, problem)) return false;
      for (auto& n : Split(e ? e->value : "", ',')) {
        const ini::Entry* v = n.empty() ? nullptr : Find(n);
        // A listed reservation with no entry or an empty one is no fault: the export lists names
        // it writes no entry for, and the import skips them too.
        if (!v || v->value.empty()) continue;
        auto items = Split(v->value, ',');
        if (items.size() < 4 || !FromOffset(base_, items[0])) return Fail(v, n, "not a reservation", problem);
      }
    }
    return true;
  }

 private:
  const ini::Entry* Find(const std::string& key) const { return ini::Find(s_, Exim::kSection, key); }

  bool Names(const ini::Entry* e, char letter, const std::string& key, std::string* problem) {
    if (!e || e->value.empty()) return true;
    for (auto& n : Split(e->value, ',')) {
      // A name is the list's letter and one to four digits: "O51" and "O1234" pass, "O", "O12345"
      // and the empty item in "O1,,O3" do not.
      if (n.size() < 2 || n[0] != letter || !IsDigits(n.substr(1)) || n.size() > 5)
        return Fail(e, key, "bad name \"" + n + "\"", problem);
    }
    return true;
  }

  bool Fail(const ini::Entry* e, const std::string& key, const std::string& why, std::string* problem) {
    *problem = "line " + std::to_string(e ? e->line : 0) + ": " + key + ": " + why;
    return false;
  }

  const std::vector<ini::Section>& s_;
  std::uint32_t base_;
};

}  // namespace

bool CheckImportText(const std::string& text, std::uint32_t subnet, std::string* problem) {
  auto sections = ini::Parse(text);
  // The section's name must match in exact case and come first, although the later key lookups
  // ignore case.
  if (sections.empty() || sections[0].name != Exim::kSection) {
    *problem = "line 1: not an export of a scope";
    return false;
  }
  return FileCheck(sections, subnet).Run(problem);
}

Exim::Exim(const std::string& record)
    : path(kvt::path::FromWindows(Text(txt::kDataFolder))), scopeName(record) {}

// GetScopeName's result is not looked at; a name left empty is what marks its failure.
int Exim::setFile() {
  std::string name;
  GetScopeName(scopeName, &name);
  // The name becomes a file name: it stays inside the data folder.
  if (name.empty() || !IsPlainName(name) || name.find("..") != std::string::npos) return DhcpErr(5, 92);
  szOutFile = path / (name + ".DAT");
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Opening without truncation keeps the contents, which matters because the import calls this on
  // the very file it is about to read. The descriptor only proves that the file can be created and
  // written; values are written later by path. A symbolic link in the file's place makes the open
  // fail.
  int fd = ::open(szOutFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return -1;
  ::close(fd);
  return 1;
}

std::string Exim::getValue(const std::string& key) const {
  std::string out;
  iniGetValue(szOutFile, kSection, key.c_str(), &out);
  return out;
}

int Exim::setValue(const std::string& key, const std::string& value) const {
  // A value travels on one line.
  std::string line = value;
  // The parser reads line by line, so a break inside a value would end it there and the rest would
  // be read as a line of its own.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  iniSetValue(szOutFile, kSection, key.c_str(), line.c_str());
  return 1;
}

int ExportHandler(const std::string& record, std::string* buffer) {
  // Zero means the service is down; an error from the status read that is below zero ends here
  // with the same (16,99).
  if (CheckDHCPStatus() <= 0) return DhcpErr(16, 99);
  int r = ExportScopeData(record, buffer);
  return IsSuccess(r) ? 1 : r;
}

int ImportHandler(const std::string& record, std::string* buffer) {
  if (CheckDHCPStatus() <= 0) return DhcpErr(16, 99);
  int r = ImportScopeData(record, buffer);
  return IsSuccess(r) ? 1 : r;
}

int ExportScopeData(const std::string& record, std::string* buffer) {
  Exim exim(record);
  if (!IsSuccess(exim.setFile())) return DhcpErr(1, 106);
  std::string subnet = SubnetNoForSS(record);
  std::uint32_t base = SubnetBase(record);
  std::string options = RecordValue(record, "OList");
  std::string info;
  GetScopeInfo(record, &info);
  exim.setValue("SubnetInfo", info);
  exim.setValue("OList", options);
  // The whole option list is written first and then one entry per option with a value, so the list
  // may name options without an entry. The import passes over those.
  for (auto& name : Split(options, ',')) {
    if (name.empty()) continue;
    std::string value;
    int r = AccessOptionValue(subnet, name, kGetMode, &value);
    // An offered option the scope has no value for is left out.
    if (IsNotFound(r)) continue;
    if (!IsSuccess(r)) return r;
    exim.setValue(name, value);
  }
  std::string ignored;
  // This call is made for its effect on the stored reservation list, which the pages below are
  // read from; the text itself is not used.
  if (!IsSuccess(GetResvList(record, &ignored))) return DhcpErr(17, 69);
  for (int page = 1; page <= kPages; ++page) {
    std::string list;
    // The first page refreshes the list again; the others keep it.
    GetResvPage(record, page, &list);
    for (auto& name : Split(list, ',')) {
      std::string text;
      if (name.empty() || !IsSuccess(GetResvAddr(subnet, name, &text))) continue;
      auto items = Split(text, ',');
      // Pads a short reservation with empty items and drops extras, so the indexes below are valid
      // and the entry has the four places FileCheck asks for.
      items.resize(4);
      // A reservation without a key under the subnet gets no entry, though its name stays in the
      // VList written below.
      if (!HasReservationKey(subnet, items[0])) continue;
      exim.setValue(name, Join({Offset(base, items[0]), items[1], items[2], items[3]}, ","));
    }
    exim.setValue("VList" + std::to_string(page), list);
  }
  std::string ranges;
  if (int r = GetRangeList(record, &ranges); !IsSuccess(r)) return r;
  exim.setValue("RList", ranges);
  for (auto& name : Split(ranges, ',')) {
    std::string text;
    if (name.empty()) continue;
    if (int r = GetRange(subnet, name, &text); !IsSuccess(r)) return r;
    auto w = Words(text);
    exim.setValue(name, Offset(base, w[0]) + "," + Offset(base, w[1]));
  }
  std::string exclusions;
  int r = GetExclList(record, &exclusions);
  if (!IsSuccess(r)) return r;
  exim.setValue("EList", exclusions);
  for (auto& name : Split(exclusions, ',')) {
    std::string text;
    if (name.empty()) continue;
    if (r = GetExclAddr(subnet, name, &text); !IsSuccess(r)) return r;
    auto w = Words(text);
    exim.setValue(name, Offset(base, w[0]) + "," + Offset(base, w[1]));
  }
  *buffer = exclusions;
  return r;
}

int ImportScopeData(const std::string& record, std::string* buffer) {
  Exim exim(record);
  if (!IsSuccess(exim.setFile())) return DhcpErr(1, 106);
  std::vector<ini::Section> sections;
  // setFile has just created a missing file, so a scope that was never exported shows up here as a
  // file without sections.
  if (!ini::Load(exim.file(), &sections) || sections.empty()) return DhcpErr(1, 107);
  if (sections[0].name != Exim::kSection) return DhcpErr(1, 108);
  std::string subnet = SubnetNoForSS(record);
  std::uint32_t base = SubnetBase(record);
  // The file is checked whole, and its mask against the scope's, before the
  // scope is emptied: a file that cannot be imported changes nothing.
  std::string problem;
  if (!FileCheck(sections, base).Run(&problem)) {
    *buffer = exim.file().filename().string() + ": " + problem;
    Cut(buffer);
    return DhcpErr(1, 108);
  }
  // An absent key reads as an empty string, so an absent list simply has nothing to import.
  auto value = [&](const std::string& key) {
    const ini::Entry* e = ini::Find(sections, Exim::kSection, key);
    return e ? e->value : std::string();
  };
  std::string info;
  GetScopeInfo(record, &info);
  auto scope_words = Words(info), file_words = Words(value("SubnetInfo"));
  if (scope_words.size() < 2 || file_words[1] != scope_words[1]) return DhcpErr(1, 80);

  // Any check that may refuse the file belongs above this line. From here on an error returns at
  // once, with the entries set so far left in the scope.
  DelandAddScopeForImport(record);
  // Stays 1 when the file lists no options, ranges or exclusions.
  int r = 1;
  for (auto& name : Split(value("OList"), ',')) {
    if (name.empty()) continue;
    const ini::Entry* e = ini::Find(sections, Exim::kSection, name);
    if (!e) continue;  // not exported: the scope had no value for it
    std::string v = e->value;
    if (r = AccessOptionValue(subnet, name, kSetMode, &v); !IsSuccess(r)) return r;
  }
  for (const char* list : {"RList", "EList"}) {
    for (auto& name : Split(value(list), ',')) {
      if (name.empty()) continue;
      std::string text = SetAddrRangeOffset(base, value(name));
      // The list's first letter picks the call: ranges are set in the first pass, exclusions in
      // the second.
      r = list[0] == 'R' ? SetRange(subnet, name, &text) : ExcludeAddr(subnet, name, &text);
      if (!IsSuccess(r)) return r;
    }
  }
  for (int page = 1; page <= kPages; ++page) {
    for (auto& name : Split(value("VList" + std::to_string(page)), ',')) {
      std::string v = name.empty() ? "" : value(name);
      if (v.empty()) continue;
      std::string text = SetAddrFromOffset(base, v);
      // Any failure here is answered as (17,70), while option and range failures pass on their own
      // code.
      if (!IsSuccess(ReserveAddr(record, name, &text))) return DhcpErr(17, 70);
    }
  }
  return r;
}

}  // namespace kvt::leasecfg
