#pragma once
// Everything the sets send reaches VORX here. The receive thread
// (transport/rx_queue.h) queues the transport's datagrams, but offers a
// remote set's to the LYM pipe first; the PELIVOX dispatcher thread takes them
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
#include "termproxy/pelivox/pelivox_wire.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/transport/rx_queue.h"

namespace kvt::vorx {

inline constexpr std::size_t kDatagramPrefix = pelivoxwire::kPrefixSize;
// Each set's voice ports as the server knows them: RTP 51000 + 2 x index,
// RTCP one above.
inline constexpr int kFirstVoicePort = 51000;

// The PELIVOX dispatcher thread, at normal priority; 0 or the error.
err::Code StartPelivoxDispatcher();
// Ends the dispatcher thread: it finishes the datagram in hand and goes,
// without a fatal line and without the set-table lock.
void EndPelivoxDispatcher();

// The receive thread's diversion (registered by app): a datagram of a set
// that the remote gateway serves goes to the LYM pipe instead of the queue.
bool DivertRemoteSetDatagram(const std::uint8_t* payload, std::size_t length, std::uint8_t channel);

// One datagram as the dispatcher takes it from the queue.
void DispatchRxDatagram(const sockaddr_in& sender, const std::uint8_t* payload, std::size_t length,
                        std::uint8_t type, std::uint8_t channel, std::uint16_t local_socket);
// 0 when the datagram is PELIVOX and goes on; 1 handled here; -1 straight UDP.
int HandleNonPelivoxPacket(const std::uint8_t* payload, std::size_t length, const sockaddr_in& sender,
                           std::uint8_t type);
// The hello of a set with its hardware id. SetTableLock held.
void HandleSetReset(int set_index, const pelivoxwire::Hello& hello, const sockaddr_in& sender,
                    std::uint16_t local_socket);
// One receive trace line, while the window is shown.
void TraceRxMsg(int set_index, const std::uint8_t* message, std::size_t length);

// The messages of a datagram, as pelivoxwire::ForEachMessage walks them;
// `each` gets each message's start and size.
template <typename Each>
bool WalkPelivoxMessages(const std::uint8_t* payload, std::size_t length, Each&& each) {
  return pelivoxwire::ForEachMessage({payload, length},
                                     [&](pelivoxwire::Bytes message) { each(message.data(), message.size()); });
}

// Where the dispatcher hands each PELIVOX message of a set (its length byte
// bounds it), without the set-table lock held. The set handler registers
// here through app; until one is registered the messages go nowhere.
using SetMessageHandler = void (*)(int set_index, const std::uint8_t* message);
void RegisterSetMessageHandler(SetMessageHandler handler);

// Bytes towards a set, through the transport on the set's NIC-table row or,
// for a remote set, through the LYM pipe. 87 for no data or an index of 92
// or more; a remote set's `remote_comm_status`; else RUDPsend's result.
int SendPacketToSet(int set_index, const std::uint8_t* bytes, std::uint16_t length, std::uint8_t channel,
                    std::uint16_t nic);

}  // namespace kvt::vorx
