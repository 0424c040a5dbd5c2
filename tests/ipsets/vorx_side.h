#pragma once
// VORX's transport, receive queue and dispatcher started for a test in a
// private root, on loopback addresses of the test's own, with the messages
// that reach the set handler recorded; and emulated sets pointed at it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/ipset.h"
#include "termproxy/app/vorx.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/trace.h"
#include "termproxy/pelivox/dispatch.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/transport/rudp.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::ipsets {

using sim::Bytes;
using namespace std::chrono_literals;

// 127.a.b.n: a and b from the process id, so that tests running side by
// side never share an address (and with it the sets' voice ports).
inline net::Ipv4 Loopback(int n) {
  const unsigned pid = static_cast<unsigned>(::getpid());
  const std::uint32_t host =
      127u << 24 | (10 + pid % 200) << 16 | (pid / 200 % 250) << 8 | static_cast<unsigned>(n);
  return htonl(host);
}

inline Bytes B(const std::string& hex) {
  Bytes b;
  EXPECT_TRUE(sim::ParseHex(hex, &b)) << hex;
  return b;
}

// What the dispatcher handed the set handler.
struct HandledMessage {
  int set_index;
  Bytes message;
};

class Handled {
 public:
  static Handled& Get() {
    static Handled h;
    return h;
  }
  static void Record(int set_index, const std::uint8_t* message) {
    Handled& h = Get();
    std::lock_guard lock(h.mutex_);
    h.messages_.push_back({set_index, Bytes(message, message + message[1])});
  }
  std::vector<HandledMessage> Take() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<HandledMessage> messages_;
};

class VorxSide {
 public:
  // port 0: each socket on a port of the system's choosing.
  void Start(const std::vector<net::Ipv4>& addresses, std::uint16_t port = 0, bool resolve = false) {
    ResetTraceForTestOnce();
    vorx::ResetConfigurationForTest();
    vorx::ResetTemplatesForTest();
    vorx::InitSetTable();
    Handled::Get().Clear();
    vorx::RegisterVorxHandlers();
    vorx::RegisterSetMessageHandler(&Handled::Record);
    ASSERT_EQ(vorx::RegisterLog(), 0u);
    ASSERT_EQ(vorx::RUDPinit(500, 9, 0), 1);
    const std::uint16_t socket = resolve ? vorx::RUDPsocket(port, 92, 200, 200, 70, 10, 1)
                                         : vorx::RudpOpenSockets(addresses, port, 92, 200, 200, 70, 10, 1);
    ASSERT_EQ(socket, 0);
    ASSERT_TRUE(vorx::RudpLocalAddress(0, &server_));
    {
      vorx::SetTableGuard guard(vorx::SetTableLock);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&server_.sin_addr.s_addr);
      std::snprintf(vorx::ServerAddressText, sizeof vorx::ServerAddressText, "%02x%02x%02x%02x", b[0], b[1],
                    b[2], b[3]);
    }
    ASSERT_EQ(vorx::StartRxDispatch(socket), 0u);
    ASSERT_EQ(vorx::StartPelivoxDispatcher(), 0u);
    started_ = true;
  }

  ~VorxSide() { Stop(); }
  void Stop() {
    if (!started_) return;
    started_ = false;
    vorx::ReceiveWakeEvent.Set();
    vorx::WakeRudpThread();
    vorx::EndPelivoxDispatcher();
    vorx::RUDPclose(0);
    vorx::RUDPshutdown();
    vorx::StopRxDispatch();
    vorx::RegisterSetMessageHandler(nullptr);
    vorx::UnregisterLog();
  }

  // Socket k's address.
  sockaddr_in Server(int k = 0) const {
    sockaddr_in a{};
    vorx::RudpLocalAddress(k, &a);
    return a;
  }

  sim::IpSetOptions SetOptions(const std::string& name, net::Ipv4 address, int socket = 0) const {
    sim::IpSetOptions o;
    o.name = name;
    o.address = net::FormatIpv4(address);
    const sockaddr_in server = Server(socket);
    o.server_address = net::FormatIpv4(server.sin_addr.s_addr);
    o.server_port = ntohs(server.sin_port);
    o.play = false;
    o.restart_on_reset = false;
    o.retransmit_ms = 400;
    return o;
  }

  // The private root (KVT_ROOT) of the test.
  const std::filesystem::path& root() const { return root_.path(); }
  std::string Log() const { return testsupport::ReadFile(root_.log_folder() / "VORX.log"); }
  int Logged(const std::string& part) const {
    const std::string log = Log();
    int n = 0;
    for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }
  bool WaitLogged(const std::string& part, std::chrono::milliseconds timeout) const {
    return testsupport::WaitUntil([&] { return Logged(part) > 0; }, timeout);
  }

  // Puts a row on line for the set as its registration would.
  static void PutOnLine(int index, const sim::IpSet& set, std::int16_t state = vorx::set_state::kOnLine) {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(index)];
    row.socket_address = set.address();
    vorx::SetRowState(row, state);
    row.nic = 0;
    row.dn = 0x2200 + index;
    if (vorx::HighestSetIndex < index) vorx::HighestSetIndex = static_cast<std::int16_t>(index);
  }
  static std::int16_t StateOf(int index) {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    return vorx::SetTable[static_cast<std::size_t>(index)].state;
  }

 private:
  static void ResetTraceForTestOnce() { vorx::ResetTraceForTest(); }

  testsupport::TempRoot root_;
  sockaddr_in server_{};
  bool started_ = false;
};

// Waits until the set received at least `count` datagrams on its transport
// socket; all of them from `from` on.
inline std::vector<sim::ReceivedDatagram> WaitReceived(sim::IpSetFarm& farm, sim::IpSet& set,
                                                       std::size_t count,
                                                       std::chrono::milliseconds timeout = 3s,
                                                       std::size_t from = 0) {
  farm.WaitUntil([&] { return set.Received(from).size() >= count; }, timeout);
  return set.Received(from);
}

inline std::uint32_t SequenceOf(const Bytes& frame) {
  return static_cast<std::uint32_t>(frame[0]) << 24 | static_cast<std::uint32_t>(frame[1]) << 16 |
         static_cast<std::uint32_t>(frame[2]) << 8 | frame[3];
}

inline Bytes Frame(std::uint32_t sequence, std::uint8_t type, std::uint8_t channel,
                   const Bytes& payload = {}) {
  Bytes b;
  b.reserve(6 + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(sequence >> shift));
  b.push_back(type);
  b.push_back(channel);
  for (std::uint8_t byte : payload) b.push_back(byte);
  return b;
}

}  // namespace kvt::ipsets
