// kvt-core-emu: the telephony core and media card at the far end of the
// switch link, for tests and the run command.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "link_server.h"
#include "platform/path.h"
#include "platform/service.h"
#include "sim/core_control.h"
#include "sim/core_emulator.h"
#include "sim/core_vdi.h"

namespace {

using kvt::err::Code;

constexpr const char* kUsage =
    "Usage: kvt-core-emu [options]\n"
    "Plays the telephony core and the media card at the far end of the switch link\n"
    "($KVT_ROOT/pipe/switchlink) until SIGTERM or SIGINT.\n"
    "\n"
    "Options:\n"
    "  --channels N     the most channels 1 to 92 open at once (default 92)\n"
    "  --addresses N    client addresses the core gives out (default 92)\n"
    "  --release N      the WELQ release in the version reply (default 70)\n"
    "  --status N       the WELQ status sent after the link comes up (default 1)\n"
    "  --vdi silent     the VDI peer never sends the ready message by itself\n"
    "  --duties N       every N seconds the periodic duties towards the sets on line:\n"
    "                   a sanity probe and the keep-DN-alive (default 0: only by \"tick\")\n"
    "  --help           this text\n"
    "\n"
    "Control: $KVT_ROOT/pipe/kvt-core-emu.ctl takes the commands that \"help\" lists there.\n"
    "Journal: $KVT_ROOT/logs/kvt-core-emu.journal, one line per message and action.\n";

// A string_view need not end in a NUL, so its length goes to printf as the precision. The lines go
// to stderr, which keeps stdout for the help, ready and stopped texts.
void Log(std::string_view line) { std::fprintf(stderr, "kvt-core-emu: %.*s\n", static_cast<int>(line.size()), line.data()); }

// Takes a decimal number up to max and leaves *out untouched on failure. The end pointer catches a
// text without digits as well as one with something after them, so "12x" is refused.
bool ParseCount(const char* text, unsigned max, unsigned* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > max) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kvt::sim::CoreOptions options;
  kvt::sim::VdiPeerOptions vdi;
  unsigned duty_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Any other word after --vdi, or none, falls through to the check below and is refused as a
    // bad argument.
    if (arg == "--vdi" && i + 1 < argc && std::string(argv[i + 1]) == "silent") {
      vdi.silent = true;
      ++i;
      continue;
    }
    unsigned value = 0;
    bool known = arg == "--channels" || arg == "--addresses" || arg == "--release" || arg == "--status" ||
                 arg == "--duties";
    // The test for a following argument comes before argv[i + 1] is read. The maxima match the
    // fields filled below, 16 bits for --status and 8 bits for --release, so the casts lose
    // nothing.
    if (!known || i + 1 >= argc || !ParseCount(argv[i + 1], arg == "--status" ? 0xFFFF : 255, &value)) {
      std::fprintf(stderr, "kvt-core-emu: bad argument %s\n%s", arg.c_str(), kUsage);
      return 87;
    }
    ++i;
    if (arg == "--channels") {
      if (value > 92) return std::fprintf(stderr, "kvt-core-emu: --channels takes 0 to 92\n"), 87;
      options.channel_limit = value;
    } else if (arg == "--addresses") {
      options.addresses.count = value;
    } else if (arg == "--duties") {
      duty_seconds = value;
    } else if (arg == "--release") {
      options.version.release = static_cast<std::uint8_t>(value);
    } else {
      options.welq_status = static_cast<std::uint16_t>(value);
    }
  }

  kvt::service::CloseWaiter signals;
  if (Code rc = signals.Start(); rc != 0) {
    Log("cannot take the stop signals: " + kvt::err::Describe(rc));
    return 1;
  }

  // Declared ahead of the control server, the link and the duties thread, which all refer to it:
  // locals are destroyed in reverse order, so the core outlives them on the early returns too.
  kvt::sim::CoreEmulator core(options);
  kvt::sim::InstallVdiPeer(core, vdi);
  kvt::sim::InstallMediaEcho(core);
  kvt::service::ControlServer control;
  for (const std::string& command : core.AllCommandNames()) {
    // The command name is captured by copy because the loop variable is gone when a client calls.
    // The handler joins name and arguments into one line again, since Command takes a whole line.
    control.AddCommand(command, [&core, command](kvt::service::ControlSession& session, std::string_view args) {
      std::string line = command;
      if (!args.empty()) line += " " + std::string(args);
      kvt::sim::CommandAnswer answer = core.Command(line);
      for (const std::string& out : answer.lines) session.Send(out);
      if (!answer.text.empty()) session.Send(answer.text);
      return answer.code;
    });
  }
  kvt::service::ControlServer::Options control_options;
  control_options.log = Log;
  if (Code rc = control.Start(kvt::sim::kCoreProgram, control_options); rc != 0) {
    Log("cannot open the control socket: " + kvt::err::Describe(rc));
    // An exit status keeps just the low eight bits, so a large error becomes 255; 256 would
    // otherwise arrive as 0 and look like success.
    return static_cast<int>(rc < 256 ? rc : 255);
  }
  kvt::sim::LinkServer link(core, Log);
  if (Code rc = link.Start("switchlink"); rc != 0) {
    Log("cannot serve the switch link: " + kvt::err::Describe(rc));
    return static_cast<int>(rc < 256 ? rc : 255);
  }
  // Printed once both the control socket and the link have started, so a caller can wait for this
  // line before connecting. The flush matters because stdout is block buffered when it goes to a
  // pipe or file.
  std::printf("kvt-core-emu ready on %s\n", (kvt::path::PipeDir() / "switchlink").c_str());
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  std::thread duties;
  if (duty_seconds > 0) {
    duties = std::thread([&] {
      auto next = std::chrono::steady_clock::now() + std::chrono::seconds(duty_seconds);
      while (!stopping) {
        // Short sleeps let the thread notice a stop within about a tenth of a second, however long
        // the period is.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::chrono::steady_clock::now() < next) continue;
        core.Tick();
        // Advancing from the planned time and not from now keeps a late tick from shifting the
        // later ones: with 5 seconds they stay due at 5, 10 and 15.
        next += std::chrono::seconds(duty_seconds);
      }
    });
  }

  signals.Wait();
  // Has to be set before the join, which would otherwise wait forever. The duties end first so
  // that no Tick runs while the link is being stopped.
  stopping = true;
  if (duties.joinable()) duties.join();
  link.Stop();
  control.Stop();
  signals.Stop();
  std::printf("kvt-core-emu stopped\n");
  return 0;
}
