// kvt-oam: talks to VORX's OAM pipe from a script.
//   kvt-oam raw HEX      one request as hex bytes; prints the reply as hex
//   kvt-oam list         the set list, page by page, one set a line
//   kvt-oam pxq HEX [S]  a type-99 message body; prints what VORX sends on
//                        that connection for S seconds (default 5)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/bytes.h"
#include "sim/oam_client.h"

namespace {

constexpr char kUsage[] = "usage: kvt-oam raw HEX | list | pxq HEX [SECONDS]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 87;
}

int Fail(const char* what, kvt::err::Code rc) {
  std::fprintf(stderr, "kvt-oam: %s failed (%d)\n", what, static_cast<int>(rc));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kvt;
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command != "list" && command != "raw" && command != "pxq") {
    std::fprintf(stderr, "kvt-oam: unknown option %s\n", command.c_str());
    return Usage();
  }
  sim::oam::Client client;
  if (const err::Code rc = client.Open(); rc != 0) return Fail("connect", rc);
  if (command == "list") {
    std::vector<sim::oam::SetRecord> records;
    if (const err::Code rc = client.ListSets(&records); rc != 0) return Fail("set list", rc);
    for (const sim::oam::SetRecord& r : records) {
      std::printf("%x %d state %d port %u firmware \"%s\" codec %u jitter %u type %u\n", static_cast<unsigned>(r.dn),
                  r.set_index, r.state, r.port, r.firmware.c_str(), r.codec, r.jitter, r.set_type);
    }
    return 0;
  }
  if (argc < 3 || (command != "raw" && command != "pxq")) return Usage();
  sim::oam::Bytes body;
  if (!bytes::ParseHex(argv[2], &body)) return Usage();
  if (command == "raw") {
    sim::oam::Bytes reply;
    if (const err::Code rc = client.Exchange(body, &reply); rc != 0) return Fail("request", rc);
    std::printf("%s\n", bytes::Hex(reply, bytes::Case::kUpper, " ").c_str());
    return 0;
  }
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (const err::Code rc = client.Send(sim::oam::Message(99, body)); rc != 0) return Fail("send", rc);
  for (;;) {
    sim::oam::Bytes message;
    const err::Code rc = client.Receive(&message, seconds * 1000);
    if (rc != 0) return rc == 1460 ? 0 : Fail("read", rc);
    std::printf("%s\n", bytes::Hex(message, bytes::Case::kUpper, " ").c_str());
    std::fflush(stdout);
  }
}
