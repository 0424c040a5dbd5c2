// Debug command lines through the tree and every setproxy handler, over 92
// rows in states the input chooses. Whatever a line asks, nothing is read
// or written past a row, and nothing sent to a set is longer than 199 bytes
// (the transport's datagrams to a sink are measured).
//
// Input: 92 bytes of row states (each byte modulo 16), then command lines
// separated by line feeds, each run with "setproxy " before it unless it
// starts with "!".

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "termproxy/diag/debug_commands.h"
#include "termproxy/pelivox/setproxy_commands.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/transport/rudp.h"
#include "termproxy/transport/rudp_engine.h"

namespace vorx = kvt::vorx;

namespace {

constexpr std::size_t kLargestSend = 199;

// VORX's transport on loopback and a socket that takes what it sends.
struct Sink {
  int fd = -1;
  sockaddr_in address{};
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      std::abort();
    if (vorx::RUDPinit(60000, 3, 0) != 1 ||
        vorx::RudpOpenSockets({htonl(INADDR_LOOPBACK)}, 0, 92, 200, 200, 70, 10, 1) != 0)
      std::abort();
    vorx::RegisterSetProxyCommandHandlers(vorx::SetProxyHandlers());
    vorx::RegisterSetProxyCommands();
  }
  // Every datagram that has arrived: none may carry more than a datagram's
  // messages hold.
  void Drain() const {
    std::uint8_t datagram[2048];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 1) == 1) {
      const ssize_t n = ::recv(fd, datagram, sizeof datagram, MSG_TRUNC);
      if (n >= static_cast<ssize_t>(vorx::rudp::kHeaderSize) &&
          static_cast<std::size_t>(n) - vorx::rudp::kHeaderSize > kLargestSend)
        std::abort();
    }
  }
};

void LayOutRows(const std::uint8_t* states, const Sink& sink) {
  vorx::InitSetTable();
  vorx::SetTableGuard guard(vorx::SetTableLock);
  for (int i = 0; i < vorx::kMaxSets; ++i) {
    vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(i)];
    row.socket_address = sink.address;
    row.set_type_sent_to_ksu = i % 2;
    row.hexdn = 2200 + i;
    vorx::SetRowState(row, static_cast<std::int16_t>(states[i] % 16));
  }
  vorx::HighestSetIndex = static_cast<std::int16_t>(vorx::kMaxSets - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Sink sink;
  if (size < static_cast<std::size_t>(vorx::kMaxSets)) return 0;
  LayOutRows(data, sink);
  const std::string text(reinterpret_cast<const char*>(data) + vorx::kMaxSets, size - vorx::kMaxSets);
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    line = !line.empty() && line[0] == '!' ? line.substr(1) : "setproxy " + line;
    std::string output;
    const kvt::err::Code rc = vorx::ExecuteDebugCommand(line, &output);
    if (rc != 0 && rc != 87 && rc != 50) std::abort();
    for (const vorx::SetDataBlock& row : vorx::SetTable) {
      if (row.BufCount > kLargestSend) std::abort();
    }
    at = end + 1;
  }
  sink.Drain();
  return 0;
}
