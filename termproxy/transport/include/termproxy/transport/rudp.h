#pragma once
// VORX's reliable-UDP transport to the IP sets: one UDP socket per local
// IPv4 address (at most 5, socket i on NIC-table row i), all on the one
// configured port, with the protocol core of rudp_engine.h behind them and
// one socket thread that reads, answers, sends and retransmits. The socket
// thread, RUDPsend and RUDPrecv take the set-table lock around the tables.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/net.h"
#include "platform/sync.h"
#include "termproxy/transport/rudp_engine.h"

namespace kvt::vorx {

// The transport socket number while none is open.
inline constexpr std::uint16_t kNoRudpSocket = 0xFFFF;
// Set at shutdown: the receive operation then returns -1, which ends the
// receive thread. Made by start-up, or by the receive queue's start.
extern sync::Event ReceiveWakeEvent;

// Set by the deadlock watchdog every 100 ms: RUDPlogOnce writes one line
// and clears it. Set at start, so that a first line gets out without it.
extern std::atomic<std::int32_t> RudpLogOnceFlag;
// The deadlock watchdog's counters of ticks since the transport last sent
// and last read; the transport resets them.
extern std::atomic<std::int32_t> SocketWriteCounter;
extern std::atomic<std::int32_t> SocketReadCounter;

// 1 started; 5 already started; 10 out of memory; 11 a timer or event
// could not be made. The third value is not used.
int RUDPinit(std::uint32_t retransmit_ms, std::uint16_t retry_limit, std::uint32_t unused);
// Sockets for every address of this host's name (resolver order, at most
// 5) and the socket thread: the socket number 0, or 0xFFFF with the last
// error 4 (not started) or 17 (called twice).
std::uint16_t RUDPsocket(std::uint16_t port, std::uint16_t max_peers, std::uint16_t largest_payload,
                         std::uint16_t largest_datagram, std::uint16_t window_slots,
                         std::uint16_t receive_records_per_peer, std::int32_t no_peer_on_send);
// The same for the given addresses (network order); RUDPsocket resolves
// them. Port 0 gives each socket a port of the system's choosing.
std::uint16_t RudpOpenSockets(const std::vector<net::Ipv4>& addresses, std::uint16_t port,
                              std::uint16_t max_peers, std::uint16_t largest_payload,
                              std::uint16_t largest_datagram, std::uint16_t window_slots,
                              std::uint16_t receive_records_per_peer, std::int32_t no_peer_on_send);
// Queues a frame for the socket thread (channel 254: sends at once). See
// rudp_engine.h for the results; 3 for a local socket index that is not a
// created socket in use.
int RUDPsend(std::uint16_t socket, sockaddr_in destination, const std::uint8_t* data, std::uint16_t length,
             std::uint8_t channel, std::uint16_t local_socket);
// Waits for a stored datagram of any socket and hands out its payload: the
// payload length; 0 on error (RUDPgetRecvError tells which); -1 when the
// receive wake event was set.
int RUDPrecv(std::uint16_t socket, sockaddr_in* sender, std::uint8_t* buffer, std::uint32_t size,
             std::uint8_t* type, std::uint8_t* channel, std::uint16_t* local_socket);
// Frees the socket's tables; its system socket stays until RUDPshutdown.
void RUDPclose(std::uint16_t socket);
// Ends the socket thread and closes everything.
void RUDPshutdown();
std::int32_t RUDPgetLastError();
std::int32_t RUDPgetRecvError();
// An information line, unless one went out in the last 100 ms.
void RUDPlogOnce(const char* text, std::int32_t unused);
// True while the socket thread is away from its wait or waits with frames
// unacknowledged: only then can the transport be blocked. An idle link, or
// no socket thread at all, is not busy. Takes no lock.
bool RudpLinkBusy();
// Sets the socket thread's wake event (shutdown), when the thread exists.
void WakeRudpThread();

// The bound address of socket k, when it is in use (tests and tools).
bool RudpLocalAddress(int k, sockaddr_in* out);
// The peers socket k's table holds (tests and tools); 0 when not in use.
int RudpPeerCount(int k);
// Datagrams refused since RUDPinit because a receive ring was full (tests
// and benchmarks).
std::uint64_t RudpRefusedForRoom();

}  // namespace kvt::vorx
