// Linked into a GUI test program: started without a display, the program
// runs itself again under `xvfb-run -a`, so its windows are real X windows
// (xcb) in CI and under ctest alike. Where xvfb-run is missing, Qt's
// offscreen platform stands in.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// What the window system's libraries keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libX11.so\nleak:libxcb\n";
}

namespace {

struct XvfbWrap {
  XvfbWrap() {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') return;
    if (std::getenv("KVT_XVFB_WRAPPED") == nullptr) {
      std::string all;
      if (const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
      }
      std::vector<std::string> args;
      for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
      }
      char exe[4096];
      const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
      if (n > 0 && !args.empty()) {
        exe[n] = '\0';
        // Start the search for a free display number apart from other
        // tests that start at the same moment.
        const std::string first = std::to_string(100 + ::getpid() % 20000);
        // -noreset: a server whose last client leaves resets itself, and a
        // connection made meanwhile (a program's display probe closing just
        // before Qt connects) is refused.
        std::vector<std::string> command = {"xvfb-run", "-a", "-n", first, "-s", "-screen 0 1280x1024x24 -noreset",
                                            exe};
        command.insert(command.end(), args.begin() + 1, args.end());
        std::vector<char*> argv;
        for (std::string& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::setenv("KVT_XVFB_WRAPPED", "1", 1);
        // The X keyboard library hands strndup a bound past its string's
        // end, which strict string checks of a sanitizer build take for
        // an overflow of ours.
        if (const char* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr && *asan != '\0') {
          ::setenv("ASAN_OPTIONS", (std::string(asan) + ":strict_string_checks=0").c_str(), 1);
        }
        ::execvp("xvfb-run", argv.data());
      }
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
};
const XvfbWrap g_wrap;

}  // namespace
