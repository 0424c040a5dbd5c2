// helmhost: loads the configuration plug-ins as the management application
// does and drives them from a script of calls, one call a line.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "helmhost/script.h"
#include "platform/bytes.h"

namespace {

using kvt::helmhost::Arg;
using kvt::helmhost::Line;

constexpr int kExitScript = 1;  // a line that is not a call, or a file that cannot be read
constexpr int kExitLoad = 2;    // a library that does not load or a name that does not resolve

void Usage(std::FILE* out) {
  std::fputs(
      "Usage: helmhost [--plugin-dir DIR] [-e LINE]... [SCRIPT | -]\n"
      "Loads configuration plug-ins (DIR/NAME.so) as the management application\n"
      "does and calls their exports one at a time, each with a zeroed 2048-byte\n"
      "buffer, printing every result as %d and 0x%08X with the buffer.\n"
      "\n"
      "  --plugin-dir DIR  where NAME.so lives (default: $KVT_PLUGIN_DIR, else\n"
      "                    the lib folder beside helmhost's bin folder)\n"
      "  -e LINE           run one line (before the script)\n"
      "  SCRIPT            a file of lines; - reads standard input\n"
      "\n"
      "Lines:\n"
      "  load LIB                 load LIB.so\n"
      "  resolve LIB NAME...      check that every export resolves by name\n"
      "  call LIB NAME ARG...     call an export that answers an int\n"
      "  text LIB NAME ARG...     call an export that answers a text\n"
      "  # comment\n"
      "Arguments: \"text\", a word, 123, 0x1F, buf, buf=\"text\", buf=hex:0A0B,\n"
      "int, int=N (an int the call may write), null. At most six.\n"
      "\n"
      "Output: LIB.NAME = RESULT 0xRESULT buf=\"...\" int=N ... for a call,\n"
      "LIB.NAME = \"text\" for a text. Exit status 0 when every line ran, 1 for a\n"
      "bad line or script, 2 when a library or export cannot be found.\n",
      out);
}

// An empty KVT_PLUGIN_DIR counts as unset. Otherwise the folder comes from the running program's
// own path: /opt/x/bin/helmhost gives /opt/x/lib. readlink adds no terminating NUL, so the string
// is built from the returned length. If the link can't be read, the answer is "lib" under the
// current directory.
std::filesystem::path DefaultPluginDir() {
  if (const char* dir = std::getenv("KVT_PLUGIN_DIR"); dir != nullptr && *dir != '\0') return dir;
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "lib";
  return std::filesystem::path(std::string(exe, static_cast<std::size_t>(n))).parent_path().parent_path() / "lib";
}

// Every argument travels in an integer register: texts, buffers and cells
// as pointers, numbers as ints, so one call shape per pattern of the two.
using Word = std::intptr_t;

// Copies the symbol's address into a function pointer byte by byte, since dlsym hands out an
// object pointer. The types R and A come from the script line alone, so the line must match the
// export's real signature; nothing here can check that.
template <typename R, typename... A>
R CallAs(void* symbol, A... args) {
  R (*function)(A...) = nullptr;
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return function(args...);
}

// Turns a list known only at run time into a typed call. Each step takes one word, appends it to
// Done as an int or a void*, and recurses; when the words run out, Done is the argument list. For
// a buffer and the number 5, the steps are Done = (), (void*), (void*, int), and the export is
// called with those two. words and is_int must have the same length, at most kMaxArgs.
template <typename R, typename... Done>
R Invoke(void* symbol, const std::vector<Word>& words, const std::vector<bool>& is_int, std::size_t next,
         Done... done) {
  // The limit must be tested at compile time: the run-time test below can't stop the compiler from
  // instantiating ever longer argument lists.
  if constexpr (sizeof...(Done) == kvt::helmhost::kMaxArgs) {
    return CallAs<R>(symbol, done...);
  } else {
    if (next == words.size()) return CallAs<R>(symbol, done...);
    if (is_int[next]) return Invoke<R>(symbol, words, is_int, next + 1, done..., static_cast<int>(words[next]));
    return Invoke<R>(symbol, words, is_int, next + 1, done..., reinterpret_cast<void*>(words[next]));
  }
}

// Runs script lines one at a time and keeps each loaded library's handle under its name. Handles
// stay open between lines, so state that a plug-in holds carries over from one call to the next,
// and from the -e lines to the script.
class Host {
 public:
  explicit Host(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // 0, or the exit status of the failure.
  int Run(const std::string& text, const std::string& where) {
    Line line;
    std::string error;
    if (!kvt::helmhost::ParseLine(text, &line, &error)) {
      std::fprintf(stderr, "helmhost: %s: %s\n", where.c_str(), error.c_str());
      return kExitScript;
    }
    if (line.verb == Line::kNone) return 0;
    // Every verb loads its library first, so a call needs no load line before it.
    void* library = Load(line.library, where);
    if (library == nullptr) return kExitLoad;
    if (line.verb == Line::kLoad) {
      std::printf("%s loaded\n", line.library.c_str());
      return 0;
    }
    // All names are looked up before anything is printed or called. If the second of two names is
    // missing, the first isn't reported as resolved either.
    std::vector<void*> symbols;
    for (const auto& name : line.names) {
      dlerror();
      void* symbol = ::dlsym(library, name.c_str());
      if (symbol == nullptr) {
        std::fprintf(stderr, "helmhost: %s: %s.%s does not resolve\n", where.c_str(), line.library.c_str(),
                     name.c_str());
        return kExitLoad;
      }
      symbols.push_back(symbol);
    }
    if (line.verb == Line::kResolve) {
      for (const auto& name : line.names) std::printf("%s.%s resolved\n", line.library.c_str(), name.c_str());
      return 0;
    }
    Call(line, symbols[0]);
    return 0;
  }

 private:
  void* Load(const std::string& name, const std::string& where) {
    auto found = loaded_.find(name);
    if (found != loaded_.end()) return found->second;
    const auto file = dir_ / (name + ".so");
    // RTLD_NOW makes a plug-in with an undefined function fail here, with a message, and not in
    // the middle of a later call. RTLD_LOCAL keeps its symbols from satisfying references in
    // plug-ins loaded after it.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "helmhost: %s: cannot load %s: %s\n", where.c_str(), file.c_str(), dlerror());
      return nullptr;
    }
    loaded_[name] = handle;
    return handle;
  }

  // Builds one machine word per argument, calls the export and prints what came back. The pointers
  // passed lead into the line's own texts, the local buffer and the cells, so these must outlive
  // the call and, for the buffer and cells, the printing after it.
  void Call(const Line& line, void* symbol) {
    unsigned char buffer[kvt::helmhost::kBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    bool has_buffer = false;
    std::vector<int> cells;
    // words keeps the addresses of elements of cells. Without this reservation a later push_back
    // could move the array and leave earlier addresses dangling; the number of arguments is an
    // upper bound for the cells.
    cells.reserve(line.args.size());
    std::vector<Word> words;
    std::vector<bool> is_int;
    for (const Arg& arg : line.args) {
      switch (arg.kind) {
        case Arg::kText:
          words.push_back(reinterpret_cast<Word>(arg.text.c_str()));
          is_int.push_back(false);
          break;
        case Arg::kInt:
          words.push_back(static_cast<Word>(arg.number));
          is_int.push_back(true);
          break;
        case Arg::kBuffer:
          // Overwrites only the start of the zeroed buffer: buf=hex:0A0B sets two bytes and leaves
          // the other 2046 at zero, and a plain buf copies nothing.
          std::memcpy(buffer, arg.text.data(), arg.text.size());
          has_buffer = true;
          words.push_back(reinterpret_cast<Word>(buffer));
          is_int.push_back(false);
          break;
        case Arg::kIntCell:
          cells.push_back(static_cast<int>(arg.number));
          words.push_back(reinterpret_cast<Word>(&cells.back()));
          is_int.push_back(false);
          break;
        case Arg::kNull:
          words.push_back(0);
          is_int.push_back(false);
          break;
      }
    }
    const std::string name = line.library + "." + line.names[0];
    if (line.verb == Line::kText) {
      const char* text = Invoke<const char*>(symbol, words, is_int, 0);
      // A null result prints without quotes, which keeps it apart from an export that returns the
      // text "(null)".
      if (text == nullptr) {
        std::printf("%s = (null)\n", name.c_str());
      } else {
        std::printf("%s = %s\n", name.c_str(),
                    kvt::helmhost::QuoteBuffer(reinterpret_cast<const unsigned char*>(text), std::strlen(text)).c_str());
      }
      // Output to a file or pipe is held back by stdio; flushing after each call keeps the results
      // so far if a later export crashes the process.
      std::fflush(stdout);
      return;
    }
    const int result = Invoke<int>(symbol, words, is_int, 0);
    std::string out = name + " = " + std::to_string(result);
    // The cast shows the same 32 bits unsigned: a result of -1 prints as "-1 0xFFFFFFFF".
    out += " 0x" + kvt::bytes::HexNumber(static_cast<std::uint32_t>(result), 8);
    if (has_buffer) out += " buf=" + kvt::helmhost::QuoteBuffer(buffer, sizeof buffer);
    // Cells print in argument order with their values after the call, whether or not the export
    // wrote to them.
    for (int cell : cells) out += " int=" + std::to_string(cell);
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }

  std::filesystem::path dir_;
  std::map<std::string, void*> loaded_;
};

// Stops at the first line that fails and returns its status. Comments and blank lines are counted
// too, so the number in a message is the line's place in the file.
int RunStream(Host& host, std::istream& in, const std::string& name) {
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (int rc = host.Run(text, name + ":" + std::to_string(number)); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  std::vector<std::string> lines;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    }
    // An option given last, without its value, fails this test and ends as an unexpected argument
    // below. So does a second script name.
    if (a == "--plugin-dir" && i + 1 < argc) {
      dir = argv[++i];
      continue;
    }
    if (a == "-e" && i + 1 < argc) {
      lines.push_back(argv[++i]);
      continue;
    }
    if (script.empty() && (a == "-" || a[0] != '-')) {
      script = a;
      continue;
    }
    std::fprintf(stderr, "helmhost: unexpected argument %s (see --help)\n", a.c_str());
    return kExitScript;
  }
  if (lines.empty() && script.empty()) {
    Usage(stderr);
    return kExitScript;
  }
  Host host(dir.empty() ? DefaultPluginDir() : dir);
  // The -e lines run before the script wherever they stood on the command line, and a failure
  // among them means that the script isn't opened.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (int rc = host.Run(lines[i], "-e " + std::to_string(i + 1)); rc != 0) return rc;
  }
  if (script.empty()) return 0;
  if (script == "-") return RunStream(host, std::cin, "stdin");
  std::ifstream in(script);
  if (!in) {
    std::fprintf(stderr, "helmhost: cannot read %s\n", script.c_str());
    return kExitScript;
  }
  return RunStream(host, in, script);
}
