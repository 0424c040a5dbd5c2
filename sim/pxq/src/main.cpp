// kvt-pxq: a feature-code application on VORX's OAM pipe.
//   kvt-pxq [--feature N] [--audits answer|skip|exempt] [--hotdesk] [--for S]
// registers for feature N (99 with --hotdesk, which also plays the
// hot-desking application), prints every notification as a line, and reads
// commands from standard input, one a line:
//   line SET N TEXT | highlight SET N TEXT | transient SET N TONE TEXT
//   softkeys SET A|B|C|D | arrows SET U D R L | keys SET CHARS
//   end SET [TEXT] | session DN | hotdesk SET start|end DN_A DN_B
//   raw HEX (a type-99 body) | sleep SECONDS | quit
// It ends at "quit", at the end of its input with --for's time gone, or
// when VORX drops it.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/bytes.h"
#include "sim/pxq_app.h"

namespace {

using namespace kvt;
using sim::pxq::Bytes;

// Runs a feature-code application on two threads. The main thread turns lines of standard input
// into messages and sends them; the reader prints notifications and, with --hotdesk, passes them
// to the hot-desking application. Both use app, and the atomic done flag tells each that the other
// is finished. The connection is opened and the feature registered before the reader starts, and
// the reader is joined before the connection is closed.
constexpr char kUsage[] =
    "usage: kvt-pxq [--feature N] [--audits answer|skip|exempt] [--hotdesk] [--for SECONDS]\n"
    "  commands on standard input: line SET N TEXT | highlight SET N TEXT | transient SET N TONE TEXT |\n"
    "  softkeys SET A|B|C|D | arrows SET U D R L | keys SET CHARS | end SET [TEXT] | session DN |\n"
    "  hotdesk SET start|end DN_A DN_B | raw HEX | sleep SECONDS | quit\n";
constexpr int kInvalidParameter = 87;

int Usage(const char* what) {
  if (what != nullptr) std::fprintf(stderr, "kvt-pxq: %s\n", what);
  std::fputs(kUsage, stderr);
  return kInvalidParameter;
}

// The whole text must be a number: for "12x" strtol stops at the x and the text is refused. A
// value too big for long comes back as its limit, which lies outside the ranges used here. On
// false, out is unchanged.
bool Number(const std::string& text, long low, long high, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

// Only the one space that separates the words is removed, so further leading spaces stay part of
// the text.
std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

// One command line as a message; false for a line that is not one.
bool Command(const std::string& line, Bytes* out, bool* quit, int* sleep_s) {
  std::istringstream in(line);
  std::string word, set_text;
  in >> word;
  long set = 0, a = 0, b = 0, c = 0, d = 0;
  // Blank lines and # comments count as valid but leave out empty, so main sends nothing for them.
  if (word.empty() || word[0] == '#') return true;
  if (word == "quit") {
    *quit = true;
    return true;
  }
  if (word == "sleep") {
    in >> set_text;
    if (!Number(set_text, 0, 3600, &a)) return false;
    *sleep_s = static_cast<int>(a);
    return true;
  }
  if (word == "session") {
    in >> set_text;
    if (!Number(set_text, 0, 99999999, &a)) return false;
    *out = sim::pxq::SessionByDnRequest(static_cast<std::uint32_t>(a));
    return true;
  }
  if (word == "raw") {
    in >> set_text;
    Bytes body;
    // The hex is only the body; the length word and type 99 are put in front of it.
    if (!bytes::ParseHex(set_text, &body)) return false;
    *out = sim::oam::Message(99, body);
    return true;
  }
  in >> set_text;
  // All remaining commands begin with a set index. The ones without it have returned above.
  if (!Number(set_text, 0, 255, &set)) return false;
  const auto s = static_cast<std::uint8_t>(set);
  std::string x, y, z, w;
  if (word == "line" || word == "highlight") {
    in >> x;
    if (!Number(x, 0, 255, &a)) return false;
    *out = sim::pxq::LineRequest(s, static_cast<std::uint8_t>(a), word == "highlight", Rest(in));
  } else if (word == "transient") {
    in >> x >> y;
    if (!Number(x, 0, 255, &a) || !Number(y, 0, 255, &b)) return false;
    *out = sim::pxq::TransientRequest(s, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), Rest(in));
  } else if (word == "softkeys") {
    std::array<std::string, 4> labels;
    std::istringstream parts(Rest(in));
    // Missing labels stay empty and pieces after the fourth are ignored: "A|B" gives A, B and two
    // empty labels.
    for (std::string& label : labels) std::getline(parts, label, '|');
    *out = sim::pxq::SoftKeysRequest(s, labels);
  } else if (word == "arrows") {
    in >> x >> y >> z >> w;
    if (!Number(x, 0, 1, &a) || !Number(y, 0, 1, &b) || !Number(z, 0, 1, &c) || !Number(w, 0, 1, &d)) return false;
    *out = sim::pxq::ArrowsRequest(s, a != 0, b != 0, c != 0, d != 0);
  } else if (word == "keys") {
    in >> x;
    *out = sim::pxq::KeysRequest(s, x);
  } else if (word == "end") {
    const std::string text = Rest(in);
    *out = sim::pxq::EndRequest(s, 2, 0, text);
  } else if (word == "hotdesk") {
    in >> x >> y >> z;
    if ((x != "start" && x != "end") || !Number(y, 0, 99999999, &a) || !Number(z, 0, 99999999, &b)) return false;
    *out = sim::pxq::HotDeskRequest(s, x == "start", static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // -1 marks a feature not given, a value that --feature cannot produce because it accepts 1 to
  // 255.
  long feature = -1, seconds = 0;
  bool hotdesk = false;
  sim::pxq::Audits audits = sim::pxq::Audits::kAnswer;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that lacks its value matches none of the branches that need one and is reported as
    // unknown.
    const bool has_value = i + 1 < argc;
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--feature" && has_value) {
      if (!Number(argv[++i], 1, 255, &feature)) return Usage("--feature takes 1 to 255");
    } else if (arg == "--audits" && has_value) {
      const std::string mode = argv[++i];
      if (mode == "answer") {
        audits = sim::pxq::Audits::kAnswer;
      } else if (mode == "skip") {
        audits = sim::pxq::Audits::kSkip;
      } else if (mode == "exempt") {
        audits = sim::pxq::Audits::kExempt;
      } else {
        return Usage("--audits takes answer, skip or exempt");
      }
    } else if (arg == "--hotdesk") {
      hotdesk = true;
    } else if (arg == "--for" && has_value) {
      if (!Number(argv[++i], 0, 86400, &seconds)) return Usage("--for takes seconds");
    } else {
      std::fprintf(stderr, "kvt-pxq: unknown option %s\n", arg.c_str());
      return Usage(nullptr);
    }
  }
  // A feature given explicitly wins over the hot-desking default.
  if (hotdesk && feature < 0) feature = sim::pxq::kHotDeskFeature;
  if (feature < 0) return Usage("--feature or --hotdesk is needed");

  sim::pxq::Application app(audits);
  if (const err::Code rc = app.Open(); rc != 0) {
    std::fprintf(stderr, "kvt-pxq: cannot connect to the OAM pipe (%d)\n", static_cast<int>(rc));
    return 1;
  }
  if (const err::Code rc = app.Register(static_cast<std::uint8_t>(feature)); rc != 0) {
    std::fprintf(stderr, "kvt-pxq: registration failed (%d)\n", static_cast<int>(rc));
    return 1;
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    sim::pxq::HotDeskApplication desk(app);
    while (!done) {
      sim::pxq::Notification n;
      // The short timeout lets the loop look at done about five times a second; 1460 only says
      // that nothing came in that time.
      const err::Code rc = app.Next(&n, 200);
      if (rc == 1460) continue;
      // Other codes end the loop, and setting done stops the main thread as well.
      if (rc != 0) {
        std::printf("closed %d\n", static_cast<int>(rc));
        std::fflush(stdout);
        done = true;
        break;
      }
      std::printf("%s\n", sim::pxq::Describe(n).c_str());
      std::fflush(stdout);
      // This runs on the reader thread while the main thread may be sending; Application::Send
      // takes a lock so their messages do not interleave.
      if (hotdesk) desk.Step(n);
      if (n.code == sim::pxq::code::kDropped) done = true;
    }
  });
  int status = 0;
  // While getline waits, a done set by the reader goes unnoticed until another line or the end of
  // the input arrives.
  for (std::string line; !done && std::getline(std::cin, line);) {
    Bytes message;
    bool quit = false;
    int sleep_s = 0;
    if (!Command(line, &message, &quit, &sleep_s)) {
      std::fprintf(stderr, "kvt-pxq: not a command: %s\n", line.c_str());
      // A bad line does not stop the run, but the exit status stays 2 from then on.
      status = 2;
      continue;
    }
    if (quit) break;
    // Holds back only the input; notifications are still read and printed meanwhile.
    if (sleep_s > 0) std::this_thread::sleep_for(std::chrono::seconds(sleep_s));
    if (!message.empty() && app.Send(message) != 0) break;
  }
  // However the input loop ended, quit included, the time given with --for is counted from here
  // unless done is set.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The reader must see done and be joined before Close, since it uses the connection until it
  // returns. A std::thread destroyed while joinable would terminate the process.
  done = true;
  reader.join();
  app.Close();
  return status;
}
