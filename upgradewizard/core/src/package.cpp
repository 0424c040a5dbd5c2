/*
 * Reads an upgrade package: its .upg description, its component tables, its list files and the
 * real files behind the names they hold. The description and tables come through IniFile, while
 * the lists are split into '#' sections. Listed names use backslashes and any letter case, so
 * WirePath first turns them into relative paths and ResolveInPackage then finds them on disk.
 * CountSectionBytes joins the two by resolving each name of a section and adding up the sizes.
 * Failure is reported by an empty optional, or by -1 for the byte count.
 */
#include "upgradewizard/package.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "upgradewizard/ini.h"
#include "upgradewizard/text.h"

namespace fs = std::filesystem;

namespace kvt::upgrade {

fs::path PackageFolder() {
  if (const char* dir = std::getenv("KVT_UPGRADE_WORKDIR"); dir && *dir) return dir;
  std::error_code ec;
  return fs::current_path(ec);
}

std::optional<UpgFile> ReadUpgFile(const fs::path& file) {
  std::optional<IniFile> ini = IniFile::Load(file);
  if (!ini) return std::nullopt;
  UpgFile upg;
  upg.path = file;
  upg.action = ini->Get("UPGRADE", "action");
  upg.key = ini->Get("UPGRADE", "key");
  upg.build_id = ini->Get("BUILD", "ID", "0");
  upg.prepfile = ini->Get("PREPARATION", "prepfile", "prepfile.lst");
  upg.prepfolder = ini->Get("PREPARATION", "prepfolder", "prepdir.lst");
  upg.section = ini->Get("PREPARATION", "section", "PrepFiles");
  upg.title = ini->Get("PREPARATION", "title", "Preparation Files");
  upg.location = ini->Get("PREPARATION", "location", "Disk 1");
  upg.folder_list = ini->Get("DESTINATION", "folderList", "folders.lst");
  // Action and key have no usable default, so a description without them, or with a malformed key,
  // is refused as a whole.
  if (upg.action.empty() || !IsValidUpgradeKey(upg.key)) return std::nullopt;
  return upg;
}

std::optional<fs::path> FindUpgFile(const fs::path& folder) {
  std::error_code ec;
  // Passing ec keeps a missing or unreadable config folder from throwing; the loop just ends and
  // nothing is found. With several .upg files the directory's own order decides.
  for (fs::directory_iterator it(folder / "config", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (ToLower(p.extension().string()) == ".upg" && it->is_regular_file(ec)) return p;
  }
  return std::nullopt;
}

std::optional<UpgComponents> ReadUpgComponents(const fs::path& file) {
  std::optional<IniFile> ini = IniFile::Load(file);
  // Applies the same acceptance test as ReadUpgFile, so the tables are not read from a package
  // that function refuses.
  if (!ini || ini->Get("UPGRADE", "action").empty() || !IsValidUpgradeKey(ini->Get("UPGRADE", "key")))
    return std::nullopt;
  UpgComponents c;
  // Numbering in the file starts at 1 and the vector at 0, so activity1 lands in activities[0]. An
  // index without entries still adds a row of empty strings, which keeps positions in step with
  // the numbers.
  int n = std::atoi(ini->Get("ACTIVITIES", "activities", "0").c_str());
  for (int i = 1; i <= n; ++i) {
    const std::string index = std::to_string(i);
    c.activities.push_back({ini->Get("ACTIVITIES", "activity" + index), ini->Get("ACTIVITIES", "activityName" + index)});
  }
  int m = std::atoi(ini->Get("HIGHLEVELCOMPS", "HLCs", "0").c_str());
  for (int j = 1; j <= m; ++j) {
    const std::string hlc = "HLC" + std::to_string(j);
    c.components.push_back({ini->Get("HIGHLEVELCOMPS", hlc + "_Folder"), ini->Get("HIGHLEVELCOMPS", hlc + "_Title"),
                            ini->Get("HIGHLEVELCOMPS", hlc + "_FileList"),
                            ini->Get("HIGHLEVELCOMPS", hlc + "_Location")});
  }
  for (const Component& comp : c.components) {
    std::string parts = ini->Get("LOWLEVELCOMPS", comp.key);
    std::size_t start = 0, semi;
    // Each part ends at a ';', and text after the last one is not taken: "a.dll;b.dll;tail" gives
    // a.dll and b.dll. A part listed under two components stays twice in the list, but the map
    // keeps the later component.
    while ((semi = parts.find(';', start)) != std::string::npos) {
      std::string part = parts.substr(start, semi - start);
      c.low_level_parts.push_back(part);
      c.part_component[part] = comp.key;
      start = semi + 1;
    }
  }
  return c;
}

std::string ProfileName(const fs::path& folder, const std::string& profile) {
  std::optional<IniFile> ini = IniFile::Load(folder / "config" / "profiles.ini");
  // Falls back to the profile's own number, so there is something to show even without
  // profiles.ini.
  if (!ini || profile.empty()) return profile;
  return ini->Get("PROFILES", profile, profile);
}

namespace {

// Lines as a 254-byte fgets reads them: a longer line comes as several.
std::optional<std::vector<std::string>> ReadPieces(const fs::path& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::vector<std::string> lines;
  char buffer[254];
  // fgets stops after 253 characters or a newline. The pieces of a longer line look like separate
  // lines to the callers.
  while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(std::move(line));
  }
  std::fclose(f);
  return lines;
}

}  // namespace

std::optional<std::vector<std::string>> ReadListSection(const fs::path& list, std::string_view section) {
  std::optional<std::vector<std::string>> lines = ReadPieces(list);
  if (!lines) return std::nullopt;
  std::vector<std::string> files;
  bool inside = false;
  for (const std::string& line : *lines) {
    if (!line.empty() && line.front() == '#') {
      // The next head ends the wanted section, so a second section of the same name is not read.
      if (inside) break;
      std::string name;
      for (char c : line)
        if (c != '#') name.push_back(c);
      // The comparison is exact, case included, after every '#' in the line is removed.
      inside = name == section;
      continue;
    }
    if (inside && !line.empty()) files.push_back(line);
  }
  return files;
}

std::optional<std::vector<std::string>> ReadFolderList(const fs::path& list) {
  std::optional<std::vector<std::string>> lines = ReadPieces(list);
  if (!lines) return std::nullopt;
  std::vector<std::string> folders;
  for (std::string& line : *lines)
    if (!line.empty()) folders.push_back(std::move(line));
  return folders;
}

// Makes a listed name relative: "\prep\a.bat" becomes "prep/a.bat". Leading separators must go,
// since joining an absolute path to the package folder would replace the folder. A name of
// separators only becomes empty.
std::string WirePath(std::string_view listed) {
  std::string out(listed);
  for (char& c : out)
    if (c == '\\') c = '/';
  std::size_t first = out.find_first_not_of('/');
  return first == std::string::npos ? std::string() : out.substr(first);
}

namespace {

// Compares whole components and not characters, so /a/bc does not count as inside /a/b. Both paths
// must already be canonical, since links and ".." are not resolved here.
bool Within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> ResolveInPackage(const fs::path& folder, std::string_view named) {
  std::error_code ec;
  // Resolved first so that it can be compared with the canonical result below; a package folder
  // reached through a link would otherwise fail that comparison.
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  // Normalising folds "x/../x/ok.dll" to "x/ok.dll", and whatever still climbs out then begins
  // with "..", which the next line refuses.
  fs::path relative = fs::path(WirePath(named)).lexically_normal();
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;

  fs::path current = root;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    fs::path exact = current / part;
    // The exact spelling is preferred, which settles the choice when two names differ only in case
    // and saves scanning the folder.
    if (fs::exists(exact, ec)) {
      current = exact;
      continue;
    }
    // Otherwise the folder is searched without regard to case, one level at a time, because any
    // folder on the way may be spelt differently.
    const std::string wanted = ToLower(part.string());
    bool found = false;
    for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
      if (ToLower(it->path().filename().string()) == wanted) {
        current = it->path();
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  // The steps above may have passed through symlinks. canonical follows them, so the check has to
  // be made on its result.
  fs::path resolved = fs::canonical(current, ec);
  if (ec || !Within(root, resolved)) return std::nullopt;
  return resolved;
}

long long CountSectionBytes(const fs::path& folder, const fs::path& list, std::string_view section) {
  std::optional<std::vector<std::string>> files = ReadListSection(list, section);
  if (!files) return -1;
  long long total = 0;
  for (const std::string& line : *files) {
    std::error_code ec;
    // Names that do not resolve, or whose size cannot be read, are left out of the sum and do not
    // fail the count.
    if (std::optional<fs::path> local = ResolveInPackage(folder, line)) {
      auto size = fs::file_size(*local, ec);
      if (!ec) total += static_cast<long long>(size & 0xFFFFFFFFu);
    }
  }
  return total;
}

}  // namespace kvt::upgrade
