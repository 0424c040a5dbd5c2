#pragma once
// The upgrade package on the administrator's PC: the UPG description in
// config/, its list files and the files they name, all below one package
// folder (the working folder).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::upgrade {

// $KVT_UPGRADE_WORKDIR, else the current directory.
std::filesystem::path PackageFolder();

// What page 1 keeps of the UPG file.
struct UpgFile {
  std::filesystem::path path;
  std::string action;
  std::string key;
  std::string build_id = "0";
  std::string prepfile = "prepfile.lst";
  std::string prepfolder = "prepdir.lst";
  std::string section = "PrepFiles";
  std::string title = "Preparation Files";
  std::string location = "Disk 1";
  std::string folder_list = "folders.lst";
};

// nullopt when the file cannot be read, names no action, or its key is not
// a valid upgrade key: all read as "Not a valid upgrade file!".
std::optional<UpgFile> ReadUpgFile(const std::filesystem::path& file);

// The first config/*.upg of the package folder (directory order), if any.
std::optional<std::filesystem::path> FindUpgFile(const std::filesystem::path& folder);

struct Activity {
  std::string key;   // the name under which the server reports its state
  std::string name;  // shown
};
struct Component {
  std::string key, title, file_list, location;
};
struct UpgComponents {
  std::vector<Activity> activities;
  std::vector<Component> components;
  std::vector<std::string> low_level_parts;
  std::map<std::string, std::string> part_component;  // low-level part -> component key
};
// nullopt under the same conditions as ReadUpgFile.
std::optional<UpgComponents> ReadUpgComponents(const std::filesystem::path& file);

// The profile names of config/profiles.ini; an unlisted profile is shown as
// it stands.
std::string ProfileName(const std::filesystem::path& folder, const std::string& profile);

// The file lines of one section of a list file ("#Name" opens a section; the
// name is the line without any '#', compared exactly). nullopt when the file
// cannot be opened. Lines are read in pieces of at most 253 characters, as
// the list format was always read.
std::optional<std::vector<std::string>> ReadListSection(const std::filesystem::path& list,
                                                        std::string_view section);
// Every line of a folder list file, without line ends.
std::optional<std::vector<std::string>> ReadFolderList(const std::filesystem::path& list);

// A list or server path ("\dir\file") as the FTP wire and our file system
// spell it: '\' becomes '/', no leading '/'.
std::string WirePath(std::string_view listed);

// A path named by the package or the server, inside `folder`: mapped,
// canonicalised (symbolic links followed), refused (nullopt) when it leaves
// the folder or names nothing. Letter case is ignored where no exact match
// exists, as package listings were written for a case-blind file system.
std::optional<std::filesystem::path> ResolveInPackage(const std::filesystem::path& folder,
                                                      std::string_view named);

// The total size of a section's files; missing files count 0; -1 when the
// list file cannot be opened.
long long CountSectionBytes(const std::filesystem::path& folder, const std::filesystem::path& list,
                            std::string_view section);

}  // namespace kvt::upgrade
