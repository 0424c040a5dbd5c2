#pragma once
// The pipe server: \\.\pipe\ZebManagerPipe with 31 instances, one thread per
// instance that connects a client and reads its requests, the write path that
// every response and notice takes, and the response builder.
//
// Any thread may write to any client; each client has one write in flight at
// a time. A client that stops reading is dropped after three write
// time-outs in a row.

#include <cstddef>
#include <cstdint>
#include <span>

#include "mediaserver/server/client.h"
#include "outside/zbm_wire.h"
#include "platform/errors.h"

namespace kvt::zbm {

// Creates instances 0 to 30 and starts their threads; fails only when instance
// 0 could not be made. Logs "Listen for clients - %d pipe instances".
int PipeServerStart();
// Closes every instance: each connected client is disconnected (its release
// runs on its own thread, which ends).
void PipeServerStop();
// The number of instances made by the last start.
std::size_t PipeInstanceCount();

// 87 for a null record.
int PipeInstanceCreate(ClientRecord* client);
// 87 for a null record, else 0.
int PipeInstanceClose(ClientRecord* client);

// Writes one whole message to a pipe client; the length field says how much
// (87 when it is 0 or more than the bytes given, or for a null record). 6
// without a pipe instance; 1609 when no client is connected. Waits at most
// 260 ms for the write lock and 250 ms for the previous write; a wait that
// runs out is a time-out (1460), and the third in a row drops the client.
// 0 otherwise, also when the write itself failed (that is logged).
int PipeWriteMessage(zbmwire::Bytes message, ClientRecord* client);
// The same for the connection `client` names: nothing goes to a record that
// has since served another connection (6 then).
int PipeWriteMessageTo(zbmwire::Bytes message, ClientRef client);

// The message to whoever the record stands for: the internal client's
// callback (13 when none is set) or the pipe.
int ClientSendMessage(ClientRecord* client, zbmwire::Bytes message);

// Builds and sends a response: code, request id, result and, only when the
// result is 0, the payload. 87 for a null record; 13 when a payload for result
// 0 passes 136 bytes (nothing is sent).
int ReqSendResponse(ClientRecord* client, std::uint32_t request_id, std::uint16_t response_code,
                    std::uint32_t result, zbmwire::Bytes payload = {});
// The same for a client of an earlier request: dropped (1609) when that
// connection has gone or the slot serves another since.
int ReqSendResponseTo(ClientRef client, std::uint32_t request_id, std::uint16_t response_code,
                      std::uint32_t result, zbmwire::Bytes payload = {});

// What a pipe instance does with `bytes` read from its client: dispatched
// when they are a whole message whose length field matches (and is not 0)
// while the client is connected, else dropped. The request buffer is cleared
// afterwards either way.
void PipeDispatchReceived(ClientRecord* client, std::span<const std::uint8_t> bytes);

// Drops the client of a pipe instance: clears its connected flag and wakes
// its thread, which then disconnects it.
void PipeClientDrop(ClientRecord* client);

}  // namespace kvt::zbm
