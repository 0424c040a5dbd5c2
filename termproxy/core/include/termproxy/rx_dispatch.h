#pragma once
// Everything the sets send reaches VORX here. The receive thread takes
// datagrams from the transport and puts them on the receive queue (or, for
// a remote set, on the LYM pipe); the PELIVOX dispatcher thread takes them
// from the queue, recognises a new set's first datagram, its hello with the
// hardware id, a returning set and address conflicts, answers port-mapping
// discovery, rejects corrupt or foreign datagrams, and splits every good
// datagram into PELIVOX messages for the set-message handler.
//
// A set's datagram is {prefix of 4 bytes, messages}: prefix byte 0 is 0xFF
// while the set has no index, else 0 with the index in bytes 2-3. A message
// is {manager, length of the whole message, command, parameters}.
//
// A datagram acts on a set only when it comes from the set's own address
// and port; from another port of that address only a first message of
// manager 0x96, command 0x12 is taken, and nothing after it.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "platform/errors.h"
#include "termproxy/set_table.h"

namespace kvt::vorx {

inline constexpr std::size_t kMaxDatagramPayload = 200;  // MAX_PACKET_SIZE
inline constexpr std::size_t kRxQueueSize = 4096;
inline constexpr std::size_t kRxRecordHeader = 24;  // sender, type, channel, socket index, length
inline constexpr std::size_t kDatagramPrefix = 4;
// Each set's voice ports as the server knows them: RTP 51000 + 2 x index,
// RTCP one above.
inline constexpr int kFirstVoicePort = 51000;

// DequeueRxPacket's results besides a length.
inline constexpr int kDequeueQuit = 0;
inline constexpr int kDequeueFailed = -1;
inline constexpr int kDequeueResynced = -2;

// The receive queue and its receive thread for the socket: 0; 13 when it is
// started already or the socket is 0xFFFF; else what failed.
err::Code StartRxDispatch(std::uint16_t socket);
// 13 when it was never started, else 0.
err::Code StopRxDispatch();
// The PELIVOX dispatcher thread, at normal priority; 0 or the error.
err::Code StartPelivoxDispatcher();
// Ends the dispatcher thread: it finishes the datagram in hand and goes,
// without a fatal line and without the set-table lock.
void EndPelivoxDispatcher();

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

// One datagram as the dispatcher takes it from the queue.
void DispatchRxDatagram(const sockaddr_in& sender, const std::uint8_t* payload, std::size_t length,
                        std::uint8_t type, std::uint8_t channel, std::uint16_t local_socket);
// 0 when the datagram is PELIVOX and goes on; 1 handled here; -1 straight UDP.
int HandleNonPelivoxPacket(const std::uint8_t* payload, std::size_t length, const sockaddr_in& sender,
                           std::uint8_t type);
// The hello of a set with its hardware id ({0x9A, length, 0x07, 10 bytes}).
// SetTableLock held.
void HandleSetReset(int set_index, const std::uint8_t* hello, const sockaddr_in& sender,
                    std::uint16_t local_socket);
// One receive trace line, while the window is shown.
void TraceRxMsg(int set_index, const std::uint8_t* message, std::size_t length);

// The messages of a datagram from offset 4 on, whole, in order: `each` gets
// every message that lies within the datagram; a length byte of 0 or a
// message that runs past the end ends the walk. Returns false when the
// messages ran past 200 bytes.
template <typename Each>
bool WalkPelivoxMessages(const std::uint8_t* payload, std::size_t length, Each&& each) {
  std::size_t offset = kDatagramPrefix;
  while (offset + 1 < length) {
    const std::size_t size = payload[offset + 1];
    if (size == 0) return true;
    if (offset + size > length) return offset + size <= kMaxDatagramPayload;
    each(payload + offset, size);
    offset += size;
  }
  return true;
}

// For tests: where the dispatcher hands each message (SetHandler unless
// replaced). Null restores it.
using SetMessageHandler = void (*)(int set_index, const std::uint8_t* message);
void SetSetHandlerForTest(SetMessageHandler handler);

// Bytes towards a set, through the transport on the set's NIC-table row or,
// for a remote set, through the LYM pipe. 87 for no data or an index of 92
// or more; a remote set's `remote_comm_status`; else RUDPsend's result.
int SendPacketToSet(int set_index, const std::uint8_t* bytes, std::uint16_t length, std::uint8_t channel,
                    std::uint16_t nic);

}  // namespace kvt::vorx
