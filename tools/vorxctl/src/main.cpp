// vorxctl: the administrator's way into a running VORX, over its control
// socket: follow the trace, run the menu's commands and the debug commands.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/service.h"

namespace {

namespace service = kvt::service;
using kvt::err::Code;

// A refusal by VORX and a lost connection both end in 1; 2 is kept for command lines that are
// rejected before a connection is tried.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr const char* kProgram = "VORX";
// Both waits are in milliseconds: 3 seconds to reach VORX, and up to 10 for the answer to a
// request.
constexpr int kConnectWaitMs = 3000;
constexpr int kAnswerWaitMs = 10000;

const char kUsage[] =
    "usage: vorxctl COMMAND ...\n"
    "  trace               prints the trace VORX holds, then every new line until VORX stops\n"
    "                      (or Ctrl-C)\n"
    "  trace dump          prints the trace VORX holds, as its window shows it, and ends\n"
    "  menu                lists the menu's items: id, name, state and text\n"
    "  menu ITEM           runs a menu command, ITEM its id or name (rx-stimulus, clear, ...)\n"
    "  cli WORDS...        runs a debug command, as typed in the window's command line:\n"
    "                        setproxy show set all | N      the sets in use, or set N's record\n"
    "                        setproxy show dn NUMBER        the record of the set with that DN\n"
    "                        setproxy send set N HEX        a PELIVOX message (\"1E0302\") to set N\n"
    "                        setproxy reset set N           the reset message to set N\n"
    "                        setproxy set watchdog N 0|1    overwrites set N's watchdog flag\n"
    "                        setproxy set state N STATE     overwrites set N's state\n"
    "                      its answer is printed; an answer other than 0 is the exit status 1\n"
    "  show                asks VORX to bring its window to the front\n"
    "  baxti WORDS...      plays the far side of the media paths, sets named by their stnx:\n"
    "                        baxti connect A B          a call between sets A and B\n"
    "                        baxti gateway A [CODEC...]  a call from A to a gateway at the\n"
    "                                                    published address (codecs 0 1 unless given)\n"
    "                        baxti release A [REASON]   releases A's call (reason 4 unless given)\n"
    "                        baxti suspend A | resume A  suspends or resumes A's outbound stream\n"
    "                        baxti caps A CODEC...      new far-end capabilities on A's path\n"
    "                        baxti endpoints            BAXTI's endpoints and the media proxies\n"
    "                        baxti halts hold|release|show  holds the halt acknowledgements to the\n"
    "                                                    set proxies until released (for tests)\n"
    "                        baxti registrations hold|release  leaves BAXTI's endpoint\n"
    "                                                    registrations unanswered until released\n"
    "The message traces that the menu selects (rx-stimulus ...) are written while VORX's\n"
    "window is shown; a service's window is hidden until \"menu exit\" shows it (and hides\n"
    "it again). VORX is reached through $KVT_ROOT/pipe/VORX.ctl; root, VORX's own account\n"
    "and the kvtadmin group may use it.\n";

// Prints the problem above the full usage text and hands back the status, so main can return it
// directly.
int Usage(const std::string& problem) {
  std::cerr << "vorxctl: " << problem << "\n" << kUsage;
  return kExitUsage;
}

// Adds the description of rc after what, on standard error, so a script that captures standard
// output does not mistake it for an answer.
int Failed(const std::string& what, Code rc) {
  std::cerr << "vorxctl: " << what << ": " << kvt::err::Describe(rc) << "\n";
  return kExitFailed;
}

// Returns an exit status and not a Code. The error has been printed by then, so callers pass a
// non-zero result on without a message of their own.
int Connect(service::ControlClient* client) {
  if (Code rc = client->Connect(kProgram, kConnectWaitMs); rc != 0) return Failed("cannot reach VORX", rc);
  return 0;
}

// One request; its lines on standard output, its code as the exit status.
int Request(const std::string& request) {
  service::ControlClient client;
  if (int rc = Connect(&client)) return rc;
  service::ControlClient::Answer answer;
  // This code tells only whether an answer arrived. Whether VORX accepted the request is in
  // answer.code, which is looked at separately below.
  if (Code rc = client.Request(request, kAnswerWaitMs, &answer); rc != 0) return Failed("no answer from VORX", rc);
  // Printed before the code is examined, so lines that come with a refusal are shown as well.
  for (const std::string& line : answer.lines) std::cout << line << "\n";
  std::cout.flush();
  if (answer.code != 0) {
    // Quotes the request as it was sent: a refused menu item reads VORX refused "menu foo",
    // followed by the text of the answer in brackets if there is one.
    std::string what = "VORX refused \"" + request + "\"";
    if (!answer.text.empty()) what += " (" + answer.text + ")";
    return Failed(what, answer.code);
  }
  return 0;
}

// "cli a b", "baxti a b": the command and its words as one request.
std::string Joined(const std::string& command, const std::vector<std::string>& words) {
  // The words are joined by single spaces without quoting, so setproxy show set 3 becomes cli
  // setproxy show set 3. A word that contains a space looks like two words afterwards.
  std::string request = command;
  for (const std::string& word : words) request += " " + word;
  return request;
}

// Works in two phases over one connection: the answer to the request brings the lines held so far,
// then new lines are read as they come. The client must therefore stay alive for the whole loop,
// which is why Request is not used here.
int Trace() {
  service::ControlClient client;
  if (int rc = Connect(&client)) return rc;
  service::ControlClient::Answer answer;
  if (Code rc = client.Request("trace", kAnswerWaitMs, &answer); rc != 0) return Failed("no answer from VORX", rc);
  if (answer.code != 0) return Failed("VORX refused to show its trace", answer.code);
  for (const std::string& line : answer.lines) std::cout << line << "\n";
  std::cout.flush();
  for (;;) {
    std::string line;
    // A quiet trace is no error, so this read gets no time limit, unlike the request above.
    Code rc = client.ReadLine(&line, -1);
    // The far side closing the connection is the expected end of a trace and gives exit status 0;
    // other codes count as failures.
    if (rc == kvt::err::kBrokenPipe) return 0;  // VORX stopped
    if (rc != 0) return Failed("the trace broke off", rc);
    std::cout << line << "\n";
    // Flushed line by line, since output to a pipe or file is otherwise held back in blocks and a
    // reader following the trace would see it late.
    std::cout.flush();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command");
  const std::string command = args[0];
  // The command has been found to exist by this point, so begin() + 1 is valid; with no further
  // arguments rest is empty.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "trace") {
    // The dump is an ordinary request that ends with its answer, while a bare trace goes on to
    // follow. Anything else, including words after dump, gets the usage message.
    if (rest.size() == 1 && rest[0] == "dump") return Request("trace dump");
    if (!rest.empty()) return Usage("trace takes no arguments but dump");
    return Trace();
  }
  if (command == "menu") {
    // Only the number of items is checked here. An item that VORX does not accept is reported as
    // its refusal, with exit status 1 and not 2.
    if (rest.size() > 1) return Usage("menu takes one item");
    return Request(rest.empty() ? "menu" : "menu " + rest[0]);
  }
  if (command == "cli") {
    if (rest.empty()) return Usage("cli needs a command line");
    // The command word stays in front of the request, so VORX can tell a cli line from a baxti
    // one. The words after it are passed on unchecked.
    return Request(Joined(command, rest));
  }
  if (command == "baxti") {
    if (rest.empty()) return Usage("baxti needs a command");
    return Request(Joined(command, rest));
  }
  if (command == "show") {
    if (!rest.empty()) return Usage("show takes no arguments");
    return Request("show");
  }
  return Usage("unknown command " + command);
}
