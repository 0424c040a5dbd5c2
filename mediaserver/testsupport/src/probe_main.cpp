// zbm-probe: connects to ZebManager's pipe, sends one unknown request and
// waits for its answer. Prints "connect <code>" and, when connected,
// "answer <result>"; the exit status is the connect result (0 connected).
// For tests that need a client under another account (run through setpriv).
// It touches nothing but the pipe folder of $KVT_ROOT.

#include <cstdio>
#include <string_view>

#include "mediaserver/testsupport/client.h"

namespace {

constexpr const char* kUsage =
    "usage: zbm-probe\n"
    "Connects to ZebManager's pipe in $KVT_ROOT/pipe (default root /var/lib/kvt), sends one\n"
    "request ZebManager does not know and prints \"connect <code>\" and \"answer <result>\".\n"
    "The exit status is the connect result, 255 for codes of 256 and above.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    const bool help = arg == "--help" || arg == "-h";
    std::fputs(kUsage, help ? stdout : stderr);
    return help && argc == 2 ? 0 : 87;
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
