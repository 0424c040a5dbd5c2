#pragma once
// The receive queue between the transport and the PELIVOX dispatcher: the
// receive thread takes every datagram the transport hands out and queues it
// whole, with its sender, type, channel and local socket; the dispatcher
// takes them in order. A datagram that belongs elsewhere (a remote set's,
// for its gateway) is taken by the diversion that app registers instead.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "platform/errors.h"

namespace kvt::vorx {

inline constexpr std::size_t kMaxDatagramPayload = 200;  // MAX_PACKET_SIZE
inline constexpr std::size_t kRxQueueSize = 4096;
inline constexpr std::size_t kRxRecordHeader = 24;  // sender, type, channel, socket index, length

// DequeueRxPacket's results besides a length.
inline constexpr int kDequeueQuit = 0;
inline constexpr int kDequeueFailed = -1;
inline constexpr int kDequeueResynced = -2;

// Offered each datagram before it is queued: true when it was taken
// elsewhere and must not be queued. Null (the default) takes none.
using DatagramDiversion = bool (*)(const std::uint8_t* payload, std::size_t length, std::uint8_t channel);
void RegisterDatagramDiversion(DatagramDiversion diversion);

// The receive queue and its receive thread for the socket: 0; 13 when it is
// started already or the socket is 0xFFFF; else what failed.
err::Code StartRxDispatch(std::uint16_t socket);
// 13 when it was never started, else 0.
err::Code StopRxDispatch();

// 87 for no sender or payload or a payload above 200 bytes; else 0, or the
// circular buffer's error. A full queue holds the receive thread until the
// dispatcher makes room, so that nothing the transport acknowledged is lost.
err::Code EnqueueRxPacket(const sockaddr_in* sender, const std::uint8_t* payload, std::uint32_t length,
                          std::uint8_t type, std::uint8_t channel, std::uint16_t local_socket);
// The payload length; 0 when the quit event ended the wait; -1 on a null
// argument, a failed wait or a record longer than the buffer; -2 after a
// read failure (the queue was made again).
int DequeueRxPacket(sockaddr_in* sender, std::uint8_t* buffer, std::uint32_t size, std::uint8_t* type,
                    std::uint8_t* channel, std::uint16_t* local_socket);
// Sets the quit event: a reader waiting in DequeueRxPacket (or the next one)
// returns 0.
void QuitRxReader();

}  // namespace kvt::vorx
