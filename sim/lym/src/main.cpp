// kvt-lym: the remote-gateway process on VORX's LYM pipe, for scripts and
// tests. It connects, prints every message VORX sends as a line
// "rx type T key K extra E HEX", runs its commands in order and stays on the
// pipe for --for seconds (default: until VORX closes it or a signal ends it).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "sim/lym_peer.h"

namespace {

using kvt::sim::lym::Bytes;
using kvt::sim::lym::Peer;

// Drives a gateway peer from the command line: main parses everything first, connects, passes the
// commands one by one to Run, then idles until a stop condition holds. Commands run on the main
// thread, while received messages are printed from the peer's reader thread. The index seen lives
// in main and carries from one await to the next, so the order of the commands matters.
constexpr char kUsage[] =
    "usage: kvt-lym [--relay] [--wait MS] [--for SECONDS] [COMMAND]...\n"
    "  --relay            relay remote sets' traffic: type 6 back as event 5, type 7 as event 4\n"
    "  --wait MS          how long to wait for the pipe (default 5000)\n"
    "  --for SECONDS      stay connected this long after the commands, then disconnect\n"
    "commands, one argument each:\n"
    "  clients [TAG]      event 0, the core clients     banner [TAG]    event 2, the idle banner\n"
    "  remote KEY VALUE   event 1 (KEY -2: every set)   firmware INDEX PATH   event 3\n"
    "  input KEY HEX      event 4, bytes from the set   send KEY HEX    event 5, bytes to the set\n"
    "  welq HEX           event 6, bytes to the core    password [TAG]  event 7\n"
    "  address [TAG]      event 8                       events          events 0, 2, 7 and 8 (tags 1-4)\n"
    "  raw HEX            a whole message               sleep MS\n"
    "  await TYPE [MS]    wait for a message of TYPE after the one last awaited (exit 1 when none comes)\n"
    "  disconnect         close the pipe and end\n";

// A handler may portably write only a flag of this kind. It is read in the final wait alone, so a
// signal during the commands takes effect after them.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fputs(kUsage, stderr);
  return 87;
}

// 0 done, 1 failed, 2 disconnect now, 87 a bad command.
int Run(Peer& peer, const std::string& line, std::size_t* seen) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  // A missing tag gives 0, since t starts at 0 and a failed read does not leave anything else in
  // it.
  auto tag = [&in] {
    std::uint32_t t = 0;
    in >> t;
    return t;
  };
  // Takes a single word, so the hex digits must be written without spaces between them.
  auto hex = [&in](Bytes* out) {
    std::string text;
    in >> text;
    return kvt::bytes::ParseHex(text, out);
  };
  kvt::err::Code rc = 0;
  if (verb == "clients") {
    rc = peer.Send(kvt::sim::lym::kGetCoreClients, {}, tag());
  } else if (verb == "banner") {
    rc = peer.Send(kvt::sim::lym::kGetBanner, {}, tag());
  } else if (verb == "password") {
    rc = peer.Send(kvt::sim::lym::kGetPassword, {}, tag());
  } else if (verb == "address") {
    rc = peer.Send(kvt::sim::lym::kGetPublishedAddress, {}, tag());
  } else if (verb == "events") {
    // The tags run 1 to 4 in the order of the list, so replies can be told apart. After the first
    // failure the remaining events are not sent.
    std::uint32_t t = 1;
    for (std::uint32_t event : {kvt::sim::lym::kGetCoreClients, kvt::sim::lym::kGetBanner,
                                kvt::sim::lym::kGetPassword, kvt::sim::lym::kGetPublishedAddress}) {
      if (rc == 0) rc = peer.Send(event, {}, t++);
    }
  } else if (verb == "remote") {
    std::int32_t key = 0, value = 0;
    if (!(in >> key >> value)) return 87;
    rc = peer.SetRemote(key, value);
  } else if (verb == "firmware") {
    int index = 0;
    std::string path;
    if (!(in >> index >> path)) return 87;
    rc = peer.AlternateFirmware(index, path);
  } else if (verb == "input" || verb == "send") {
    std::int32_t key = 0;
    Bytes data;
    if (!(in >> key) || !hex(&data)) return 87;
    rc = verb == "input" ? peer.SetInput(key, data) : peer.SendToSet(key, data);
  } else if (verb == "welq" || verb == "raw") {
    Bytes data;
    if (!hex(&data)) return 87;
    rc = verb == "welq" ? peer.SendWelq(data) : peer.SendRaw(data);
  } else if (verb == "sleep") {
    int ms = 0;
    if (!(in >> ms)) return 87;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else if (verb == "await") {
    std::uint32_t type = 0;
    // Without MS the stream is already at its end, the read never reaches the number and 5000
    // stays. A word that is not a number makes it 0.
    int ms = 5000;
    if (!(in >> type)) return 87;
    in >> ms;
    // A match at index 4 moves seen to 5, so messages 0 to 3 are passed over for later awaits too.
    // A failed await leaves seen alone.
    std::size_t at = 0;
    const auto m = peer.WaitFor(type, std::chrono::milliseconds(ms), *seen, std::nullopt, &at);
    if (!m) {
      std::fprintf(stderr, "kvt-lym: no message of type %u came\n", type);
      return 1;
    }
    *seen = at + 1;
  } else if (verb == "disconnect") {
    return 2;
  } else {
    return 87;
  }
  if (rc != 0) {
    std::fprintf(stderr, "kvt-lym: %s failed (%d)\n", verb.c_str(), static_cast<int>(rc));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool relay = false;
  int wait_ms = 5000;
  // Negative means no time limit; --for 0 disconnects right after the commands.
  int stay_seconds = -1;
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A --wait or --for with no value after it falls through to the unknown-option branch.
    if (a == "--relay") {
      relay = true;
    } else if ((a == "--wait" || a == "--for") && i + 1 < argc) {
      (a == "--wait" ? wait_ms : stay_seconds) = std::atoi(argv[++i]);
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "kvt-lym: unknown option %s\n", a.c_str());
      return Usage();
    } else {
      commands.push_back(a);
    }
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);

  Peer peer;
  peer.SetRelay(relay);
  std::mutex out;
  // Set before Connect, because the reader starts inside it and the first message could otherwise
  // go unprinted. The flush lets a script on the other end of stdout see each line at once.
  peer.OnMessage([&out](const kvt::sim::lym::Message& m) {
    std::lock_guard lock(out);
    std::printf("rx %s\n", m.Text().c_str());
    std::fflush(stdout);
  });
  if (const kvt::err::Code rc = peer.Connect(wait_ms); rc != 0) {
    std::fprintf(stderr, "kvt-lym: cannot connect to the LYM pipe (%d)%s\n", static_cast<int>(rc),
                 rc == kvt::err::kAccessDenied ? ": this account is refused" : "");
    return 1;
  }
  // The reader is already running here, so an rx line can come before this one.
  std::printf("connected\n");
  std::fflush(stdout);
  std::size_t seen = 0;
  for (const std::string& c : commands) {
    const int result = Run(peer, c, &seen);
    // Commands are checked only as they are reached, so those before a bad one have already been
    // sent.
    if (result == 87) {
      std::fprintf(stderr, "kvt-lym: bad command \"%s\"\n", c.c_str());
      return Usage();
    }
    if (result == 1) return 1;
    if (result == 2) {
      peer.Disconnect();
      std::printf("disconnected\n");
      return 0;
    }
  }
  // With no limit, until is just the present moment, and the loop below never compares against it.
  // The peer's closed flag or a signal ends the wait then, noticed within about 50 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(stay_seconds < 0 ? 0 : stay_seconds);
  while (!g_stop && !peer.closed() && (stay_seconds < 0 || std::chrono::steady_clock::now() < until)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  peer.Disconnect();
  std::printf("disconnected\n");
  return 0;
}
