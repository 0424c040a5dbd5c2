// zbm-probe: connects to ZebManager's pipe, sends one unknown request and
// waits for its answer. Prints "connect <code>" and, when connected,
// "answer <result>"; the exit status is the connect result (0 connected).
// For tests that need a client under another account (run through setpriv).

#include <cstdio>

#include "mediaserver/testsupport/client.h"

int main() {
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
