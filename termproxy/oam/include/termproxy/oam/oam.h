#pragma once
// The OAM management pipe "HVO-PELIVOX": VOICECFG and the feature-code
// applications send one request per message and read the reply. Up to 20
// instances, one of them always listening; each connected instance has a
// thread of its own that serves its requests under the set-table lock and
// writes the reply after the lock is released.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/errors.h"

namespace kvt::vorx {

inline constexpr char kOamPipeName[] = "HVO-PELIVOX";
inline constexpr int kOamInstances = 20;
// The longest request read; a longer one is answered -1 and dropped.
inline constexpr std::size_t kOamMaxRequest = 392;
inline constexpr std::size_t kOamHead = 3;
inline constexpr std::size_t kOamReplyHead = 12;
inline constexpr std::size_t kOamSetRecord = 38;
inline constexpr int kOamMaxRecords = 10;
// A reply write that cannot finish within this drops the peer.
inline constexpr int kOamWriteWaitMs = 250;

namespace oam {
inline constexpr std::uint8_t kSetBanner = 1;
inline constexpr std::uint8_t kRegistrationMode = 2;
inline constexpr std::uint8_t kForceDownload = 3;
inline constexpr std::uint8_t kDeregister = 5;
inline constexpr std::uint8_t kSetList = 6;
inline constexpr std::uint8_t kCodec = 7;
inline constexpr std::uint8_t kAutoDn = 8;
inline constexpr std::uint8_t kJitter = 9;
inline constexpr std::uint8_t kKsvOn = 10;
inline constexpr std::uint8_t kKsvOff = 11;
// Hot desking, {byte 0 end / other start, u32 DN A, u32 DN B} as plain
// decimal numbers, answered by the request itself with the result at +3:
// 0 done, 2 no idle set for A, 3 A's set busy, 4 no idle set for B, 5 B's
// set busy (or, ending, the home set's media still connected), 6 A is no
// core client, 7 A has not as many digits as the DNs the core last assigned
// (the configured DN length), 8 A = B. A starts as the home DN and B as
// the visited set's; ending is keyed by the visited set's DN: A names the
// visited set, whose home set is cancelled (A must pass checks 6 to 8 too).
inline constexpr std::uint8_t kHotDesk = 12;
inline constexpr std::uint8_t kReloadFeatures = 13;
inline constexpr std::uint8_t kClearHotDeskPassword = 14;
inline constexpr std::uint8_t kPxq = 99;
inline constexpr std::uint8_t kStatusReply = 100;
inline constexpr std::uint8_t kSetListReply = 101;

inline constexpr std::int32_t kDone = 0;
inline constexpr std::int32_t kUnserved = -1;
inline constexpr std::int32_t kPasswordTooLong = -2;
inline constexpr std::int32_t kBadList = -3;
}  // namespace oam

// ---- What the pipe calls upward ---------------------------------------------------

// A row of the core client table as the set list reads it.
struct OamCoreClient {
  std::uint32_t dn = 0;  // packed BCD; 0 an unused row
  std::uint8_t set_class = 0;
};
// app fills these at start-up; a call left empty is not available: its
// request answers -1 (and the set list knows no core clients).
struct OamCalls {
  void (*set_ksv_mode)(bool on) = nullptr;
  // The DN registration of a set in the DN screens, and its new-set screen.
  void (*register_dn)(int set_index) = nullptr;
  void (*prompt_new_set)(int set_index) = nullptr;
  // The core client table's rows up to its last index, under the lock.
  std::vector<OamCoreClient> (*core_clients)() = nullptr;
};
void RegisterOamCalls(const OamCalls& calls);

// ---- Requests ------------------------------------------------------------------------

// What one connection keeps between its requests: the listed flags of the
// core clients while the set list is read page by page.
struct OamSession {
  int instance = -1;
  std::vector<bool> listed;
};

// Serves one request of `received` bytes (at least 3, at most 392) under
// the set-table lock. The reply, or empty when none is due (type 99).
std::vector<std::uint8_t> HandleOamRequest(OamSession& session, const std::uint8_t* request, std::size_t received);

// Reply 100 with `result`.
std::vector<std::uint8_t> OamStatusReply(std::int32_t result);
// Reply 101: one page of the set list from `start`, at most `count` records
// (-1 as many as fit). Under the set-table lock.
std::vector<std::uint8_t> OamSetList(OamSession& session, std::int16_t start, std::int16_t count);

// Request handlers; under the set-table lock.
void SetIdleBanner(const char* text, std::size_t length);
// The password as received: `available` bytes of which one must be its end.
std::int32_t SetRegistrationMode(std::uint8_t mode, const char* password, std::size_t available);
void SetAutoDnAssignment(bool on);
// The DN strings are `size` bytes; the number of listed sets downloading or
// on line.
int ForceFirmwareDownload(int count, const char* strings, std::size_t size);

// ---- The pipe --------------------------------------------------------------------

// One more instance and its thread: 0 (also while shutting down, when
// nothing is opened), 1238 when all 20 are in use, or the pipe's error.
err::Code OpenOamPipe();
// Closes every instance, each thread woken and joined first.
void CloseOamPipes();
// One message to an instance's client: 0 written, 6 no such instance or a
// closed pipe, 87 a length of 0 or less, else the write's error (a peer that
// takes too long is dropped).
err::Code WriteOamPipe(const void* data, int length, int instance);
// Ends the client's connection on one instance (an application asked for
// it); the instance closes on its own thread. 0, or 6 for no such instance.
err::Code CloseOamPipe(int instance);
// Instances in use (tests).
int OamInstancesInUse();

}  // namespace kvt::vorx
