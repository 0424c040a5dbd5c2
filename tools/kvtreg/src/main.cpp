// kvtreg: the administrator's registry editor. Lists, reads, writes and
// deletes keys and values, and exports and imports them in the registry's
// text form (platform/registry_text.h).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_text.h"

namespace {

namespace reg = kvt::registry;
namespace text = kvt::registry::text;
using kvt::err::Code;

// Scripts can tell the two apart: 1 means that the registry or a file refused, 2 that the command
// line, including DATA, was wrong.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: kvtreg COMMAND ...\n"
    "  list [KEY]                       subkeys (NAME\\) and values of KEY (the root when left out)\n"
    "  read KEY NAME                    prints the value's data, such as dword:00001b58\n"
    "  write KEY NAME DATA              sets a value, creating KEY; DATA as read prints it:\n"
    "                                   dword:HHHHHHHH, sz:\"text\", expand_sz:\"text\",\n"
    "                                   multi_sz:\"a\",\"b\", hex:01,02, hex(N):01,02\n"
    "  delete KEY NAME                  deletes a value\n"
    "  delete --key KEY                 deletes a key that has no subkeys\n"
    "  delete --tree KEY                deletes a key and everything below it\n"
    "  export [KEY] [--output FILE]     writes KEY and all below it (everything when left out)\n"
    "  import [--keep-existing] FILE    sets every key and value of FILE (- for standard input),\n"
    "                                   all or nothing; --keep-existing leaves values that are there\n"
    "KEY is a path below HKEY_LOCAL_MACHINE such as SYSTEM\\CurrentControlSet\\Services\\VORX;\n"
    "NAME \"\" is a key's default value. The registry is $KVT_ROOT/registry.db.\n";

// Returns the exit status so that a caller can report and leave in one return statement. The
// message goes to standard error, which keeps standard output for data.
int Usage(const std::string& problem) {
  std::cerr << "kvtreg: " << problem << "\n" << kUsage;
  return kExitUsage;
}

int Failed(const std::string& what, Code rc) {
  std::cerr << "kvtreg: " << what << ": " << kvt::err::Describe(rc) << "\n";
  return kExitFailed;
}

// Subkeys are printed as they are found, while values are gathered first, so an error in the
// second half comes after the subkeys are already out.
int List(const std::string& path) {
  reg::Key key;
  if (Code rc = reg::OpenKey(path, &key)) return Failed("cannot open key " + path, rc);
  std::string name;
  Code rc;
  // Both loops run until a call does not succeed. kNoMoreItems is the normal end, and another code
  // is a real failure, hence the check after each loop.
  for (std::uint32_t i = 0; (rc = key.EnumKey(i, &name)) == kvt::err::kSuccess; ++i) std::cout << name << "\\\n";
  if (rc != kvt::err::kNoMoreItems) return Failed("cannot list subkeys of " + path, rc);
  // The values go through the same formatter as an export, so a listed line can be pasted into an
  // import file below a section line.
  text::Section section{path, {}};
  reg::Type type;
  std::vector<std::uint8_t> data;
  for (std::uint32_t i = 0; (rc = key.EnumValue(i, &name, &type, &data)) == kvt::err::kSuccess; ++i)
    section.values.push_back(text::Value{name, type, data});
  if (rc != kvt::err::kNoMoreItems) return Failed("cannot list values of " + path, rc);
  // The value lines of the text form, without their section line.
  std::string lines = text::Format({section});
  // The section line ends at the first newline; what follows it is the value lines, or nothing for
  // a key without values.
  std::cout << lines.substr(lines.find('\n') + 1);
  return 0;
}

// Prints the data in the form that Write takes, so the output of a read can be passed back as
// DATA.
int Read(const std::string& path, const std::string& name) {
  reg::Key key;
  if (Code rc = reg::OpenKey(path, &key)) return Failed("cannot open key " + path, rc);
  reg::Type type;
  std::vector<std::uint8_t> data;
  if (Code rc = key.QueryValue(name, &type, &data)) return Failed("cannot read \"" + name + "\" in " + path, rc);
  std::cout << text::FormatData(type, data.data(), data.size()) << "\n";
  return 0;
}

int Write(const std::string& path, const std::string& name, const std::string& form) {
  reg::Type type;
  std::vector<std::uint8_t> data;
  std::string error;
  // Parsed before the key is created, so bad DATA does not leave a new, empty key behind.
  if (!text::ParseData(form, &type, &data, &error)) return Usage("bad DATA: " + error);
  reg::Key key;
  if (Code rc = reg::CreateKey(path, &key)) return Failed("cannot create key " + path, rc);
  if (Code rc = key.SetValue(name, type, data.data(), static_cast<std::uint32_t>(data.size())))
    return Failed("cannot write \"" + name + "\" in " + path, rc);
  return 0;
}

// The option forms are tested first. Below them a first argument starting with -- is refused, so a
// mistyped option is not taken for a key name.
int Delete(const std::vector<std::string>& args) {
  if (args.size() == 2 && (args[0] == "--key" || args[0] == "--tree")) {
    // Open it first for its path without a root prefix.
    reg::Key key, top;
    if (Code rc = reg::OpenKey(args[1], &key)) return Failed("cannot open key " + args[1], rc);
    const std::string path = key.Path();
    // Closed before the deletion, so this process does not hold the key that it is about to
    // remove.
    key.Close();
    // The empty path would empty the whole registry.
    if (path.empty()) return Usage("HKEY_LOCAL_MACHINE itself cannot be deleted");
    // Both deletions work on a path relative to an open key, so the root is opened and given the
    // path found above.
    if (Code rc = reg::OpenKey("", &top)) return Failed("cannot open the registry", rc);
    Code rc = args[0] == "--key" ? top.DeleteSubKey(path) : top.DeleteTree(path);
    // For --key this code is taken to mean that subkeys are in the way, and the hint names the
    // option that removes them. With --tree the hint would make no sense, so the plain message is
    // used.
    if (rc == kvt::err::kAccessDenied && args[0] == "--key")
      return Failed("cannot delete key " + args[1] + " (it has subkeys; use --tree)", rc);
    return rc ? Failed("cannot delete key " + args[1], rc) : 0;
  }
  if (args.size() != 2 || args[0].starts_with("--")) return Usage("delete takes KEY NAME, --key KEY or --tree KEY");
  reg::Key key;
  if (Code rc = reg::OpenKey(args[0], &key)) return Failed("cannot open key " + args[0], rc);
  if (Code rc = key.DeleteValue(args[1])) return Failed("cannot delete \"" + args[1] + "\" in " + args[0], rc);
  return 0;
}

// KEY and --output may come in either order. The document is built and formatted in memory before
// output starts.
int Export(const std::vector<std::string>& args) {
  std::string path, output;
  bool have_path = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An --output without a FILE after it fails this test and, because of its dashes, the next one
    // too, so it ends in the usage message.
    if (args[i] == "--output" && i + 1 < args.size()) {
      output = args[++i];
    } else if (!have_path && !args[i].starts_with("--")) {
      path = args[i];
      have_path = true;
    } else {
      return Usage("export takes [KEY] [--output FILE]");
    }
  }
  text::Document doc;
  if (Code rc = text::Export(path, &doc)) return Failed("cannot export " + (path.empty() ? "the registry" : path), rc);
  const std::string form = text::Format(doc);
  if (output.empty() || output == "-") {
    std::cout << form;
    // Flushing first brings out errors that buffering would hide, such as a full disk behind a
    // redirection, and turns them into exit status 1.
    return std::cout.flush() ? 0 : Failed("cannot write standard output", kvt::err::kWriteFault);
  }
  // Opened only after the export has succeeded, because trunc empties a file that is already
  // there.
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << form;
  // Closing writes out what is still buffered, so the check has to come after it to catch a late
  // write error.
  out.close();
  if (!out) return Failed("cannot write " + output, kvt::err::kWriteFault);
  return 0;
}

// The input is read and parsed as a whole before the registry is touched, so a syntax error on the
// last line still leaves it unchanged.
int Import(const std::vector<std::string>& args) {
  bool keep_existing = false;
  std::string file;
  for (const std::string& arg : args) {
    if (arg == "--keep-existing") {
      keep_existing = true;
    } else if (file.empty() && (arg == "-" || !arg.starts_with("--"))) {
      file = arg;
    } else {
      return Usage("import takes [--keep-existing] FILE");
    }
  }
  if (file.empty()) return Usage("import takes [--keep-existing] FILE");
  std::ostringstream content;
  if (file == "-") {
    content << std::cin.rdbuf();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Failed("cannot read " + file, kvt::err::kFileNotFound);
    // An empty file sets the fail bit of content, since nothing was inserted, but str() still
    // returns the empty text for the parser.
    content << in.rdbuf();
  }
  text::Document doc;
  text::ParseError error;
  if (!text::Parse(content.str(), &doc, &error)) {
    std::cerr << "kvtreg: " << file << ":" << error.line << ": " << error.message << "; nothing was imported\n";
    return kExitFailed;
  }
  if (Code rc = text::Import(doc, keep_existing)) return Failed("cannot import " + file + "; nothing was imported", rc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command given");
  const std::string command = args.front();
  // From here on args holds only what follows the command, which is what the counts below and the
  // handlers expect.
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  // The argument counts of list, read and write are checked here, and a mismatch falls through to
  // the message near the end. The other three commands check their own arguments.
  if (command == "list" && args.size() <= 1) return List(args.empty() ? "" : args[0]);
  if (command == "read" && args.size() == 2) return Read(args[0], args[1]);
  if (command == "write" && args.size() == 3) return Write(args[0], args[1], args[2]);
  if (command == "delete") return Delete(args);
  if (command == "export") return Export(args);
  if (command == "import") return Import(args);
  if (command == "list" || command == "read" || command == "write")
    return Usage("wrong number of arguments for " + command);
  return Usage("unknown command " + command);
}
