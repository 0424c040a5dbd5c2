// The PELIVOX dispatcher: every datagram a set sends, taken from the receive
// queue, and a remote set's datagrams diverted to its gateway before.

#include "platform/bytes.h"
#include "termproxy/pelivox/dispatch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "outside/zebapi.h"
#include "platform/bytes.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "termproxy/config/config.h"
#include "termproxy/config/services.h"
#include "termproxy/diag/exception_guard.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/run_state.h"
#include "termproxy/pelivox/active_line.h"
#include "termproxy/diag/stranger_log.h"
#include "termproxy/diag/trace.h"
#include "termproxy/pelivox/firmware.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/pelivox_wire.h"
#include "termproxy/pelivox/screens.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/pelivox/stimulus.h"
#include "termproxy/transport/rudp.h"
#include "termproxy/transport/rudp_engine.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

namespace {

namespace wire = pelivoxwire;

// The transport's raw type of a port-mapping discovery.
constexpr std::uint8_t kRawTypePortMapping = 0x96;

// A message handed to the set handler may be read up to its length byte
// (at most 255) from its start; the dispatcher's copy of a datagram is
// zero beyond the datagram, so that no read leaves it.
constexpr std::size_t kDatagramCopy = kMaxDatagramPayload + 256;

// The dispatcher thread, and the flag that ends it without a fatal line.
struct Dispatcher {
  // Null before the first start and after an end that was waited for; still set when the wait ran
  // out.
  std::unique_ptr<thread::Thread> thread;
  std::atomic<bool> ending{false};
};

Dispatcher& D() {
  static Dispatcher dispatcher;
  return dispatcher;
}

struct Octets {
  unsigned o[4];
};
// Reads the bytes as they lie in memory, so an address in network order gives the octets in dotted
// order on any host.
Octets OctetsOf(std::uint32_t address) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
  return {{b[0], b[1], b[2], b[3]}};
}

// Both address and port must match: two sets behind one translated address differ in the port
// alone.
bool SameSender(const SetDataBlock& row, const sockaddr_in& sender) {
  return row.socket_address.sin_addr.s_addr == sender.sin_addr.s_addr &&
         row.socket_address.sin_port == sender.sin_port;
}

void LogAt(const sockaddr_in& sender) {
  const Octets a = OctetsOf(sender.sin_addr.s_addr);
  LogPrintf(kSevInfo, "at [%u.%u.%u.%u]\r\n\r\n", a.o[0], a.o[1], a.o[2], a.o[3]);
}

// Rebuilds the whole address from the sender's, so nothing of a former address stays. Templates
// for this row go to the new address from here on, which is why callers set it before they send.
void SetAddress(SetDataBlock& row, const sockaddr_in& sender) {
  StrangerLogScope::SenderKnown();
  row.socket_address = sockaddr_in{};
  row.socket_address.sin_family = AF_INET;
  row.socket_address.sin_port = sender.sin_port;
  row.socket_address.sin_addr = sender.sin_addr;
}

std::int32_t SetKey(const SetDataBlock& row, int set_index) { return LymSetKey(row.hexdn, set_index); }

// A set below on line is still handled here even when all sets are remote: its start-up runs
// through this dispatcher first.
bool IsRemote(const SetDataBlock& row) {
  return row.state >= set_state::kOnLine && (row.remote_set != 0 || AllSetsRemote());
}

// An address's four octets as eight lower-case hex digits, no terminator.
void WriteHex8(char* out, const std::uint8_t* octets) { bytes::WriteHex(out, {octets, 4}, bytes::Case::kLower); }

std::uint32_t DispatcherBody();
// Atomic because the handler is registered from outside while the dispatcher thread reads it.
// While it is null, messages are traced and dropped.
std::atomic<SetMessageHandler> g_set_handler{nullptr};

// ---- Dispatcher ----------------------------------------------------------------------

void TraceWhenSelected(int set_index, const std::uint8_t* message, std::size_t length) {
  if (TraceSelected(kMenuRxPelivox)) TraceRxMsg(set_index, message, length);
}

// The reset after which a set starts again. A row whose set is elsewhere
// is left alone: the sender alone is told.
void ResetSender(int set_index, const std::uint8_t* payload, std::size_t length, const sockaddr_in& sender,
                 std::uint16_t nic) {
  SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
  // A datagram may end before bytes 4 to 6; the missing ones are logged as 00 instead of being
  // read.
  auto byte = [&](std::size_t i) -> unsigned { return i < length ? payload[i] : 0u; };
  LogPrintf(kSevInfo, "Sending RESET to set Index %d [state = %d]: %02x %02x %02x\r\n", set_index,
            static_cast<int>(row.state), byte(4), byte(5), byte(6));
  // A free row may take the sender's address. A row bound to another address must keep it, or a
  // stray datagram would redirect that set's messages.
  if (row.state == set_state::kFree || SameSender(row, sender)) {
    SetAddress(row, sender);
    SendTemplate(set_index, Tpl::k1E_03_02, true);
  } else {
    const std::uint8_t* reset = Template(Tpl::k1E_03_02).data;
    RUDPsend(0, sender, reset, reset[1], rudp::kChannelPelivox, nic);
  }
}

void DispatchMessages(int set_index, const std::uint8_t* payload, std::size_t length, bool first_only) {
  const bool within = wire::ForEachMessage({payload, length}, [&](wire::Bytes message) {
    // The walk cannot be stopped from inside, so later messages are passed over by comparing their
    // start with that of the first, right after the prefix.
    if (first_only && message.data() != payload + wire::kPrefixSize) return;
    {
      // TraceRxMsg reads the row's stimulus port without locking, so the lock is taken here, and
      // given back before the handler runs.
      SetTableGuard guard(SetTableLock);
      TraceWhenSelected(set_index, message.data(), message.size());
    }
    // The handler gets a start and no length: it has to go by the message's length byte, which
    // ForEachMessage has checked against the datagram.
    if (const SetMessageHandler handler = g_set_handler.load()) handler(set_index, message.data());
  });
  if (!within) LogMessage("Incoming packet exceeds MAX_PACKET_SIZE\r\n", kSevInfo);
}

// Decides under the lock what may be dispatched, then dispatches after the lock is released. A
// known sender gets its whole datagram handled, a permitted other port its first message, and
// anyone else is answered with a reset.
void DispatchIndexed(const sockaddr_in& sender, const std::uint8_t* payload, std::size_t length,
                     std::uint16_t nic) {
  const wire::Bytes datagram(payload, length);
  std::uint16_t set_index = 0;
  if (wire::DecodeIndex(datagram, &set_index) != 0) return;
  const int index = set_index;
  // The index comes from the datagram and can be up to 65535, so it is checked before it selects a
  // row.
  if (index >= kMaxSets) {
    LogMessage("*** Set index is out of range.\r\n", kSevInfo);
    return;
  }
  wire::Head head;
  // A datagram with no whole head is not refused here; it just cannot match either of the special
  // messages below.
  const bool has_head = wire::DecodeHead(datagram, &head) == 0;
  const bool manager_12 = has_head && head.Is(wire::kManagerAudioReply, wire::kCommandFromOtherPort);
  enum { kNone, kAll, kFirst } dispatch = kNone;
  {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    // Rows above the highest index were not handed out yet, so a set naming one remembers an index
    // from elsewhere and must start again.
    if (index > HighestSetIndex) {
      ResetSender(index, payload, length, sender, nic);
      return;
    }
    if (row.state > set_state::kHwidKnown) {
      if (SameSender(row, sender)) {
        dispatch = kAll;
      } else if (manager_12 && row.socket_address.sin_addr.s_addr == sender.sin_addr.s_addr) {
        dispatch = kFirst;
      } else {
        const Octets r = OctetsOf(row.socket_address.sin_addr.s_addr);
        const Octets s = OctetsOf(sender.sin_addr.s_addr);
        LogPrintf(kSevInfo,
                  "*** Set %x IP address or port conflict. Expecting from  %u.%u.%u.%u, port %d.\r\n",
                  static_cast<unsigned>(row.dn), r.o[0], r.o[1], r.o[2], r.o[3],
                  ntohs(row.socket_address.sin_port));
        LogPrintf(kSevInfo,
                  "*** Receiving from  %u.%u.%u.%u, port %d.  Sending RESET to both IP addresses.\r\n",
                  s.o[0], s.o[1], s.o[2], s.o[3], ntohs(sender.sin_port));
        // DisconnectSet tells the set bound to the row, and the send below tells the other sender;
        // neither message would reach both.
        DisconnectSet(&row);
        const std::uint8_t* reset = Template(Tpl::k1E_03_02).data;
        RUDPsend(0, sender, reset, reset[1], rudp::kChannelPelivox, nic);
        return;
      }
    } else if (has_head && head.Is(wire::kManagerBasicReply, wire::kCommandQueryReply) && SameSender(row, sender)) {
      dispatch = kAll;
    } else {
      ResetSender(index, payload, length, sender, nic);
      return;
    }
  }
  // Outside the lock's scope, since a handler may take its time; the row may therefore change
  // between the decision and the dispatch.
  DispatchMessages(index, payload, length, dispatch == kFirst);
}

// Runs with the set-table lock held by DispatchRxDatagram. It finds or makes a row, releases what
// an earlier session left in it, and puts it into kHello, the state in which the hello with the
// hardware id is accepted.
void ResumeConnect(int found, const sockaddr_in& sender, const std::uint8_t* payload, std::size_t length,
                   std::uint16_t nic) {
  int index = found;
  bool was_waiting = false;
  if (index < 0) {
    // A free row is reused before the table grows, which keeps HighestSetIndex, and with it the
    // walks over the rows, short.
    for (int i = 0; i <= HighestSetIndex; ++i) {
      if (SetTable[static_cast<std::size_t>(i)].state == set_state::kFree) {
        index = i;
        break;
      }
    }
    if (index < 0 && HighestSetIndex + 1 < kMaxSets) {
      HighestSetIndex = static_cast<std::int16_t>(HighestSetIndex + 1);
      index = HighestSetIndex;
      LogPrintf(kSevInfo, "Number of IP sets being handled is now %d\r\n", HighestSetIndex + 1);
    }
    if (index < 0) {
      LogMessage("*** Set table overflow; rejecting IP set.\r\n", kSevInfo);
      return;
    }
    SetAddress(SetTable[static_cast<std::size_t>(index)], sender);
  } else {
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    was_waiting = row.state == set_state::kHello;
    // The first resume connect sets the count to 0 and later ones in kHello add 1, so the second
    // and third are answered again and the fourth makes 3 and frees the row.
    if (was_waiting && ++row.number_of_resume_connects_received > 2) {
      LogPrintf(kSevInfo, "* Receiving MULTIPLE RESUME CONNECTs from Set Index %d.\r\n", index);
      SendTemplate(index, Tpl::k1E_03_02, true);
      SetRowState(row, set_state::kFree);
      return;
    }
    if (row.state == set_state::kInCall) ReleaseCall(index);
    if (row.service_state == 2) SendPxqSetReleased(index);
    // A port marked to be kept stays with the row, so that HandleSetReset can find the set by its
    // hardware id and take up its old session.
    if (row.stimPort != 0 && row.maintain_stim_port == 0 && !AllSetsRemote()) {
      LogPrintf(kSevInfo, "Closing signalling port %d for set index %d\r\n", row.stimPort, index);
      GiveBackStimPort(row);
    }
    // The field holds an index plus one, so that 0 can mean no redirection: a value of 5 stands
    // for row 4.
    if (row.SetRedirectionIndex != 0) CancelHotDesking(row.SetRedirectionIndex - 1);
  }
  SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
  // Clears the count for a new row and for a set that was past kHello; clearing it on a repeat
  // would keep the limit above from being reached.
  if (!was_waiting) row.number_of_resume_connects_received = 0;
  const wire::Bytes first = wire::FirstMessage({payload, length});
  TraceWhenSelected(index, first.data(), first.size());
  row.nic = nic;
  SetRowState(row, set_state::kHello);
  SendTemplate(index, Tpl::k1A_04_01_08, true);
}

}  // namespace

// ---- The dispatcher thread -----------------------------------------------------------

namespace {

std::uint32_t DispatcherBody() {
  thread::SetCurrentThreadName("pelivox");
  RunInExceptionGuard([] {
    std::uint8_t buffer[kDatagramCopy];
    while (ShutdownFlag.load() == 0 && !D().ending) {
      sockaddr_in sender{};
      std::uint8_t type = 0, channel = 0;
      std::uint16_t nic = 0;
      // Wiped for each datagram: a handler that reads up to a message's length byte then finds
      // zeros past the end, not bytes of the datagram before.
      std::memset(buffer, 0, sizeof buffer);
      const int n = DequeueRxPacket(&sender, buffer, kMaxDatagramPayload, &type, &channel, &nic);
      // A quit comes both from QuitRxReader at a wanted end and from a receive failure. The flags
      // tell the two apart, and the fatal line is for the second.
      if (n == kDequeueQuit) {
        if (D().ending || ShutdownFlag.load() != 0) break;
        LogPrintf(kSevFatal, "*** VORX terminating due to problem with RUDP Rx socket; error %d.\r\n",
                  static_cast<int>(RUDPgetRecvError()));
        break;
      }
      if (n == kDequeueFailed) break;
      // A resync carries no datagram, so there is nothing to dispatch, and the loop goes on.
      if (n == kDequeueResynced) continue;
      DispatchRxDatagram(sender, buffer, static_cast<std::size_t>(n), type, channel, nic);
    }
  });
  return 0;
}

}  // namespace

err::Code StartPelivoxDispatcher() {
  Dispatcher& d = D();
  // A dispatcher that outlived its end still counts as running, so no second one is started beside
  // it.
  if (d.thread && d.thread->Running()) return err::kAlreadyExists;
  // Must be cleared before the thread starts: left over from an earlier end, it would make the new
  // loop stop at once.
  d.ending = false;
  d.thread = std::make_unique<thread::Thread>("pelivox");
  if (err::Code rc = d.thread->Start([] { return DispatcherBody(); }); rc != 0) return rc;
  d.thread->SetPriority(thread::Priority::kNormal);
  return 0;
}

void EndPelivoxDispatcher() {
  Dispatcher& d = D();
  if (!d.thread) return;
  // Set before the reader is told to quit, so that the woken dispatcher finds it and ends without
  // the fatal line.
  d.ending = true;
  QuitRxReader();
  // A dispatcher that does not end (stuck in a handler) is left to the end
  // of the process; it holds no lock while it waits on the queue.
  if (d.thread->Wait(2000) == 0) d.thread.reset();
}

// ---- One datagram ----------------------------------------------------------------------

void DispatchRxDatagram(const sockaddr_in& sender, const std::uint8_t* payload, std::size_t length,
                        std::uint8_t type, std::uint8_t channel, std::uint16_t nic) {
  // An empty datagram is dropped first because payload[0] is read below without another check.
  if (RemoteGatewayMode.load() || length == 0) return;
  // Declared out here so that the scope, once opened for an unknown sender, lasts until the return
  // and covers what is logged for this datagram.
  std::optional<StrangerLogScope> stranger;
  {
    SetTableGuard guard(SetTableLock);
    if (!AnyRowAt(sender)) stranger.emplace(sender);
  }
  // Firmware traffic does not follow the PELIVOX layout and would be reported as corrupt, so it
  // skips this check. Both 1 and -1 end the datagram here.
  if (channel != rudp::kChannelFirmware && HandleNonPelivoxPacket(payload, length, sender, type) != 0) return;
  if (payload[0] == wire::kIndexedMark) {
    DispatchIndexed(sender, payload, length, nic);
    return;
  }
  // Held to the end of the function, through ResumeConnect and HandleSetReset; the latter takes it
  // again, which works because the lock is recursive.
  SetTableGuard guard(SetTableLock);
  int found = -1;
  for (int i = 0; i <= HighestSetIndex; ++i) {
    const SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    // Offline rows are passed over: a set that returns gets a row through its resume connect, and
    // its old row is found later by hardware id.
    if (row.state != set_state::kFree && row.state != set_state::kOffline && SameSender(row, sender)) {
      found = i;
      break;
    }
  }
  if (found >= 0 && channel == rudp::kChannelFirmware) {
    if (payload[0] != 0x82) {
      // The trace stops at the first zero byte, while HandlePftpMsg below gets the full length.
      TraceWhenSelected(found, payload, strnlen(reinterpret_cast<const char*>(payload), length));
    }
    HandlePftpMsg(found, payload, length);
    return;
  }
  const wire::Bytes datagram(payload, length);
  wire::Head head;
  if (payload[0] != wire::kUnindexedMark || wire::DecodeHead(datagram, &head) != 0) return;
  if (found >= 0 && head.Is(wire::kManagerBasicReply, wire::kCommandHello)) {
    wire::Hello hello;
    if (wire::DecodeHello(datagram, &hello) != 0) return;
    TraceWhenSelected(found, hello.message.data(), hello.message.size());
    // A repeated hello is traced but has no effect once the row has left kHello; otherwise it
    // would clear a session being set up.
    if (SetTable[static_cast<std::size_t>(found)].state == set_state::kHello) HandleSetReset(found, hello, sender, nic);
    return;
  }
  // A hello from an unknown sender also ends here: without a row from a resume connect there is
  // nothing to attach it to.
  if (!head.Is(wire::kManagerNetworkReply, wire::kCommandResumeConnect)) return;
  ResumeConnect(found, sender, payload, length, nic);
}

// Returns 0 for a data frame that carries PELIVOX, 1 for a datagram dealt with or dropped here,
// and -1 for a raw datagram it does not know. The dispatcher goes on after 0 alone.
int HandleNonPelivoxPacket(const std::uint8_t* payload, std::size_t length, const sockaddr_in& sender,
                           std::uint8_t type) {
  if (type == rudp::kTypeData) {
    std::uint8_t manager = 0;
    // Both bits must be set: 0x9A & 0x90 is 0x90 and passes, while 0x1A & 0x90 is 0x10 and counts
    // as corrupt. A datagram without a fifth byte has no manager and fails too.
    if (wire::GetU8({payload, length}, wire::kPrefixSize, &manager) &&
        (manager & wire::kReplyManagerBits) == wire::kReplyManagerBits)
      return 0;
    LogMessage("*** Receiving corrupt PELIVOX msg from set ", kSevInfo);
    LogAt(sender);
    SetTableGuard guard(SetTableLock);
    for (int i = 0; i <= HighestSetIndex; ++i) {
      SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
      if (row.state == set_state::kFree || !SameSender(row, sender)) continue;
      if (!row.setCharacteristics.bDownloadableFirmware || row.NonQUORELset != 0) continue;
      const char* version = row.setCharacteristics.pFirmwareVersionString;
      // A set that has not reported a firmware version is left as it is; the row walk ends at this
      // set either way.
      if (version && version[0] != '\0') {
        SendDisplayText(i, "190400", "Set misbehaving");
        SendDisplayText(i, "190420", "Replacing firmware    ");
        SetRowState(row, set_state::kOnLine);
        row.subState = 1;
      }
      break;
    }
    return 1;
  }
  wire::PortMapping mapping;
  if (type == kRawTypePortMapping && wire::DecodePortMapping({payload, length}, &mapping) == 0) {
    const int port = mapping.port;
    SetTableGuard guard(SetTableLock);
    // A discovery cut short decodes as port 0 and is turned away here. The upper check keeps the
    // index within the rows in use.
    if (port < kFirstVoicePort || (port - kFirstVoicePort) / 2 > HighestSetIndex) {
      LogMessage("** Receiving bad port mapping for RTP/RTCP port.\r\n", kSevInfo);
      return 1;
    }
    // Each set owns two neighbouring voice ports, so offsets 6 and 7 from kFirstVoicePort both
    // give index 3.
    const int index = (port - kFirstVoicePort) / 2;
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    if (row.state != set_state::kPortMapping) return 1;
    if (row.socket_address.sin_addr.s_addr != sender.sin_addr.s_addr) {
      // Logged only: a stranger that names a set's voice port resets no set.
      LogMessage("*** Receiving PORT MAPPING DISCOVERY msg from unknown set ", kSevInfo);
      LogAt(sender);
      return 1;
    }
    std::int32_t& known = (port & 1) ? row.voice_control_port : row.voice_data_port;
    // The first discovery for a port counts. A repeat neither changes the known port nor gets
    // another answer, so the DN is asked for once.
    if (known != 0) return 1;
    // Takes the source port as it arrived here, not the one in the message: behind address
    // translation this is the port that reaches the set.
    known = ntohs(sender.sin_port);
    // Data and control discoveries may come in either order; whichever is second triggers the
    // request.
    if (row.voice_control_port != 0 && row.voice_data_port != 0) RequestCoreDn(index);
    std::memcpy(&row.pre_nat_bin_ip, mapping.private_address.data(), 4);
    WriteHex8(row.pre_nat_local_address, mapping.private_address.data());
    const std::string port_text = bytes::HexNumber(static_cast<std::uint16_t>(port), 4);
    const std::string server_port_text = bytes::HexNumber(HvoPort, 4, bytes::Case::kLower);
    // WriteHex8 leaves no terminator, so the length is given explicitly.
    const std::string private_text(row.pre_nat_local_address, 8);
    FillTemplateField(Tpl::k16093Cppppipipipip, "pppp", port_text);
    FillTemplateField(Tpl::k16093Cppppipipipip, "ipipipip", private_text);
    // Held back to go out in one datagram with the next message. The lock taken above covers the
    // filling of both templates as well as their sending.
    SendTemplate(index, Tpl::k16093Cppppipipipip, false);
    FillTemplateField(Tpl::k1E1116, "lplp", port_text);
    FillTemplateField(Tpl::k1E1116, "fpfp", server_port_text);
    FillTemplateField(Tpl::k1E1116, "ipipipip",
                      std::string(ServerAddressText, strnlen(ServerAddressText, 8)));
    SendTemplate(index, Tpl::k1E1116, true);
    return 1;
  }
  LogMessage("\r\n***VORX is receiving straight UDP msg from IP set ", kSevInfo);
  LogAt(sender);
  return -1;
}

// Handles the hello in two ways. A returning set is moved to the row that kept its port and has
// its display and lamps restored; a new one gets a cleared row and asks for a stimulus channel.
// Expects a row in kHello and takes the lock itself.
void HandleSetReset(int set_index, const pelivoxwire::Hello& hello, const sockaddr_in& sender, std::uint16_t nic) {
  const wire::Bytes hwid = hello.hardware_id;
  SetTableGuard guard(SetTableLock);
  int index = set_index;
  bool reconnecting = false;
  // A set that comes back finds the row that kept its stimulus port.
  for (int i = 0; i <= HighestSetIndex; ++i) {
    SetDataBlock& old = SetTable[static_cast<std::size_t>(i)];
    if (old.maintain_stim_port == 0 && old.offline_record == 0 && !AllSetsRemote()) continue;
    // Compares bytes 3 to 7 alone, so a set whose last byte, the firmware phase, changed is still
    // recognised.
    if (std::memcmp(old.hwid + 3, hwid.data() + 3, 5) != 0) continue;
    // Without a port there is no session to return to, so the row is freed and the search goes on.
    if (old.stimPort == 0) {
      SetRowState(old, set_state::kFree);
      old.offline_record = old.offline_reported = old.offline_acknowledged = 0;
      continue;
    }
    // The row the resume connect took is given up, and everything below works on the old one.
    if (i != index) {
      SetRowState(SetTable[static_cast<std::size_t>(index)], set_state::kFree);
      old.nic = nic;
      index = i;
    }
    // A row with an offline record is found but not resumed: it takes the new-set path, which
    // gives its port back.
    reconnecting = old.offline_record == 0;
    SetAddress(old, sender);
    SetRowState(old, set_state::kOffline);
    SetActiveLine(&old, -1, false);
    old.remote_comm_status = 1;
    break;
  }
  SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
  WriteHex8(row.IPaddressASCII, reinterpret_cast<const std::uint8_t*>(&row.socket_address.sin_addr.s_addr));
  {
    // The set learns its index even while its row is still free.
    char text[16];
    // Index 5 gives 1A070700000005; the set then names this index in the prefix of its datagrams.
    std::snprintf(text, sizeof text, "1A0707%08x", static_cast<unsigned>(index));
    SendTemplateEvenToFreeRow(index, text, true);
  }
  SendTemplate(index, Tpl::k1E_05_12_01_2C, true);

  if (reconnecting) {
    const Octets a = OctetsOf(row.socket_address.sin_addr.s_addr);
    LogPrintf(kSevInfo, "** Offline set %x at [%u.%u.%u.%u] reconnecting\r\n", static_cast<unsigned>(row.dn),
              a.o[0], a.o[1], a.o[2], a.o[3]);
    // Without the acknowledgement the old session is not taken up: the set is disconnected and has
    // to start over.
    if (row.offline_acknowledged == 0) {
      DisconnectSet(&row);
      row.offline_reported = 0;
      return;
    }
    row.offline_acknowledged = 0;
    MpmDeregisterSet(index);
    MpmRegisterSet(index);
    RequestSetStartupSequence(index);
    if (row.StimRedirectionIndex != 0) {
      SendTemplate(index, Tpl::k17_05_0F_10_FF, true);
      const int other = row.StimRedirectionIndex - 1;
      char line[32];
      // A redirection outside the table is shown as DN 0 instead of reading past the rows.
      std::snprintf(line, sizeof line, "%x >>> %x", static_cast<unsigned>(row.dn),
                    other >= 0 && other < kMaxSets ? static_cast<unsigned>(SetTable[other].dn) : 0u);
      WriteDisplayLine(index, line, 1, 0);
      if (row.setCharacteristics.softkeyType == 1) {
        SetSoftKeyLabel(index, "CANCEL", 4, 0);
      } else {
        WriteDisplayLine(index, "                  CANCEL", 2, 0);
      }
      // A redirected set shows the redirection and CANCEL, so its own labels and DN are not
      // restored over them.
      return;
    }
    RequestConnectingScreen(index);
    SendTemplate(index, Tpl::k19_04_00_00, true);
    SetActiveLine(&row, -1, false);
    SetRowState(row, set_state::kOnLine);
    if (row.subState == 3) return;
    LymSendSetRecord(index);
    static constexpr std::uint8_t kKeys[] = {0x9A, 0x9A};
    SendKeysToCore(kKeys, 2, index);
    // -1 means that no contrast is stored, and the set keeps its own.
    if (row.setCharacteristics.contrastLevel != -1) {
      char contrast[3];
      std::snprintf(contrast, sizeof contrast, "%02x",
                    static_cast<unsigned>(row.setCharacteristics.contrastLevel) & 0xFF);
      FillTemplateField(Tpl::k170424cc, "cc", contrast);
      SendTemplate(index, Tpl::k170424cc, true);
    }
    SendSoftLabels(index);
    // The DN field may be full with no terminator, so it is copied into a buffer one byte longer.
    char dn[sizeof row.DNdisplay + 1] = {};
    std::memcpy(dn, row.DNdisplay, sizeof row.DNdisplay);
    SendDisplayText(index, "1902", dn);
    if (row.setCharacteristics.numberOfMainDisplayLines > 1) ShowFeatureSoftkey(row, index);
    SendLineTemplates(index);
    // Needed because 19 04 00 00 went out above; the row remembers whether the message lamp was
    // on.
    if (row.msg_waiting_lamp_on) SendTemplate(index, Tpl::k19_04_00_01, true);
    return;
  }

  // A new set, or one that moved.
  if (row.StimRedirectionIndex != 0) CancelHotDesking(index);
  MpmDeregisterSet(index);
  // Another live row at the same address would be a second match for this sender, and
  // DispatchRxDatagram takes the first it finds, so such rows are disconnected.
  for (int i = 0; i <= HighestSetIndex; ++i) {
    SetDataBlock& other = SetTable[static_cast<std::size_t>(i)];
    if (i == index || other.state == set_state::kFree || other.state == set_state::kOffline) continue;
    if (!SameSender(other, sender)) continue;
    LogMessage("Relocated set detected\r\n", kSevInfo);
    DisconnectSet(&other);
  }
  // An id with zeros in bytes 2 to 6 does not identify a set, so it is refused before a port is
  // asked for.
  if (std::all_of(hwid.begin() + 2, hwid.begin() + 7, [](std::uint8_t b) { return b == 0; })) {
    SendDisplayText(index, "190400", "                        ");
    SendDisplayText(index, "190420", "Invalid Hardware ID of 0");
    ReleaseSetIndex(index);
    return;
  }
  if (row.offline_record != 0) {
    LogPrintf(kSevInfo, "Closing signalling port %d for set index %d\r\n", row.stimPort, index);
    // The port number lives in the row, so it is given back before the row is cleared; afterwards
    // it would be lost.
    GiveBackStimPort(row);
    row.offline_record = 0;
  }
  ClearSetRow(row);
  // Clearing removed the address as well, so address, interface, state and id are entered again
  // from the hello.
  SetAddress(row, sender);
  row.nic = nic;
  SetRowState(row, set_state::kHwidKnown);
  std::memcpy(row.hwid, hwid.data(), sizeof row.hwid);
  row.phase = hello.phase;
  // Success means that the request went out; the port itself arrives later through
  // AssignStimulusPort. On failure the row is freed so that another set can use it.
  if (OpenStimChannel(index, sender, nic) != 0) {
    SetRowState(row, set_state::kFree);
    LogMessage("*** Unable to open signalling port for set.\r\n", kSevInfo);
  }
}

// Reads the row without locking, so callers hold the set-table lock. Port filter 0 lets every set
// through.
void TraceRxMsg(int set_index, const std::uint8_t* message, std::size_t length) {
  if (ShowState() == kShowHidden || set_index < 0 || set_index >= kMaxSets) return;
  const SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
  const std::int32_t filter = TracePortFilter();
  if (filter != 0 && row.stimPort != filter) return;
  char prefix[32];
  const int used = std::snprintf(prefix, sizeof prefix, "US%02X[%d]<= ", row.stimPort, set_index);
  // The line holds 251 characters before its end.
  const std::size_t shown = std::min(length, (251 - static_cast<std::size_t>(used)) / 2);
  std::string line = prefix;
  bytes::AppendHex(&line, {message, shown});
  line += "\r\n";
  TraceLine(line.c_str());
}

// True means that the datagram is used up, either sent on or dropped for a bad index; false leaves
// it to the dispatcher.
bool DivertRemoteSetDatagram(const std::uint8_t* payload, std::size_t length, std::uint8_t channel) {
  if (!LymPipeConnected() || channel != kLymChannel || length < 4) return false;
  // Reads the whole prefix as one number: 00 00 00 05 is index 5, and FF FF FF FF is a set without
  // an index, which is always handled here.
  const std::uint32_t index = bytes::ReadBe32(payload);
  if (index >= kMaxSets && index != 0xFFFFFFFF) {
    LogMessage("*** DISPATCH: Set index is out of range.\r\n", kSevInfo);
    return true;
  }
  std::int32_t key = -1;
  bool remote = false;
  // The marker for no index must not reach the table. Key and remote flag are copied out so that
  // the send below runs without the lock.
  if (index != 0xFFFFFFFF) {
    SetTableGuard guard(SetTableLock);
    const SetDataBlock& row = SetTable[index];
    remote = IsRemote(row);
    key = SetKey(row, static_cast<int>(index));
  }
  if (remote) {
    const std::uint32_t size = static_cast<std::uint32_t>(length - 4);
    // Layout is key, size and message, the first two in host byte order. The prefix is left out:
    // the key already names the set.
    std::uint8_t message[8 + kMaxDatagramPayload];
    std::memcpy(message, &key, 4);
    std::memcpy(message + 4, &size, 4);
    std::memcpy(message + 8, payload + 4, size);
    LymSend(lymmsg::kFromRemoteSet, message, 8 + size, key, 0);
    return true;
  }
  return false;
}

void RegisterSetMessageHandler(SetMessageHandler handler) { g_set_handler = handler; }

// Sends PELIVOX for a remote set through the LYM pipe and everything else straight to the row's
// address. The two ways report differently: the pipe gives the row's remote_comm_status, the
// direct way what RUDPsend returns.
int SendPacketToSet(int set_index, const std::uint8_t* bytes, std::uint16_t length, std::uint8_t channel,
                    std::uint16_t nic) {
  if (!bytes || set_index < 0 || set_index >= kMaxSets) return err::kInvalidParameter;
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
  if (LymPipeConnected() && channel == rudp::kChannelPelivox && IsRemote(row)) {
    // Checked before the copy, because the message buffer holds kMaxDatagramPayload bytes after
    // its 8-byte head.
    if (length > kMaxDatagramPayload) return 1;
    const std::int32_t key = SetKey(row, set_index);
    const std::uint32_t size = length;
    std::uint8_t message[8 + kMaxDatagramPayload];
    std::memcpy(message, &key, 4);
    std::memcpy(message + 4, &size, 4);
    std::memcpy(message + 8, bytes, length);
    LymSend(lymmsg::kToRemoteSet, message, 8 + size, key, 0);
    return row.remote_comm_status;
  }
  return RUDPsend(0, row.socket_address, bytes, length, channel, nic);
}

}  // namespace kvt::vorx
