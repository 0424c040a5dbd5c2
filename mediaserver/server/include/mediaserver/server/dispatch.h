#pragma once
// The request dispatcher: the fixed request table, the internal notices of a
// pipe instance, the identification of a client and what is released when a
// client goes. Also the internal client, through which parts of ZebManager use
// the request table themselves.
//
// A handler takes the client's record, with the request in its buffer, sends
// its own response (ReqSendResponse) and returns its result. It runs on the
// client's instance thread (or the internal client's caller) with the row's
// API mutexes held.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "mediaserver/server/client.h"
#include "platform/errors.h"

namespace kvt::zbm {

using RequestHandler = int (*)(ClientRecord* client);

struct RequestTableEntry {
  std::uint16_t code;
  std::uint16_t mutex_a;  // 7: none
  std::uint16_t mutex_b;
  std::uint16_t reserved;
  RequestHandler handler;  // the server's own; the others come from RequestHandlerSet
};

// The 39 rows, searched in order.
extern const std::array<RequestTableEntry, 39> kRequestTable;
// The row of a code, or null.
const RequestTableEntry* RequestTableFind(std::uint16_t code);
// The handler that serves a row now: its own, or the one set for its code.
// Null while neither is there: the request is answered 50.
RequestHandler RequestHandlerOf(const RequestTableEntry& row);

// What a handler leaves to run after the dispatcher has released the row's
// API mutexes, still on the same thread and before the client's next request
// (a send whose order the mutex fixed, waiting for its answer without it).
// `finish` answers the client and gives the request's result. Called by a
// handler that the dispatcher runs, it gives 0 and `finish` runs later;
// called anywhere else, `finish` runs at once and this gives its result.
int DispatchAfterRelease(std::function<int()> finish);

// ---- What the libraries above the server bring -------------------------------------

// The rows of a library above the server get their handler here, from that
// library's HandlersRegister, which app/ calls at start-up before any client
// is served. 87 for a code without a row or a null handler, 183 for a row
// that has a handler of its own.
int RequestHandlerSet(std::uint16_t code, RequestHandler handler);
// Forgets every handler set (tests).
void RequestHandlersReset();

// What a library above the server does when a client comes, names itself and
// goes; every member may be null. Sets run in the order they were added,
// which is app/'s start-up order: `release` while the client's resources are
// released, under API mutexes 3 and 1 (signalling channels before media
// channels); `gone` once the client has left every client set.
struct ClientHooks {
  int (*connected)(ClientRecord* client) = nullptr;
  int (*identified)(ClientRecord* client) = nullptr;
  int (*release)(ClientRecord* client) = nullptr;
  int (*gone)(ClientRecord* client) = nullptr;
  bool operator==(const ClientHooks&) const = default;
};
inline constexpr std::size_t kClientHookSets = 8;
// Adds a set once: the same set again changes nothing. 8 when eight are in.
int ClientHooksAdd(const ClientHooks& hooks);
// Forgets every set (tests).
void ClientHooksReset();

// Runs the message in the client's buffer. 87 for a null record. A request
// (kind 0) takes the row's mutexes (each waited for up to 30 s), runs the
// handler and gives its result; a code not in the table ("Unrecognized
// request %04X"), a row without a handler or a mutex that was not got is
// answered with 50 or 1460 and no payload. A notice (kind 2) runs the
// internal notice of its code; any other code or kind gives 50.
int ReqDispatch(ClientRecord* client);

// Request 0x00: sets the display name, kind and machine name; no response.
int ReqClientIdentify(ClientRecord* client);
// Notice 0x2000.
int OnClientConnected(ClientRecord* client);
// Notice 0x2001 and request 0x05: releases everything the client holds, tells
// the client monitors and clears the connected flag; no response.
int OnClientDisconnected(ClientRecord* client);

// ---- The internal client (record 31) ------------------------------------------------

// Sets record 31 up: connected, the kind, the display name and the receiver
// of its responses and notices. Its previous state is dropped.
void InternalClientSetUp(std::uint16_t kind, std::string_view display_name, InternalCallback callback);
// Clears record 31 (what it held must have been released: dispatch 0x05 or
// 0x2001 first).
void InternalClientClear();
// Writes a request into record 31's buffer and dispatches it on the calling
// thread; the dispatcher's result. 87 when the payload passes 524 bytes. A
// call from inside another keeps the outer request's buffer as it was.
int InternalRequest(std::uint16_t code, std::uint32_t request_id, zbmwire::Bytes payload = {});
// Dispatches an internal notice (0x2000 or 0x2001) for record 31.
int InternalNotice(std::uint16_t code);

}  // namespace kvt::zbm
