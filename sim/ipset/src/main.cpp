// kvt-ipset: PELIVOX IP sets for tests and the run command.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/net.h"
#include "platform/service.h"
#include "sim/ipset_commands.h"

namespace {

using kvt::err::Code;

// Runs a farm of simulated sets as a process: it reads the options into defaults, takes the stop
// signals, opens the control socket, starts the numbered sets and then waits for a signal. Control
// commands and the start-up of the sets share one IpSetCommands, and command_mutex keeps them from
// running at the same time. Bad arguments end the program with 87 before anything is started.
constexpr const char* kUsage =
    "Usage: kvt-ipset [options]\n"
    "Plays PELIVOX IP sets towards the terminal proxy server until SIGTERM or SIGINT.\n"
    "\n"
    "Options:\n"
    "  --server ADDRESS[:PORT]  the server's transport address (default: the first\n"
    "                           address of this host's name, port 7000)\n"
    "  --port PORT              the server's transport port alone (default 7000)\n"
    "  --address ADDRESS        the sets' own address (default 0.0.0.0, any)\n"
    "  --sets N                 sets set1 ... setN to start at once (default 0)\n"
    "  --loader WORDS           the loader of those sets misbehaves: a comma-separated\n"
    "                           list of withhold-acks=1, silent=1, reboot=1\n"
    "  --help                   this text\n"
    "\n"
    "Control: $KVT_ROOT/pipe/kvt-ipset.ctl takes the commands that \"help\" lists there.\n";

void Log(std::string_view line) {
  std::fprintf(stderr, "kvt-ipset: %.*s\n", static_cast<int>(line.size()), line.data());
}

// Falls back to the loopback address when the host's name cannot be found or resolves to nothing,
// so there is a default server address in either case.
std::string HostAddress() {
  std::string name;
  std::vector<kvt::net::Ipv4> addresses;
  if (kvt::net::HostName(&name) != 0 || kvt::net::ResolveIpv4(name, &addresses) != 0 || addresses.empty()) {
    return "127.0.0.1";
  }
  return kvt::net::FormatIpv4(addresses.front());
}

}  // namespace

int main(int argc, char** argv) {
  kvt::sim::IpSetOptions defaults;
  defaults.address = "0.0.0.0";
  defaults.server_address = HostAddress();
  int sets = 0;
  kvt::sim::LoaderScript loader;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Each option from here on takes a value, so this test comes before the name is looked at: an
    // unknown word in last place is reported as lacking a value.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kvt-ipset: %s needs a value\n%s", arg.c_str(), kUsage);
      return 87;
    }
    const std::string value = argv[++i];
    if (arg == "--server") {
      const auto colon = value.find(':');
      defaults.server_address = value.substr(0, colon);
      if (colon != std::string::npos) {
        const long port = std::strtol(value.c_str() + colon + 1, nullptr, 10);
        if (port <= 0 || port > 65535)
          return std::fprintf(stderr, "kvt-ipset: bad port in %s\n", value.c_str()), 87;
        defaults.server_port = static_cast<std::uint16_t>(port);
      }
      if (kvt::sim::ParseAddress(defaults.server_address) == 0) {
        return std::fprintf(stderr, "kvt-ipset: bad address %s\n", value.c_str()), 87;
      }
    } else if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port <= 0 || port > 65535) return std::fprintf(stderr, "kvt-ipset: bad port %s\n", value.c_str()), 87;
      defaults.server_port = static_cast<std::uint16_t>(port);
    } else if (arg == "--address") {
      // The any address is let through by its text, because ParseAddress returning 0 is taken as a
      // refusal.
      if (value != "0.0.0.0" && kvt::sim::ParseAddress(value) == 0) {
        return std::fprintf(stderr, "kvt-ipset: bad address %s\n", value.c_str()), 87;
      }
      defaults.address = value;
    } else if (arg == "--sets") {
      sets = std::atoi(value.c_str());
      if (sets < 0 || sets > 1000) return std::fprintf(stderr, "kvt-ipset: --sets takes 0 to 1000\n"), 87;
    } else if (arg == "--loader") {
      std::vector<std::string> words;
      // For "silent=1,reboot=1" the first comma is at 8, the next word starts at 9, and the
      // missing second comma is replaced by the length, 17, which sets at to 18 and ends the loop.
      // Because at may equal the length, an empty value or a trailing comma yields an empty word,
      // which the parser refuses.
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        words.push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
      std::string bad;
      if (!kvt::sim::ParseLoaderScript(words, &loader, &bad))
        return std::fprintf(stderr, "kvt-ipset: bad --loader word %s\n", bad.c_str()), 87;
    } else {
      std::fprintf(stderr, "kvt-ipset: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 87;
    }
  }

  kvt::service::CloseWaiter signals;
  if (Code rc = signals.Start(); rc != 0) {
    Log("cannot take the stop signals: " + kvt::err::Describe(rc));
    return 1;
  }

  kvt::sim::IpSetFarm farm(static_cast<std::uint32_t>(std::random_device{}()));
  kvt::sim::IpSetCommands commands(farm, defaults);
  // Guards commands and the sets it starts; the farm has a mutex of its own for its state.
  std::mutex command_mutex;
  kvt::service::ControlServer control;
  for (const std::string& name : kvt::sim::IpSetCommands::Names()) {
    // The name is copied because the loop's reference ends before any command runs. The mutex and
    // commands are held by reference and live until main returns.
    control.AddCommand(name, [&, name](kvt::service::ControlSession& session, std::string_view args) {
      std::lock_guard lock(command_mutex);
      const kvt::sim::IpSetAnswer answer = commands.Run(name + " " + std::string(args));
      for (const std::string& line : answer.lines) session.Send(line);
      return answer.code;
    });
  }
  kvt::service::ControlServer::Options control_options;
  control_options.log = Log;
  if (Code rc = control.Start(kvt::sim::kIpSetProgram, control_options); rc != 0) {
    Log("cannot open the control socket: " + kvt::err::Describe(rc));
    // An exit status keeps only eight bits, so a code of 256 would read as success; larger codes
    // become 255.
    return static_cast<int>(rc < 256 ? rc : 255);
  }
  {
    // The control socket is already open here. Holding the lock makes a command that arrives now
    // wait until the sets exist and have their loader script.
    std::lock_guard lock(command_mutex);
    if (Code rc = commands.AddNumbered(sets); rc != 0) {
      Log("cannot start the sets: " + kvt::err::Describe(rc));
      return static_cast<int>(rc < 256 ? rc : 255);
    }
    // The script goes to the sets present at this moment; this loop does not reach sets added
    // later by command.
    for (kvt::sim::IpSet* set : farm.Sets()) set->SetLoaderScript(loader);
  }
  std::printf("kvt-ipset ready: %d sets towards %s:%u\n", sets, defaults.server_address.c_str(),
              defaults.server_port);
  // Output to a pipe is buffered, so without the flush a program waiting for the ready line would
  // not see it while this one sleeps.
  std::fflush(stdout);

  signals.Wait();
  // The control server stops while the farm, the commands and the mutex its handlers refer to
  // still exist.
  control.Stop();
  signals.Stop();
  std::printf("kvt-ipset stopped\n");
  return 0;
}
