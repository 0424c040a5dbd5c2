// A second process for the registry's tests. Each command reports on stdout
// with a plain write(2), so that what it printed is out before it dies.
//   watch KEY key|subtree    arm one notification, print "armed", then
//                            "fired <steady-clock ns>" when it runs
//   hold KEY NAME DWORD      set a value, print "committed", wait to be killed
//   write-loop KEY           set v0, v1, ... without end, printing each
//                            number once its write has returned
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/path.h"
#include "platform/registry.h"

namespace {

using kvt::registry::Key;

void Say(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) std::_Exit(3);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

int Fail(const char* what, kvt::err::Code rc) {
  Say(std::string("failed: ") + what + ": " + kvt::err::Describe(rc));
  return 1;
}

int Watch(const char* path, bool subtree) {
  Key key;
  if (auto rc = kvt::registry::CreateKey(path, &key)) return Fail("CreateKey", rc);
  std::atomic<bool> fired{false};
  auto rc = key.NotifyChange(subtree, kvt::registry::kNotifyAll, [&] {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    Say("fired " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    fired = true;
  });
  if (rc) return Fail("NotifyChange", rc);
  Say("armed");
  for (int i = 0; i < 2000 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return fired ? 0 : 2;
}

int Hold(const char* path, const char* name, const char* value) {
  Key key;
  if (auto rc = kvt::registry::CreateKey(path, &key)) return Fail("CreateKey", rc);
  if (auto rc = key.SetDword(name, static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0))))
    return Fail("SetDword", rc);
  Say("committed");
  for (;;) ::pause();
}

int WriteLoop(const char* path) {
  Key key;
  if (auto rc = kvt::registry::CreateKey(path, &key)) return Fail("CreateKey", rc);
  // Values of some pages each, so that a kill can land inside one.
  std::string data(6000, '\0');
  for (std::uint32_t i = 0;; ++i) {
    std::memcpy(data.data(), &i, sizeof i);
    std::memset(data.data() + sizeof i, static_cast<int>('a' + i % 26), data.size() - sizeof i);
    const std::string name = "v" + std::to_string(i);
    if (auto rc = key.SetValue(name, kvt::registry::kBinary, data.data(), static_cast<std::uint32_t>(data.size())))
      return Fail("SetValue", rc);
    Say(std::to_string(i));
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: registry_peer watch KEY key|subtree | hold KEY NAME DWORD | write-loop KEY\n"
    "A second process for the registry's tests; works only on the registry of $KVT_ROOT, which must be set.\n";

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!kvt::path::ExplicitRoot()) {
    std::fputs("registry_peer: KVT_ROOT is not set; refusing to touch the installed registry\n", stderr);
    return 2;
  }
  if (command == "watch" && argc == 4) return Watch(argv[2], std::strcmp(argv[3], "subtree") == 0);
  if (command == "hold" && argc == 5) return Hold(argv[2], argv[3], argv[4]);
  if (command == "write-loop" && argc == 3) return WriteLoop(argv[2]);
  std::fprintf(stderr, "registry_peer: unknown command or arguments: %s\n", command.empty() ? "(none)" : command.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}
