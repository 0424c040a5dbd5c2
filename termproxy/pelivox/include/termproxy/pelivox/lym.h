#pragma once
// The remote-gateway (LYM) pipe "VorxLymPipe": a separate gateway process
// may take some or all of the sets. Over the pipe VORX reports its sets
// (records, removal, line activity, status), relays the PELIVOX traffic of
// the sets the gateway has taken, and answers the gateway's requests (core
// clients, idle banner, registration password, published address, an
// alternate firmware file for one set, bytes to inject towards a set, from a
// set or to the core).
//
// One pipe thread waits for the gateway, announces the sets on line and
// serves its events; the senders run on their callers' threads and fail
// with 13 or 87 while no gateway is connected.
//
// Messages from VORX: {u32 0, u32 type, u32 set key or -1, u32 extra (the
// tag of the event answered, else 0)} and at most 1292 payload bytes, all
// little-endian. Messages to VORX: {u32 kind (1), u32 unused, u32 tag,
// u32 event 0-8} and the event's payload; at most 1308 bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/errors.h"

namespace kvt::vorx {

inline constexpr char kLymPipeName[] = "VorxLymPipe";
inline constexpr std::size_t kLymHeader = 16;
inline constexpr std::size_t kLymMaxPayload = 1292;
inline constexpr std::size_t kLymMaxMessage = 1308;  // what one read takes at most
inline constexpr std::size_t kLymSetRecord = 30;
inline constexpr std::size_t kLymCoreClientEntry = 14;
inline constexpr int kLymMaxCoreClients = 92;
// How long the pipe thread waits for the gateway with the remote-gateway
// mode setting configured on.
inline constexpr std::uint64_t kLymConnectWaitMs = 10000;
inline constexpr std::int32_t kLymNoSet = -1;
// The transport channel of a remote set's datagrams; the dispatcher takes it
// as PELIVOX (channel 1).
inline constexpr std::uint8_t kLymChannel = 2;
inline constexpr std::int32_t kLymAllSets = -2;  // event 1's key for every set

namespace lymmsg {
// Types VORX sends.
inline constexpr std::uint32_t kSetRecord = 1;
inline constexpr std::uint32_t kSetRemoved = 2;
inline constexpr std::uint32_t kLineActive = 3;
inline constexpr std::uint32_t kLineIdle = 4;
inline constexpr std::uint32_t kCoreClients = 5;
inline constexpr std::uint32_t kToRemoteSet = 6;
inline constexpr std::uint32_t kFromRemoteSet = 7;
inline constexpr std::uint32_t kBanner = 8;
inline constexpr std::uint32_t kSetStatus = 9;
inline constexpr std::uint32_t kPassword = 10;
inline constexpr std::uint32_t kPublishedAddress = 11;
inline constexpr std::uint32_t kCoreClient = 12;
// The kind of a message the gateway sends; others are ignored.
inline constexpr std::uint32_t kKindMessage = 1;
// Events the gateway sends.
inline constexpr std::uint32_t kGetCoreClients = 0;
inline constexpr std::uint32_t kSetRemote = 1;
inline constexpr std::uint32_t kGetBanner = 2;
inline constexpr std::uint32_t kAlternateFirmware = 3;
inline constexpr std::uint32_t kSetInput = 4;
inline constexpr std::uint32_t kSendToSet = 5;
inline constexpr std::uint32_t kSendWelq = 6;
inline constexpr std::uint32_t kGetPassword = 7;
inline constexpr std::uint32_t kGetPublishedAddress = 8;
// Set status (type 9).
inline constexpr std::uint32_t kDownloadStarted = 0;
inline constexpr std::uint32_t kDownloadNotStarted = 2;
// The firmware version shown for a set that takes the gateway's file.
inline constexpr char kAlternateVersion[] = "Alternate Version";
// The registry value (REG_SZ, service key) naming the gateway's account;
// missing: VORX's own account. Root is always admitted.
inline constexpr char kAccountValue[] = "RemoteGatewayAccount";
}  // namespace lymmsg

// ---- What the pipe calls upward ---------------------------------------------------

// A core client row as the gateway gets it.
struct LymCoreClient {
  std::uint32_t dn = 0;  // packed BCD
  std::uint8_t set_class = 0;
  std::uint8_t hwid[6] = {};
};
// app fills these at start-up; an empty one is not available (no core
// clients, no forced download, no transport).
struct LymCalls {
  // The core client table from index 0 to its highest index in use; under
  // the set-table lock.
  std::vector<LymCoreClient> (*core_clients)() = nullptr;
  // Forces a download for the listed DN strings (each terminated, `size`
  // bytes in all); how many have a set downloading or on line.
  int (*force_firmware_download)(int count, const char* strings, std::size_t size) = nullptr;
  // Starts the set transport (socket, receive queue, dispatcher).
  err::Code (*start_set_transport)() = nullptr;
};
void RegisterLymCalls(const LymCalls& calls);

// ---- The pipe ------------------------------------------------------------------------

// 0; 13 when started already (or stopped for good); else why the pipe or
// its thread could not be made.
err::Code StartLymPipe();
// 0, or 13 when nothing runs. Final for the run: no restart follows. Waits
// up to ten seconds for the thread; one still stuck is left to the exit.
int StopLymPipe();
bool LymPipeConnected();
// The remote gateway has taken every set.
bool AllSetsRemote();

// 87 for no payload or one above 1292 bytes, 13 when not connected, else the
// pipe write's result.
int LymSend(std::uint32_t type, const void* payload, std::uint32_t length, std::int32_t set_key,
            std::uint32_t extra);
// The senders: 87 for an index of 92 or more or when not connected, else
// LymSend's result.
int LymSendSetRecord(int set_index);
// Also clears the set's `remote_set`; 0 and nothing sent for a row without
// a DN.
int LymSendSetRemoved(int set_index);
int LymSendLineActive(int set_index);
int LymSendLineIdle(int set_index);
int LymSendSetStatus(int set_index, std::uint32_t status);
// One core client row (type 12); 87 above the highest index in use.
int LymSendCoreClient(int core_client_index);
// The idle banner and the registration password (also after the OAM pipe
// changed them); 13 when not connected. The password is never logged.
int LymSendAdvertisementLogo(std::uint32_t extra = 0);
int LymSendRegistrationPassword(std::uint32_t extra = 0);
int LymSendPublishedAddress(std::uint32_t extra = 0);

// A set's key: `hexdn` x 256 + index, the index in the low byte.
std::int32_t LymSetKey(std::int32_t hexdn, int set_index);
// 0 when the key's low byte is a row below 92, in use, whose key it is;
// else 87.
int CheckLymSetKey(std::int32_t key);
// Packed BCD as the number it spells: nibble i counts 10^i.
std::uint32_t BcdToDecimal(std::uint32_t bcd);

// One message from the gateway, as a read delivered it (`length` bytes).
void HandleLymMessage(const std::uint8_t* message, std::size_t length);

// Starts the LYM pipe, switches the remote-gateway mode off for the rest of
// the run and starts the set transport.
void StartLymHandler();

// Flags back as at start, the stop undone (tests; the pipe must not run).
void ResetLymForTest();

}  // namespace kvt::vorx
