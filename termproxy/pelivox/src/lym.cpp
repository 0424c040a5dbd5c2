// The remote-gateway pipe: its thread, the senders and the gateway's events.

#include "termproxy/pelivox/lym.h"

#include <arpa/inet.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "outside/lymtoolkit.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/sets/firmware_files.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/transport/rudp.h"
#include "termproxy/transport/rudp_engine.h"
#include "termproxy/transport/rx_queue.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {
namespace {

// Runs one named pipe to a gateway process: a thread waits for the peer, announces the sets that
// are on line or in a call, then reads messages until a read fails. HandleLymMessage sorts each
// message by event; handlers change set rows, feed the receive queue, send data on, or answer
// through LymSend. Senders build their payload under the table lock and write after freeing it.
// Pipe state is shared in `g`, whose mutex orders start, stop and give-up. A stop blocks later
// starts, and with the mode setting off a broken pipe is made again by its own thread.
constexpr int kNotConnected = 13;
constexpr int kAlreadyStarted = 13;
constexpr int kNothingRuns = 13;
constexpr int kBad = 87;
// The wait for the gateway is cut into slices so that the deadline is checked against the
// replaceable clock, not left to the pipe's own timeout.
constexpr std::uint64_t kWaitSliceMs = 100;
// Ten checks of 1000 ms each bound the wait in StopLymPipe to about 10 s.
constexpr int kStopChecks = 10;
constexpr std::uint32_t kStopCheckMs = 1000;
// Characters without the terminator: a full banner goes out as 29 + 1 = 30 bytes.
constexpr std::size_t kBannerRoom = 29;
constexpr std::size_t kPasswordRoom = 254;
constexpr std::size_t kPathRoom = 259;
// One more than kPathRoom: a scan that finds no terminator in 260 bytes returns 260, which is over
// 259 and so marks the path as too long.
constexpr std::size_t kPathField = 260;

// The atomics are read without the mutex by senders and by the pipe thread. The handle is taken
// out with an exchange, so whichever of stop and give-up gets the valid value closes it, and the
// other finds the invalid one.
struct LymState {
  std::mutex mutex;  // guards thread, and makes start, stop and give-up one at a time
  std::shared_ptr<thread::Thread> thread;
  std::atomic<lym::LymHandle> handle{lym::kLymInvalidHandle};
  std::atomic<bool> started{false};
  // Set by StopLymPipe and cleared only by ResetLymForTest; while it is set StartLocked refuses,
  // so a stopped pipe stays stopped.
  std::atomic<bool> stopping{false};
  // Set once the gateway is there and before the sets are announced, because the senders refuse
  // while it is false.
  std::atomic<bool> connected{false};
  std::atomic<bool> all_remote{false};
  // Read with no lock by the pipe thread, so it has to be filled in before the pipe is started.
  LymCalls calls;
};
LymState g;

bool ValidIndex(int index) { return index >= 0 && index < kMaxSets; }

// The caller holds SetTableLock and has checked the index, as the row is read here directly.
std::int32_t KeyOfRow(int index) {
  return LymSetKey(SetTable[static_cast<std::size_t>(index)].hexdn, index);
}

void PutLe32(std::uint8_t* at, std::uint32_t value) { bytes::WriteLe32(at, value); }

// The set key alone, for types 2, 3 and 4.
int SendKeyOnly(std::uint32_t type, int index) {
  // A bad index and a missing connection give the same 87 here. If the connection goes after this
  // check, LymSend answers 13 instead.
  if (!ValidIndex(index) || !g.connected) return kBad;
  std::int32_t key = 0;
  {
    SetTableGuard guard(SetTableLock);
    key = KeyOfRow(index);
  }
  std::uint8_t payload[4];
  PutLe32(payload, static_cast<std::uint32_t>(key));
  return LymSend(type, payload, sizeof payload, key, 0);
}

// Entry layout: the DN as a plain number at 0, the class at 4, the hardware id from 8. The table
// keeps the DN in BCD, hence the conversion.
void FillCoreClientEntry(const LymCoreClient& client, std::uint8_t* at) {
  PutLe32(at, BcdToDecimal(client.dn));
  PutLe32(at + 4, client.set_class);
  std::memcpy(at + 8, client.hwid, sizeof client.hwid);
}

// The registered call runs under the table lock and its result is a separate vector, so callers
// can build and send messages with the lock free. With no call registered the list is empty.
std::vector<LymCoreClient> CoreClients() {
  if (g.calls.core_clients == nullptr) return {};
  SetTableGuard guard(SetTableLock);
  return g.calls.core_clients();
}

// ---- The gateway's events -----------------------------------------------------------

void SendCoreClientsToLym(std::uint32_t tag) {
  const std::vector<LymCoreClient> clients = CoreClients();
  // Rows past the limit are left out, and the count sent is the cut one, so count and entries
  // agree. With 100 rows and a limit of 92, the message says 92 and carries 92 entries. An empty
  // list still sends its count of 0.
  const std::size_t count = std::min<std::size_t>(clients.size(), kLymMaxCoreClients);
  std::uint8_t payload[4 + kLymMaxCoreClients * kLymCoreClientEntry];
  PutLe32(payload, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) FillCoreClientEntry(clients[i], payload + 4 + i * kLymCoreClientEntry);
  LymSend(lymmsg::kCoreClients, payload, static_cast<std::uint32_t>(4 + count * kLymCoreClientEntry), kLymNoSet, tag);
}

void SetRemoteFlag(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  const auto key = static_cast<std::int32_t>(bytes::ReadLe32(data));
  // Zero means remote, and any other value means not remote.
  const bool remote = bytes::ReadLe32(data + 4) == 0;
  // The all-sets key changes the global flag alone; no row is touched, and RemoteRow accepts
  // either the flag or the row's own mark.
  if (key == kLymAllSets) {
    g.all_remote = remote;
    return;
  }
  // The whole key must match, not just its low byte, so a message about a DN that has since left
  // the row changes nothing.
  if (CheckLymSetKey(key) != 0) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = SetTable[static_cast<std::size_t>(key & 0xFF)];
  row.remote_set = remote ? 1 : 0;
  row.maintain_stim_port = remote ? 1 : 0;
}

// The gateway's file, when it is a regular file inside the firmware folder:
// its canonical path, else empty.
std::string FirmwarePathInside(std::string_view asked) {
  std::error_code ec;
  // Both sides are made canonical before they are compared, so symbolic links and \"..\" are
  // resolved and the check is made on the file that would really be opened.
  const std::filesystem::path folder = std::filesystem::canonical(FirmwareFolder(), ec);
  if (ec || asked.empty()) return {};
  std::filesystem::path path(asked);
  // A bare name is taken relative to the firmware folder, not to the process's working directory.
  if (path.is_relative()) path = folder / path;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_regular_file(real, ec) || ec) return {};
  const std::filesystem::path relative = real.lexically_relative(folder);
  // A file beside the folder gives \"../name\", whose first part is \"..\", and so is refused. The
  // folder itself never gets this far, as it is not a regular file.
  if (relative.empty() || *relative.begin() == "..") return {};
  std::string text = real.string();
  if (text.size() > kPathRoom) return {};
  return text;
}

void OnLymAlternateFirmware(const std::uint8_t* data, std::size_t size) {
  // The first four bytes hold the set index in byte 0, and the path follows. A message too short
  // for them, or with an index past the table, is dropped without a status, since there is no set
  // to report on.
  if (size < 4) return;
  const int index = data[0];
  if (index >= kMaxSets) return;
  const std::size_t field = std::min(size - 4, kPathField);
  const char* asked = reinterpret_cast<const char*>(data + 4);
  // A path that does not end within 259 characters is refused, not cut: cut
  // it could name another file.
  const std::size_t length = strnlen(asked, field);
  const std::string path = length > kPathRoom ? std::string() : FirmwarePathInside(std::string_view(asked, length));
  if (path.empty()) {
    LogPrintf(kSevInfo, "*** LYM alternate firmware for set index %d refused: not a file of the firmware folder\r\n",
              index);
    // The row has not been touched yet, so a refusal leaves an earlier alternate file in place.
    LymSendSetStatus(index, lymmsg::kDownloadNotStarted);
    return;
  }
  int answer = 0;
  {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    SetCharacteristics& c = row.setCharacteristics;
    // The field is cleared first so that a shorter path leaves no tail of a longer one and ends in
    // a zero.
    std::memset(c.alternateDownloadFile, 0, sizeof c.alternateDownloadFile);
    std::memcpy(c.alternateDownloadFile, path.data(), path.size());
    c.pFirmwareVersionString = lymmsg::kAlternateVersion;
    // Set before the call so that the flag is already on while the call runs; any answer but 1
    // takes it back below.
    row.download_forced = 1;
    // dnString may fill its array without a terminator; the extra zeroed byte guarantees one, and
    // the length passed on counts it.
    char dn[sizeof row.dnString + 1] = {};
    std::memcpy(dn, row.dnString, sizeof row.dnString);
    if (g.calls.force_firmware_download != nullptr) {
      answer = g.calls.force_firmware_download(1, dn, std::strlen(dn) + 1);
    }
    if (answer != 1) row.download_forced = 0;
  }
  // Sent after the lock is released. With no call registered the answer stays 0, so the gateway is
  // told here too.
  if (answer != 1) LymSendSetStatus(index, lymmsg::kDownloadNotStarted);
}

// A remote set's row that the gateway may speak for; its address in *to.
bool RemoteRow(std::int32_t key, sockaddr_in* to, std::uint16_t* nic) {
  if (CheckLymSetKey(key) != 0) return false;
  SetTableGuard guard(SetTableLock);
  const SetDataBlock& row = SetTable[static_cast<std::size_t>(key & 0xFF)];
  // Relies on the numeric order of the states: those below kOnLine are refused. The set must also
  // be remote, by its own mark or by the all-sets flag.
  if (row.state < set_state::kOnLine || (row.remote_set == 0 && !g.all_remote)) return false;
  // Copied out under the lock, so the caller can use the address once the lock is free; either
  // output may be null.
  if (to) *to = row.socket_address;
  if (nic) *nic = row.nic;
  return true;
}

void OnLymSetInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return;
  const auto key = static_cast<std::int32_t>(bytes::ReadLe32(data));
  const auto n = static_cast<std::int32_t>(bytes::ReadLe32(data + 4));
  // The sign is tested before the cast, since a negative count would turn into a huge one. Because
  // size is at least 12, the subtraction cannot wrap: with 14 bytes received, at most 2 may be
  // claimed.
  if (n < 0 || static_cast<std::size_t>(n) > size - 12) return;
  sockaddr_in from{};
  if (!RemoteRow(key, &from, nullptr)) return;
  std::uint8_t datagram[4 + kLymMaxMessage];
  // The datagram starts with the row index in big-endian order, unlike the little-endian pipe
  // messages, and the gateway's bytes follow.
  bytes::WriteBe32(datagram, static_cast<std::uint32_t>(key & 0xFF));
  std::memcpy(datagram + 4, data + 12, static_cast<std::size_t>(n));
  // Queued with the set's own address as the sender, so the input enters by the receive queue like
  // a packet from the set; kLymChannel marks where it came from.
  EnqueueRxPacket(&from, datagram, static_cast<std::uint32_t>(4 + n), rudp::kTypeData, kLymChannel, 0);
}

void OnLymSendToSet(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  const auto key = static_cast<std::int32_t>(bytes::ReadLe32(data));
  const std::uint16_t n = bytes::ReadLe16(data + 4);
  // The data starts at offset 8, after the key and the 16-bit count; a count larger than what was
  // received drops the message whole.
  if (n > size - 8) return;
  // Used purely as a check here, so both outputs are null.
  if (!RemoteRow(key, nullptr, nullptr)) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = SetTable[static_cast<std::size_t>(key & 0xFF)];
  // The send's result is kept in the row and not reported back to the gateway.
  row.remote_comm_status = RUDPsend(0, row.socket_address, data + 8, n, rudp::kChannelPelivox, row.nic);
}

void OnLymSendWelqData(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const std::uint16_t n = bytes::ReadLe16(data);
  if (n > size - 4) return;
  SendData(WelqPort.load(), data + 4, n);
}

// ---- The thread ------------------------------------------------------------------------

err::Code StartLocked();

// The pipe is given up: closed, every flag cleared, the thread let go; with
// `again` (and no stop asked) made anew at once, so that a stop never falls
// between the two.
void GiveUpPipe(bool again) {
  // Held through the restart as well. A stop that comes first leaves `stopping` set and nothing is
  // restarted; one that comes later finds the new thread and stops that.
  std::lock_guard lock(g.mutex);
  // StopLymPipe may already have taken and closed the handle; then the invalid value comes back
  // and it is not closed twice.
  const lym::LymHandle handle = g.handle.exchange(lym::kLymInvalidHandle);
  if (handle != lym::kLymInvalidHandle) lym::LymClosePipe(handle);
  g.connected = false;
  g.all_remote = false;
  g.started = false;
  // This thread runs on; the object goes once it ends.
  g.thread.reset();
  if (!again || g.stopping) return;
  if (const err::Code rc = StartLocked(); rc != 0) {
    LogPrintf(kSevInfo, "*** LYM pipe could not be made again (%08x)\r\n", static_cast<unsigned>(rc));
  }
}

void AnnounceSets() {
  int highest = 0;
  {
    SetTableGuard guard(SetTableLock);
    // Clamped so that the loop cannot run past the table.
    highest = std::min<int>(HighestSetIndex, kMaxSets - 1);
  }
  for (int i = 0; i <= highest; ++i) {
    bool on_line = false, active = false;
    {
      // The lock is taken row by row and freed before the sends, so a slow pipe does not hold up
      // other users of the table.
      SetTableGuard guard(SetTableLock);
      const SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
      on_line = row.state == set_state::kOnLine || row.state == set_state::kInCall;
      active = row.activeLines != 0;
    }
    if (!on_line) continue;
    // The record goes first, so the gateway knows the set's key before it gets the line state for
    // it.
    LymSendSetRecord(i);
    if (active) {
      LymSendLineActive(i);
    } else {
      LymSendLineIdle(i);
    }
  }
}

// Waits for the gateway: without limit, or for 10 s on the clock when the
// mode setting is configured on.
err::Code WaitForGateway(lym::LymHandle handle) {
  if (!RemoteGatewayModeConfigured) return lym::LymWaitForClient(handle, lym::kLymNoTimeout);
  clock::Clock& clock = clock::Default();
  const std::uint64_t deadline = clock.NowMs() + kLymConnectWaitMs;
  for (;;) {
    const err::Code rc = lym::LymWaitForClient(handle, static_cast<int>(kWaitSliceMs));
    // Success or a real error returns at once; a slice that merely timed out is repeated until the
    // clock reaches the deadline. A timeout is then the final result.
    if (rc != err::kWaitTimeout || clock.NowMs() >= deadline) return rc;
  }
}

std::uint32_t LymPipeThread(lym::LymHandle handle) {
  const err::Code waited = WaitForGateway(handle);
  if (waited != 0) {
    // With the mode off this makes a new pipe with a new thread before the line below is logged,
    // so this thread uses just its own local values from here on.
    GiveUpPipe(!RemoteGatewayModeConfigured);
    if (g.stopping) return waited;
    if (RemoteGatewayModeConfigured) {
      LogMessage("*** LYM process not present - terminating\r\n", kSevFatal);
    } else {
      LogMessage("*** LYM pipe failure\r\n", kSevInfo);
    }
    return waited;
  }
  LogMessage("LYM Connection Established\r\n", kSevInfo);
  g.connected = true;
  // Done before the first read, so the announcements go out ahead of any answer to the gateway's
  // requests.
  AnnounceSets();
  std::uint8_t buffer[kLymMaxMessage];
  err::Code rc = 0;
  for (;;) {
    std::uint32_t got = 0;
    rc = lym::LymNamedPipeRead(handle, buffer, sizeof buffer, &got);
    // A failed read is the sole way out of this loop; closing the handle from StopLymPipe is meant
    // to cause one.
    if (rc != 0) break;
    HandleLymMessage(buffer, got);
  }
  GiveUpPipe(!RemoteGatewayModeConfigured);
  if (!RemoteGatewayModeConfigured) {
    LogPrintf(kSevInfo, "*** LYM pipe failure %08x\r\n", static_cast<unsigned>(rc));
  } else if (!g.stopping) {
    LogPrintf(kSevFatal, "*** LYM pipe failure %08x - Terminating\r\n", static_cast<unsigned>(rc));
  }
  return rc;
}

lym::LymPipeAccess PipeAccess() {
  lym::LymPipeAccess access;
  // A string_view need not end in a zero, so its length is passed with it.
  access.log = [](std::string_view line) { LogPrintf(kSevWarning, "%.*s\r\n", static_cast<int>(line.size()), line.data()); };
  std::string name;
  // With no account configured, the default access of LymPipeAccess is left as it is.
  if (registry::ReadString(kServiceKey, lymmsg::kAccountValue, &name) != 0 || name.empty()) return access;
  passwd entry{};
  passwd* found = nullptr;
  char text[1024];
  if (::getpwnam_r(name.c_str(), &entry, text, sizeof text, &found) == 0 && found != nullptr) {
    access.account = found->pw_uid;
  } else {
    // An account that is not there admits nobody but root.
    LogPrintf(kSevWarning, "*** LYM pipe: no account %s; only root may connect\r\n", name.c_str());
    access.account = 0;
  }
  return access;
}

}  // namespace

// ---- Interfaces ------------------------------------------------------------------------

void RegisterLymCalls(const LymCalls& calls) { g.calls = calls; }

namespace {

err::Code StartLocked() {
  // The caller holds g.mutex: StartLymPipe takes it, and GiveUpPipe has it already.
  if (g.started || g.stopping) return kAlreadyStarted;
  const lym::LymHandle handle = lym::LymCreateNamedPipe(kLymPipeName, PipeAccess());
  if (handle == lym::kLymInvalidHandle) return lym::LymLastError();
  auto made = std::make_shared<thread::Thread>("lym pipe");
  // The state is filled in before the thread starts, because the new thread sends through g.handle
  // as soon as a gateway connects.
  g.handle = handle;
  g.started = true;
  g.thread = made;
  // The thread keeps its own copy of the handle, as g.handle may be exchanged away by a stop. If
  // it cannot be started, the state is put back so that a later start is possible.
  if (const err::Code rc = made->Start([handle] { return LymPipeThread(handle); }); rc != 0) {
    g.handle = lym::kLymInvalidHandle;
    g.started = false;
    g.thread.reset();
    lym::LymClosePipe(handle);
    return rc;
  }
  return 0;
}

}  // namespace

err::Code StartLymPipe() {
  std::lock_guard lock(g.mutex);
  return StartLocked();
}

int StopLymPipe() {
  std::shared_ptr<thread::Thread> thread;
  {
    std::lock_guard lock(g.mutex);
    if (!g.started || g.handle == lym::kLymInvalidHandle || !g.thread) {
      // Set even though nothing runs, so that a start that comes after the stop is refused.
      g.stopping = true;
      return kNothingRuns;
    }
    g.stopping = true;
    // This reference keeps the thread object alive for the wait below, though GiveUpPipe resets
    // g.thread in the meantime.
    thread = g.thread;
    const lym::LymHandle handle = g.handle.exchange(lym::kLymInvalidHandle);
    g.connected = false;
    lym::LymClosePipe(handle);
  }
  bool ended = false;
  // Waited for without the mutex: the ending thread needs it in GiveUpPipe, and holding it here
  // would make the wait run out.
  for (int i = 0; i < kStopChecks && !ended; ++i) ended = thread->Wait(kStopCheckMs) == 0;
  if (!ended) LogMessage("*** LYM pipe thread did not end; left to the exit\r\n", kSevWarning);
  std::lock_guard lock(g.mutex);
  g.thread.reset();
  g.started = false;
  return 0;
}

bool LymPipeConnected() { return g.connected; }
bool AllSetsRemote() { return g.all_remote; }

int LymSend(std::uint32_t type, const void* payload, std::uint32_t length, std::int32_t set_key,
            std::uint32_t extra) {
  // Checked before the connection, so a bad payload gives 87 even when no gateway is there.
  if (payload == nullptr || length == 0 || length > kLymMaxPayload) return kBad;
  // Loaded once, so the value tested is the value written to.
  const lym::LymHandle handle = g.handle.load();
  if (!g.connected || handle == lym::kLymInvalidHandle) return kNotConnected;
  std::uint8_t message[kLymMaxMessage];
  // Outgoing header, in little-endian words: kind 0, type, set key, extra. For an answer, extra
  // carries the request's tag. Incoming messages place their fields differently; see
  // HandleLymMessage.
  PutLe32(message, 0);
  PutLe32(message + 4, type);
  PutLe32(message + 8, static_cast<std::uint32_t>(set_key));
  PutLe32(message + 12, extra);
  std::memcpy(message + kLymHeader, payload, length);
  return static_cast<int>(lym::LymNamedPipeWrite(handle, message, static_cast<std::uint32_t>(kLymHeader + length)));
}

int LymSendSetRecord(int set_index) {
  if (!ValidIndex(set_index) || !g.connected) return kBad;
  std::uint8_t record[kLymSetRecord] = {};
  std::int32_t key = 0;
  {
    SetTableGuard guard(SetTableLock);
    const SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
    key = KeyOfRow(set_index);
    PutLe32(record, static_cast<std::uint32_t>(row.hexdn));
    PutLe32(record + 4, static_cast<std::uint32_t>(key));
    PutLe32(record + 8, row.setCharacteristics.oamSetType);
    // Six bytes of the hardware id, from its third on: 00 00 B1 B2 B3 B4 B5 B6 00 03 sends B1 to
    // B6.
    std::memcpy(record + 12, row.hwid + 2, 6);
    bytes::WriteLe16(record + 18, row.lad);
    bytes::WriteLe16(record + 20, row.stnx);
    std::memcpy(record + 22, row.fw_version, std::min<std::size_t>(7, sizeof row.fw_version));
    // Ends the firmware text at offsets 22 to 28 even when all seven characters are used.
    record[29] = 0;
  }
  return LymSend(lymmsg::kSetRecord, record, sizeof record, key, 0);
}

int LymSendSetRemoved(int set_index) {
  if (!ValidIndex(set_index)) return kBad;
  {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
    // A row without a DN was no set to the gateway; nothing is sent and this counts as success.
    if (row.hexdn == 0) return 0;
    // Cleared whether or not a gateway is connected; the send after it may still fail.
    row.remote_set = 0;
  }
  return SendKeyOnly(lymmsg::kSetRemoved, set_index);
}

int LymSendLineActive(int set_index) { return SendKeyOnly(lymmsg::kLineActive, set_index); }
int LymSendLineIdle(int set_index) { return SendKeyOnly(lymmsg::kLineIdle, set_index); }

int LymSendSetStatus(int set_index, std::uint32_t status) {
  if (!ValidIndex(set_index) || !g.connected) return kBad;
  std::int32_t key = 0;
  {
    SetTableGuard guard(SetTableLock);
    key = KeyOfRow(set_index);
  }
  std::uint8_t payload[8];
  PutLe32(payload, static_cast<std::uint32_t>(key));
  PutLe32(payload + 4, status);
  return LymSend(lymmsg::kSetStatus, payload, sizeof payload, key, 0);
}

int LymSendCoreClient(int core_client_index) {
  const std::vector<LymCoreClient> clients = CoreClients();
  // The index runs over the full list, so a row that the list answer cuts off can still be sent by
  // itself.
  if (core_client_index < 0 || static_cast<std::size_t>(core_client_index) >= clients.size() || !g.connected)
    return kBad;
  std::uint8_t payload[4 + kLymCoreClientEntry];
  // A count of 1 gives the message the same layout as the list answer.
  PutLe32(payload, 1);
  FillCoreClientEntry(clients[static_cast<std::size_t>(core_client_index)], payload + 4);
  return LymSend(lymmsg::kCoreClient, payload, sizeof payload, kLymNoSet, 0);
}

int LymSendAdvertisementLogo(std::uint32_t extra) {
  if (!g.connected) return kNotConnected;
  char text[kBannerRoom + 1] = {};
  {
    SetTableGuard guard(SetTableLock);
    // The room is one less than the zeroed buffer, so the text stays terminated. An empty banner
    // is sent as its single zero byte, since LymSend refuses a length of 0.
    std::memcpy(text, AdvertisementBanner, strnlen(AdvertisementBanner, std::min(sizeof AdvertisementBanner, kBannerRoom)));
  }
  return LymSend(lymmsg::kBanner, text, static_cast<std::uint32_t>(std::strlen(text) + 1), kLymNoSet, extra);
}

int LymSendRegistrationPassword(std::uint32_t extra) {
  if (!g.connected) return kNotConnected;
  char text[kPasswordRoom + 1] = {};
  {
    SetTableGuard guard(SetTableLock);
    std::memcpy(text, RegistrationPassword,
                strnlen(RegistrationPassword, std::min(sizeof RegistrationPassword, kPasswordRoom)));
  }
  const int rc = LymSend(lymmsg::kPassword, text, static_cast<std::uint32_t>(std::strlen(text) + 1), kLymNoSet, extra);
  std::memset(text, 0, sizeof text);
  return rc;
}

int LymSendPublishedAddress(std::uint32_t extra) {
  std::uint32_t address = 0;
  {
    SetTableGuard guard(SetTableLock);
    address = PublishedAddress;  // network order, sent as it lies
  }
  return LymSend(lymmsg::kPublishedAddress, &address, sizeof address, kLymNoSet, extra);
}

// The DN sits above the row index in the low byte: DN 2202 in row 1 gives 2202 * 256 + 1 = 563713.
// Large DNs wrap, but the low byte remains the index.
std::int32_t LymSetKey(std::int32_t hexdn, int set_index) {
  // Unsigned: a DN of eight digits would overflow the signed product.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(hexdn) * 256u +
                                   static_cast<std::uint32_t>(set_index & 0xFF));
}

int CheckLymSetKey(std::int32_t key) {
  // The low byte picks the row, then the full key is compared. With DN 2205 in row 5, the key 2206
  // * 256 + 5 finds the row but fails the comparison and gives 87.
  const int index = key & 0xFF;
  if (index >= kMaxSets) return kBad;
  SetTableGuard guard(SetTableLock);
  // A free row is no set, whatever its key would be.
  if (SetTable[static_cast<std::size_t>(index)].state == set_state::kFree) return kBad;
  return KeyOfRow(index) == key ? 0 : kBad;
}

// Takes the digits from the lowest up: 0x2201 is 1 + 0 * 10 + 2 * 100 + 2 * 1000 = 2201. Eight
// digits of 9 still fit in 32 bits. Nibbles above 9 are not refused: 0x1A gives 20.
std::uint32_t BcdToDecimal(std::uint32_t bcd) {
  std::uint32_t value = 0, scale = 1;
  for (int i = 0; i < 8; ++i, bcd >>= 4, scale *= 10) value += (bcd & 0x0F) * scale;
  return value;
}

void HandleLymMessage(const std::uint8_t* message, std::size_t length) {
  if (message == nullptr || length < kLymHeader) return;
  if (bytes::ReadLe32(message) != lymmsg::kKindMessage) return;
  // Incoming header: kind at 0, tag at 8, event at 12; the word at 4 is not read. The handlers get
  // what follows the header and check its size themselves.
  const std::uint32_t tag = bytes::ReadLe32(message + 8);
  const std::uint32_t event = bytes::ReadLe32(message + 12);
  const std::uint8_t* data = message + kLymHeader;
  const std::size_t size = length - kLymHeader;
  switch (event) {
    case lymmsg::kGetCoreClients: SendCoreClientsToLym(tag); break;
    case lymmsg::kSetRemote: SetRemoteFlag(data, size); break;
    case lymmsg::kGetBanner: LymSendAdvertisementLogo(tag); break;
    case lymmsg::kAlternateFirmware: OnLymAlternateFirmware(data, size); break;
    case lymmsg::kSetInput: OnLymSetInput(data, size); break;
    case lymmsg::kSendToSet: OnLymSendToSet(data, size); break;
    case lymmsg::kSendWelq: OnLymSendWelqData(data, size); break;
    case lymmsg::kGetPassword: LymSendRegistrationPassword(tag); break;
    case lymmsg::kGetPublishedAddress: LymSendPublishedAddress(tag); break;
    default:
      LogPrintf(kSevInfo, "Received unknown event id %d from LYM\r\n", static_cast<int>(event));
      break;
  }
}

void StartLymHandler() {
  if (const err::Code rc = StartLymPipe(); rc != 0) {
    LogPrintf(kSevFatal, "Failed to start Lym Handler (%08x) -> Terminating\r\n", static_cast<unsigned>(rc));
  }
  RemoteGatewayMode = false;
  if (g.calls.start_set_transport != nullptr) g.calls.start_set_transport();
}

// Clears `stopping` so that a pipe can be started again. The handle, the thread and `started` are
// left alone, so a running pipe has to be stopped first.
void ResetLymForTest() {
  std::lock_guard lock(g.mutex);
  g.stopping = false;
  g.connected = false;
  g.all_remote = false;
}

}  // namespace kvt::vorx
