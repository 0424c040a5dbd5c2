// zbm-probe: connects to ZebManager's pipe, sends one unknown request and
// waits for its answer. Prints "connect <code>" and, when connected,
// "answer <result>"; the exit status is the connect result (0 connected).
// For tests that need a client under another account (run through setpriv).
// It touches nothing but the pipe folder of $KVT_ROOT, and without that
// variable refuses to run rather than reach the installed root.

#include <cstdio>
#include <string_view>

#include "mediaserver/testsupport/client.h"
#include "platform/path.h"

namespace {

constexpr const char* kUsage =
    "usage: zbm-probe\n"
    "A client for the ZebManager tests. Connects to ZebManager's pipe in $KVT_ROOT/pipe\n"
    "($KVT_ROOT must be set), sends one request ZebManager does not know and prints\n"
    "\"connect <code>\" and \"answer <result>\". The exit status is the connect result,\n"
    "255 for codes of 256 and above.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    const bool help = arg == "--help" || arg == "-h";
    std::fputs(kUsage, help ? stdout : stderr);
    if (!help) std::fprintf(stderr, "zbm-probe: takes no arguments (%s)\n", argv[1]);
    return help && argc == 2 ? 0 : 87;
  }
  if (!kvt::path::ExplicitRoot()) {
    std::fputs("zbm-probe: KVT_ROOT is not set; refusing to touch the installed root\n", stderr);
    return 2;
  }
  kvt::zbmtest::Client client;
  const kvt::err::Code rc = client.Connect(2000);
  std::printf("connect %u\n", static_cast<unsigned>(rc));
  if (rc != 0) return static_cast<int>(rc < 256 ? rc : 255);
  constexpr std::uint16_t kUnknown = 0x99;
  if (client.Request(kUnknown, 1) == 0) {
    if (auto message = client.WaitResponse(kvt::zbmwire::ResponseCode(kUnknown), 1, 2000)) {
      kvt::zbmtest::Answer answer;
      if (kvt::zbmtest::ParseResponse(*message, &answer)) std::printf("answer %u\n", answer.result);
    }
  }
  return 0;
}
