#pragma once
// ZebApi, the client library of ZebManager's pipe, and the service helpers
// that the server programs take from it.
//
// Connect once with an event callback; every other operation that talks to
// ZebManager writes one request (outside/zbm_wire.h) and returns at once: 0
// when the request was written, else an error. Answers come later as events.
// Every response and notice that ZebManager sends reaches the callback as one
// ZbmEvent, on the library's own event thread, one at a time and in the
// order they arrived. When the pipe breaks without the caller having asked
// for it, the callback gets one made-up notice 0x2001 and nothing more from
// that connection.
//
// Every call may be made from any thread, the callback's own included. The
// first argument that the request operations call "request id" is the id the
// request carries; the response repeats it.
//
// Results besides those of the pipe (platform/pipe.h) and of service reports:
//   50    Connect: the host is not this machine (ZebManager takes local
//         clients only; local is empty or null, "127.0.0.1", "localhost",
//         this host's name or one of its addresses)
//   87    a missing callback, text or record, a length over what one request
//         holds, a channel kind above 255
//   233   no connection (never connected, disconnected, or the pipe broke)
//   1063  ServiceQuery, ServiceHookUp: the program does not run as a service
//   1460  a request could not be written within 2 s
//   2     Connect: ZebManager is not running
//   231   Connect: every pipe instance stayed busy for 5 s

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "outside/zbm_wire.h"
#include "platform/errors.h"

static_assert(std::endian::native == std::endian::little, "ZbmEvent maps the little-endian message as it is");

// One response or notice, the pipe message as it came: `length` bytes from
// the start of the event are valid. A response (class 1) holds the request
// id at byte 6, the result at byte 10 and, only when the result is 0, its
// payload from byte 14; a notice (class 2) its payload from byte 6.
struct ZbmEvent {
  std::uint16_t event_class;  // 1 response, 2 notice
  std::uint16_t length;       // of the whole event
  std::uint16_t type;         // the response or notice code
  std::uint8_t body[kvt::zbmwire::kMaxMessage + 1 - kvt::zbmwire::kHeaderSize];
};
static_assert(offsetof(ZbmEvent, length) == 2 && offsetof(ZbmEvent, type) == 4 && offsetof(ZbmEvent, body) == 6);

inline constexpr std::uint16_t kZbmEventResponse = 1;
inline constexpr std::uint16_t kZbmEventNotice = 2;

// The event's bytes, for the decoders of outside/zbm_wire.h.
inline kvt::zbmwire::Bytes ZbmEventBytes(const ZbmEvent& event) {
  return {reinterpret_cast<const std::uint8_t*>(&event), event.length};
}

// The callback's result is not used by the library.
using ZbmEventCallback = int (*)(const ZbmEvent* event);

// ---- Connection (ordinals 22, 23) ---------------------------------------------

// Connects to ZebManager on this machine, identifies the program by its file
// name (request 0x00) and starts delivering events to `callback`. Called
// while connected, it makes a new connection and then closes the old one as
// Disconnect does, so no 0x2001 is made up for it; events of the new
// connection follow the last one of the old.
kvt::err::Code ZebApiConnect(const char* host, ZbmEventCallback callback);
// Says goodbye to ZebManager (request 0x05) and closes the connection. When
// it returns, no further event is delivered (unless the callback of an event
// already under way still runs after 2 s). The argument has no meaning.
kvt::err::Code ZebApiDisconnect(std::uint32_t unused);

// ---- Requests (ordinals 28 to 35) -------------------------------------------------

// 0x01; the answer 0x1001 holds the switch configuration.
kvt::err::Code ZebApiSwitchConfiguration(std::uint32_t request_id);
// 0x11 with the channel kind (0 the WELQ channel, 1 a stimulus channel).
kvt::err::Code ZebApiOpenSignalingChannel(std::uint32_t request_id, std::uint32_t channel_kind);
// 0x12: gives the port's channel back.
kvt::err::Code ZebApiReleasePort(std::uint32_t request_id, std::uint16_t port);
// 0x14: the eight {low, high} ranges of WELQ message types to receive.
kvt::err::Code ZebApiConfigureWelqChannel(std::uint32_t request_id, std::uint16_t welq_port,
                                          const std::uint8_t ranges[kvt::zbmwire::kWelqRangesSize]);
// 0x15: `length` bytes on the port, 1 to 520.
kvt::err::Code ZebApiSendData(std::uint32_t request_id, std::uint16_t port, const void* bytes,
                              std::uint16_t length);
// 0x16: the port's status text (at most 63 characters are kept; null is
// empty) and the set's 32-byte media-endpoint record.
kvt::err::Code ZebApiUpdateMediaEndpoint(std::uint32_t request_id, std::uint16_t port, const char* status_text,
                                         const void* record);

// ---- Service helpers (ordinals 5, 11 to 14) ----------------------------------------
// The run mode is the program's own command line as platform/service reads
// it (--service, --window, --tray, or systemd's environment).

// 0 when the program runs without a visible window (--service or --tray),
// else 1063. The window class name is the program's name from here on (its
// exit report file), as platform/service names it.
kvt::err::Code ZebApiServiceQuery(const char* window_class);
// 0 when the program runs as a service, after telling systemd that it is
// ready; 1063 otherwise. The arguments have no meaning here.
kvt::err::Code ZebApiServiceHookUp(std::uint32_t flags, const void* main_window);
// The service is stopping: tells systemd so. 0, or the notification's error.
kvt::err::Code ZebApiServiceStopReport();
// Reports the exit code in full (a line on standard error and the run
// folder's exit file of the program's name; the executable's file name until
// ZebApiServiceQuery named it). Returns the process exit status to use.
int ZebApiExitCode(kvt::err::Code exit_code);
// Without a window system: writes "<title> version <version>" as one line to
// the program's standard output. The window and instance are not used.
kvt::err::Code ZebApiAboutBox(const void* owner_window, const char* title, const char* version,
                              const void* instance, std::uint32_t flags);
