// Signalling channels on the switch link: the WELQ channel that any number
// of clients listen on, stimulus channels owned by one client each, and the
// one line-dial channel; the switch-link channel table that media channels
// share; and the two switch-link callbacks that bring events and data.
//
// The tables are changed under API mutex 1 (opens and closes) as the request
// table says; their own lock only keeps each read and write whole, and is
// never held across a call into the link, the resource manager, the tree or
// a pipe write.

#include "mediaserver/signaling/signaling.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mediaserver/core/log.h"
#include "mediaserver/core/main_queue.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/core/text.h"
#include "mediaserver/server/dispatch.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/server/request_log.h"
#include "mediaserver/signaling/signaling_tables.h"
#include "mediaserver/tree/tree_model.h"
#include "platform/bytes.h"
#include "platform/net.h"

namespace kvt::zbm {
namespace {

// Request 0x11's channel types.
constexpr std::uint8_t kOpenWelq = 0;
// Types 1 and 2 are handed on unchanged as the type argument of CsiChannelOpenForSignaling, which
// accepts just these two values, so the numbers must agree with that check.
constexpr std::uint8_t kOpenStimulus = 1;
constexpr std::uint8_t kOpenStimulusType2 = 2;
// The three VDI types share one branch of the open request. The VDI call gets the client record
// and not the type, so it has to take the type from the request itself.
constexpr std::uint8_t kOpenVdiFirst = 3;
constexpr std::uint8_t kOpenVdiNumbered = 4;
constexpr std::uint8_t kOpenLineDial = 5;
constexpr std::uint8_t kOpenVdiLast = 6;

// The switch-link class of voice channels, the class the line-dial channel
// is opened with, and the channel type of the stimulus channels of a kind-6
// client.
constexpr std::uint16_t kVoiceClass = 2;
constexpr std::uint16_t kLineDialClass = 1;
// The same value as kMediaTypeVoice. A stimulus channel of a kind-6 client is therefore stored
// with requested type 2, which is what a type-2 media open with parameter 0 looks for when it
// wants a channel to share.
constexpr std::uint16_t kSubtypeKind6 = 2;
constexpr std::uint16_t kMediaTypeVoice = 2;
// A media open of this type skips the table search and asks the link for a new channel, with TN 0
// going in.
constexpr std::uint16_t kMediaTypeOwnTn = 5;
// An exclusive bound on the parameter of a type-2 media open: 27 passes, 28 is refused.
constexpr std::uint16_t kMaxMediaTn = 28;

// Client kinds with rights of their own.
constexpr std::uint16_t kKindRemoteGateway = 6;
constexpr std::uint16_t kKindLineDialer = 13;
constexpr std::uint16_t kKindTerminalProxy = 2;
constexpr std::uint16_t kKindGateway = 3;
constexpr std::uint16_t kKindFeatureApplications = 4;

// A stimulus channel's status in notice 0x2010 after its open.
constexpr std::uint16_t kStimulusOpenStatus = 1;

// Recognised WELQ messages: the feature 9*9 trigger and the logger stamp.
constexpr std::uint8_t kWelqKeySystem = 0x76;
constexpr std::uint8_t kFeature99High = 0xF9;
constexpr std::uint8_t kFeature99Low = 0xA9;
// Offset of the stamp's text in the message. At least one character must follow, so the message
// needs 27 bytes or more.
constexpr std::size_t kLoggerStampText = 26;

// The address query that only the start-up query may send (on a stimulus
// channel); clients are refused it on the WELQ channel.
constexpr std::uint8_t kWelqFunctional = 0x74;
constexpr std::uint8_t kWelqQueryClass = 11;
constexpr std::uint8_t kAddressQuery = 0x00;

constexpr std::uint32_t kEventLinkReset = 0xC0FF0BBA;

// Lines are cut once they pass this.
constexpr std::size_t kHexDumpMax = 252;

// Not recursive: the small getters such as CsiChannelGetTn and LineDialHandle lock it themselves
// and must not be called while it is held. Where it is held together with a client's
// resource_lock, it is taken first; the opposite order could deadlock with SignalingReleaseClient.
std::mutex g_mutex;  // guards the tables below
std::array<CsiChannelEntry, kCsiChannels> g_csi{};
std::array<StimChannelEntry, kCsiChannels> g_stim{};
// At most one line-dial channel exists for the whole server. Owner and handle are written together
// under g_mutex, and handle 0 means there is none.
struct LineDial {
  ClientRecord* owner = nullptr;
  std::uint16_t handle = 0;
};
LineDial g_line_dial;
// The last status is kept so that a client that starts listening later can be told it at once. It
// is atomic because the open request reads it without g_mutex.
std::atomic<std::uint16_t> g_welq_status{0};

std::mutex g_vdi_mutex;
VdiCalls g_vdi;  // guarded by g_vdi_mutex

// Returns a copy, so the VDI call itself runs without g_vdi_mutex and may take as long as it
// needs.
VdiCalls Vdi() {
  std::lock_guard<std::mutex> lock(g_vdi_mutex);
  return g_vdi;
}

// The tables are indexed by handle - 1, so this test has to come before an index is formed from a
// handle that a client or the link supplied. Handle 0 would otherwise wrap to a huge index.
bool IsLinkHandle(std::uint16_t handle) { return handle >= zebcsi::kFirstHandle && handle <= zebcsi::kLastHandle; }

// ---- Answers ----------------------------------------------------------------------

int Answer(ClientRecord* client, int result, zbmwire::Bytes payload = {}) {
  // The answer's code is derived from the request's own code. The result of sending is ignored, so
  // a handler returns the outcome of the request and not whether the client received it. A payload
  // goes out only with result 0, which lets callers encode one without looking at the result
  // first.
  ReqSendResponse(client, RequestId(*client), zbmwire::ResponseCode(RequestCode(*client)),
                  static_cast<std::uint32_t>(result), payload);
  return result;
}

// Echoes the handle so that the client can match the answer to its channel. With a nonzero result
// the handle is left out, like other payloads.
int AnswerHandle(ClientRecord* client, int result, std::uint16_t handle) {
  std::vector<std::uint8_t> payload;
  zbmwire::EncodeHandle(handle, &payload);
  return Answer(client, result, payload);
}

void SendNotice(ClientRecord* client, std::uint16_t code, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> notice;
  // A notice that does not encode is dropped, and a failed send is ignored: the request that led
  // to the notice has been answered by then and its result stands.
  if (zbmwire::EncodeNotice(code, payload, &notice) == 0) ClientSendMessage(client, notice);
}

void SendStatus(ClientRecord* client, std::uint16_t handle, std::uint16_t status) {
  std::vector<std::uint8_t> payload;
  zbmwire::EncodeSignalingStatus({handle, status}, &payload);
  SendNotice(client, zbmwire::notice::kSignalingStatus, payload);
}

// ---- Ownership ------------------------------------------------------------------------

bool OwnsStimulus(const ClientRecord* client, std::uint16_t handle) {
  if (!IsLinkHandle(handle)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_stim[handle - 1].owner == client;
}

bool IsLineDial(std::uint16_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Testing for nonzero keeps a request for handle 0 from matching the state in which no line-dial
  // channel exists.
  return g_line_dial.handle != 0 && g_line_dial.handle == handle;
}

// Stricter than IsLineDial: closing and sending need the owner, while the query, configure and
// details requests only need to know that the handle is the line-dial channel in order to refuse
// it.
bool OwnsLineDial(const ClientRecord* client, std::uint16_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_line_dial.handle != 0 && g_line_dial.handle == handle && g_line_dial.owner == client;
}

bool Listens(ClientRecord& client) {
  std::lock_guard<std::mutex> lock(client.resource_lock);
  return client.res.welq_listener != 0;
}

// The connection that opened a stimulus channel; none when it has gone.
std::optional<ClientRef> StimulusOwner(std::uint16_t handle) {
  // The handle must already be known to lie within 1 to 92, because it is used as an index without
  // another check. CsiSignalingDataCallback sends other handles down its line-dial path first.
  ClientRecord* owner = nullptr;
  std::uint32_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    owner = g_stim[handle - 1].owner;
    generation = g_stim[handle - 1].owner_generation;
  }
  // A client record is reused by later connections, so the pointer alone could name a newcomer.
  // The generation stored at the open tells them apart. It is handed on in the reference too, so
  // that the write can still notice a change that happens after this test.
  if (owner == nullptr || owner->generation.load() != generation) return std::nullopt;
  return ClientRef{owner->index, generation};
}

std::uint32_t SignalingCategory(std::uint16_t kind) {
  return kind == kKindRemoteGateway ? zebresmgr::kSignalingKind6 : zebresmgr::kSignalingNormal;
}

// Decodes the request's payload; when it falls short, at least its handle,
// for the log line and the answer.
template <typename Payload>
err::Code DecodePayload(const ClientRecord* client, err::Code (*decode)(zbmwire::Bytes, Payload*), Payload* out) {
  // Works for payload types that have a handle member. The second decode's own result is ignored,
  // since the caller refuses the request by rc in either case.
  const err::Code rc = decode(RequestPayload(*client), out);
  if (rc != 0) zbmwire::DecodeHandle(RequestPayload(*client), &out->handle);
  return rc;
}

// Needs both bit 0 of the setting and a loaded library. It is evaluated afresh on each call, so
// code that must undo a reservation has to remember the first answer, as OpenStimulus does.
bool UseResourceManager() { return (g_use_resource_manager.load() & 1) != 0 && Rm() != nullptr; }

// Clears the table entry, the tree node and the client's slot in that order. The two locks are
// taken one after the other and neither is held during the tree call. The tree knows the channel
// by handle - 1, which StimChannelText turns back into the handle.
void ClearStimulus(ClientRecord* client, std::uint16_t handle) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stim[handle - 1] = {};
  }
  TreeResourceRemove(client, kTreeStimulus, handle - 1u);
  std::lock_guard<std::mutex> lock(client->resource_lock);
  client->res.stim[handle - 1] = {};
}

// ---- Texts ---------------------------------------------------------------------------


// A fixed text field of the details, as it may be shown.
template <std::size_t N>
std::string FieldText(const std::array<char, N>& field) {
  // The whole array is passed with its length, so a field that fills all N bytes without a NUL is
  // not read past its end.
  return SafeText(std::string_view(field.data(), N), N);
}

// Builds the three leading texts followed by the addresses that are not zero. With both addresses
// set and flags 3 the end reads " A:p1<->B:p2"; with flags 0 it reads " A:p1-B:p2". The first port
// comes from a different field when a second address is present.
std::string AddressTextOf(const char* prefix, const zbmwire::StimDetails& d, std::size_t limit) {
  std::string text;
  // The separators are written even when the texts are empty, so a null prefix and blank fields
  // still leave three spaces.
  AppendFormat(&text, limit, "%s %s %s ", prefix != nullptr ? prefix : "", FieldText(d.first_text).c_str(),
         FieldText(d.dn).c_str());
  if (d.address1 != 0) {
    AppendFormat(&text, limit, " %s:%d", net::FormatIpv4(d.address1).c_str(),
           d.address2 != 0 ? d.port1_two_address : d.port1);
  }
  if (d.address2 != 0) {
    AppendFormat(&text, limit, "%s-%s%s:%d", (d.flags & 0x1) != 0 ? "<" : "", (d.flags & 0x2) != 0 ? ">" : "",
           net::FormatIpv4(d.address2).c_str(), d.port2);
  }
  return text;
}

// Maps a run of five consecutive words to short texts: 0x87654321 gives "NA", 0x87654323 gives
// index 2, "IVR", and 0x87654326 is past the end and gives null. Callers must expect null and then
// show no role.
const char* RoleText(std::uint32_t word) {
  static constexpr const char* kRoles[] = {"NA", "CC", "IVR", "VM", "??"};
  constexpr std::uint32_t kFirstRole = 0x87654321;
  if (word < kFirstRole || word - kFirstRole >= std::size(kRoles)) return nullptr;
  return kRoles[word - kFirstRole];
}

// ---- Switch-link callbacks ---------------------------------------------------------------

// Which WELQ listeners a notice goes to: all of them (a status), or those
// whose type ranges admit the data's first byte. Data without a first byte
// reaches only listeners without ranges.
enum class Listeners { kAll, kByType };

void PassToListeners(zbmwire::Bytes notice, Listeners which, zbmwire::Bytes data = {}) {
  // Reads the listener flag and the ranges, so it has to be called with the client's resource_lock
  // held.
  auto wants = [&](const ClientResources& res) {
    if (res.welq_listener == 0) return false;
    if (which == Listeners::kAll) return true;
    return data.empty() ? res.welq_ranges[0] == 0 : zbmwire::WelqRangesAdmit(res.welq_ranges, data[0]);
  };
  for (std::uint16_t i = 0; i < kPipeClients; ++i) {
    ClientRecord& client = g_clients[i];
    // Taken before the look: a record that serves another connection by the
    // time of the write is not sent what the listener before it wanted.
    const ClientRef listener = RefOf(client);
    bool wanted = false;
    {
      std::lock_guard<std::mutex> lock(client.resource_lock);
      wanted = wants(client.res);
    }
    // A pipe write can wait until it times out, so it is made after resource_lock has been
    // released. Its result is ignored, so that one listener that has stalled or gone does not keep
    // the notice from the next.
    if (wanted) PipeWriteMessageTo(notice, listener);
  }
  // The internal client takes every message while it listens.
  ClientRecord& internal = g_clients[kInternalClient];
  if (internal.connected.load() != 0 && Listens(internal)) ClientSendMessage(&internal, notice);
}

// Only watches the traffic: the message still goes to the listeners afterwards, whether it was
// recognised or not.
void RecogniseWelq(zbmwire::Bytes data) {
  constexpr std::size_t kClassByte = 11;
  // A message that passes has at least 12 bytes, which covers the fixed positions up to byte 11
  // read below.
  if (data.size() <= kClassByte || data[0] != kWelqKeySystem) return;
  // Byte 11 selects the layout. With 0 the F9 A9 pair is expected at bytes 8 and 9, and bytes 4
  // and 5 hold the LAD; with 12 the pair itself sits at bytes 4 and 5.
  if (data[kClassByte] == 0 && data[8] == kFeature99High && data[9] == kFeature99Low) {
    RtpTraceTrigger();
    // The second byte is padded to two digits, so 01 05 prints as 105 and not as 15.
    LogInfo("Feature 9*9 invoked from LAD %X%02X", data[4], data[5]);
  } else if (data[kClassByte] == 12 && data[4] == kFeature99High && data[5] == kFeature99Low &&
             data.size() >= kLoggerStampText + 1) {
    // The stamp runs to the end of the message and has no terminator to rely on, hence the
    // explicit length.
    const std::string_view stamp(reinterpret_cast<const char*>(data.data()) + kLoggerStampText,
                                 data.size() - kLoggerStampText);
    LogInfo("Logger stamp %s", SafeText(stamp, stamp.size()).c_str());
  }
}

int OnWelqData(zbmwire::Bytes notice, zbmwire::Bytes payload) {
  zbmwire::SignalingData data;
  // Decoding serves the log, the recogniser and the range test. Listeners are passed the notice
  // exactly as it came, not one that was encoded again.
  if (zbmwire::DecodeSignalingData(payload, &data) != 0) return err::kInvalidData;
  if (LogOn(kLogWelq)) LogHexDump("WELQ rx ", data.data);
  // Both the recognised lines and the trace trigger depend on this log bit; with it off the
  // message is just passed on.
  if (LogOn(kLogErrors)) RecogniseWelq(data.data);
  PassToListeners(notice, Listeners::kByType, data.data);
  return 0;
}

void OnLinkLost() {
  // Set before the pipe server stops, so that code running during the stop already finds the link
  // marked as lost.
  g_link_lost.store(true);
  LogError("Driver lost connection with the KSU");
  if (g_service.load())
    EventLogWrite(kSeverityError, kEventLinkReset, "KVT switch reset - disconnecting all applications");
  PipeServerStop();
}

}  // namespace

// ---- The switch-link channel table ------------------------------------------------------

int CsiChannelOpenForSignaling(std::uint16_t type, std::uint16_t subtype, std::uint16_t* handle) {
  // Finds or opens a switch-link channel for a stimulus channel. Type 1 may join a voice channel
  // that is already open, provided signalling does not hold it and it was requested with the same
  // subtype; for example, one opened by media with type 0 fits subtype 0. Type 2 skips that search
  // and opens a channel of its own.
  if (handle == nullptr || (type != 1 && type != 2) || subtype > 2) return err::kInvalidParameter;
  if (type == 1) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (CsiChannelEntry& e : g_csi) {
      if (e.handle != 0 && (e.flags & kCsiHeldBySignaling) == 0 && e.channel_class == kVoiceClass &&
          e.requested_type == subtype) {
        // The entry is claimed under the same lock that found it free of signalling, so two opens
        // cannot both join it.
        e.flags |= kCsiHeldBySignaling;
        *handle = e.handle;
        return 0;
      }
    }
  }
  zebcsi::SwitchLink* csi = Csi();
  if (csi == nullptr) return err::kServiceDisabled;
  // The class goes into the link call holding the open type; the value it holds after the call is
  // what the table keeps and what later searches compare.
  std::uint16_t h = 0, tn = 0, channel_class = type;
  if (err::Code rc = csi->ChannelOpen(&h, &tn, &channel_class, subtype); rc != 0) return static_cast<int>(rc);
  if (!IsLinkHandle(h)) {
    // Not a handle this table can keep: give it back rather than lose it.
    csi->ChannelClose(h);
    return err::kInvalidData;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // The entry is rewritten whole, so flags left from an earlier use of the handle do not survive.
  // The type-2 flag keeps a media open of another type with parameter 0 from picking this channel.
  g_csi[h - 1] = {h, tn, channel_class, subtype,
                  static_cast<std::uint16_t>(kCsiHeldBySignaling | (type == 2 ? kCsiOpenedAsType2 : 0))};
  *handle = h;
  return 0;
}

// The meaning of parameter depends on type. For type 2 it is a TN below 28 to ask the link for,
// with 0 meaning that an open channel may be shared. For type 5 it is not used. For other types a
// nonzero value names the TN of a channel that must already be in the table, and 0 means a
// suitable free one or else a new one.
int CsiChannelOpenForMedia(std::uint16_t parameter, std::uint16_t type, std::uint16_t* handle) {
  if (handle == nullptr) return err::kInvalidParameter;
  std::uint16_t tn_in = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Must run with g_mutex held. An entry has at most one media holder, so a second one is
    // refused rather than counted.
    auto hold = [handle](CsiChannelEntry& e) {
      if ((e.flags & kCsiHeldByMedia) != 0) return static_cast<int>(err::kAlreadyInitialized);
      e.flags |= kCsiHeldByMedia;
      *handle = e.handle;
      return 0;
    };
    if (type == kMediaTypeVoice) {
      if (parameter >= kMaxMediaTn) return err::kInvalidParameter;
      if (parameter == 0) {
        for (CsiChannelEntry& e : g_csi) {
          // The first match decides. If media already holds it, the caller gets
          // kAlreadyInitialized and no further channel is looked for or opened.
          if (e.handle != 0 && e.channel_class == kVoiceClass && e.requested_type == kMediaTypeVoice) return hold(e);
        }
      }
      tn_in = parameter;
    } else if (type != kMediaTypeOwnTn) {
      if (parameter != 0) {
        for (CsiChannelEntry& e : g_csi) {
          if (e.handle != 0 && e.channel_class == kVoiceClass && e.tn == parameter) return hold(e);
        }
        // A named TN is never opened on demand: without a matching voice channel in the table the
        // request ends here.
        return err::kInvalidData;
      }
      for (CsiChannelEntry& e : g_csi) {
        // Channels held by media are passed over in the search itself, so a busy one does not stop
        // a later free one from being found, and hold cannot refuse here.
        if (e.handle != 0 && e.channel_class == kVoiceClass && e.requested_type == type &&
            (e.flags & (kCsiOpenedAsType2 | kCsiHeldByMedia)) == 0)
          return hold(e);
      }
    }
  }
  // Reached when a new channel is needed. The block above has ended, so g_mutex is free during the
  // link call.
  zebcsi::SwitchLink* csi = Csi();
  if (csi == nullptr) return err::kServiceDisabled;
  // Here the class goes in as 0, and the TN goes in as the requested parameter for type 2 or as 0
  // otherwise.
  std::uint16_t h = 0, tn = tn_in, channel_class = 0;
  if (err::Code rc = csi->ChannelOpen(&h, &tn, &channel_class, type); rc != 0) return static_cast<int>(rc);
  if (!IsLinkHandle(h)) {
    csi->ChannelClose(h);
    return err::kInvalidData;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_csi[h - 1] = {h, tn, channel_class, type, kCsiHeldByMedia};
  *handle = h;
  return 0;
}

namespace {

// Lets go of one holder of an entry; the channel closes when none is left.
int CsiChannelRelease(std::uint16_t handle, std::uint16_t holder, std::uint16_t other) {
  // Clears the holder's flag and closes the channel only if the other holder's flag is clear too.
  // With flags 0x6, a signalling release leaves 0x4 and returns without touching the link; the
  // media release that follows leaves 0 and closes the channel.
  if (!IsLinkHandle(handle)) return err::kInvalidHandle;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    CsiChannelEntry& e = g_csi[handle - 1];
    if (e.handle == 0) return err::kInvalidHandle;
    // A caller that does not hold the entry is refused, so releasing twice cannot take the channel
    // away from the other holder.
    if ((e.flags & holder) == 0) return err::kInvalidData;
    e.flags = static_cast<std::uint16_t>(e.flags & ~holder);
    if ((e.flags & other) != 0) return 0;
  }
  zebcsi::SwitchLink* csi = Csi();
  // If there is no link or the close fails, the entry keeps its handle with no holder, and a later
  // open can find it again. The release still reports success.
  if (csi != nullptr && csi->ChannelClose(handle) == 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Opened again by the other user meanwhile: keep it.
    if ((g_csi[handle - 1].flags & (holder | other)) == 0) g_csi[handle - 1] = {};
  }
  return 0;
}

}  // namespace

int CsiChannelReleaseSignaling(std::uint16_t handle) {
  return CsiChannelRelease(handle, kCsiHeldBySignaling, kCsiHeldByMedia);
}

int CsiChannelReleaseMedia(std::uint16_t handle) {
  return CsiChannelRelease(handle, kCsiHeldByMedia, kCsiHeldBySignaling);
}

std::uint16_t CsiChannelGetTn(std::uint16_t handle) {
  if (!IsLinkHandle(handle)) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_csi[handle - 1].tn;
}

CsiChannelEntry CsiChannelEntryGet(std::uint16_t handle) {
  if (!IsLinkHandle(handle)) return {};
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_csi[handle - 1];
}

// The entry is copied whole under the lock, but the client may go as soon as the lock is released,
// so the owner in the copy describes the moment of the call.
StimChannelEntry StimChannelEntryGet(std::uint16_t handle) {
  if (!IsLinkHandle(handle)) return {};
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_stim[handle - 1];
}

std::uint16_t LineDialHandle() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_line_dial.handle;
}

ClientRecord* LineDialOwner() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_line_dial.owner;
}

std::uint16_t WelqStatus() { return g_welq_status.load(); }

// Clears these tables alone: the slots and the listener flag in the client records and the VDI
// calls are left as they are.
void SignalingTablesReset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_csi = {};
  g_stim = {};
  g_line_dial = {};
  g_welq_status.store(0);
}

// ---- Requests -----------------------------------------------------------------------------

namespace {

int OpenWelqListener(ClientRecord* client) {
  {
    std::lock_guard<std::mutex> lock(client->resource_lock);
    // The test and the set share one lock, so of two opens for the same client just one succeeds.
    // Nothing is opened on the link: listening is a mark in the client's record that
    // PassToListeners looks at.
    if (client->res.welq_listener != 0) return err::kAlreadyInitialized;
    client->res.welq_listener = 1;
  }
  TreeResourceAdd(client, kTreeWelq, 0);
  return 0;
}

// Reserves at the resource manager, opens the channel, fills the client's slot and the table
// entry, then shows the channel in the tree. The two steps that can fail come first, so there is
// only the reservation to give back.
int OpenStimulus(ClientRecord* client, std::uint8_t type, zbmwire::SignalingChannelOpenReply* reply) {
  const std::uint16_t kind = client->kind.load();
  const std::uint16_t subtype = kind == kKindRemoteGateway ? kSubtypeKind6 : 0;
  const std::uint32_t id = ClientId(*client);
  const std::uint32_t category = SignalingCategory(kind);
  // Remembered for the whole function: the undo below must match what was really reserved, even if
  // the setting changes in between.
  const bool reserve = UseResourceManager();
  if (reserve) {
    if (err::Code rc = Rm()->SignalingReserve(id, category); rc != 0) return static_cast<int>(rc);
  }
  std::uint16_t handle = 0;
  if (int rc = CsiChannelOpenForSignaling(type, subtype, &handle); rc != 0) {
    // Uses the same id and category as the reservation; a different category would not name the
    // one that was made.
    if (reserve) Rm()->SignalingRelease(id, category);
    return rc;
  }
  {
    std::lock_guard<std::mutex> lock(client->resource_lock);
    client->res.stim[handle - 1].handle = handle;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    StimChannelEntry& e = g_stim[handle - 1];
    // Starts from an empty entry, so the name and details set by an earlier owner are not shown
    // for the new one.
    e = {};
    e.owner = client;
    // StimulusOwner compares this with the record's current generation before data is passed on.
    e.owner_generation = client->generation.load();
    e.reserved = kind == kKindRemoteGateway ? 1 : 0;
  }
  // Comes after the entry is filled, because the tree gets its text from StimChannelText, which
  // reads that entry.
  TreeResourceAdd(client, kTreeStimulus, handle - 1u);
  *reply = {type, handle, CsiChannelGetTn(handle)};
  return 0;
}

int OpenLineDial(ClientRecord* client, zbmwire::SignalingChannelOpenReply* reply) {
  const std::uint16_t kind = client->kind.load();
  if (kind != kKindRemoteGateway && kind != kKindLineDialer) return err::kInvalidParameter;
  // This test and the store further down take g_mutex separately. What keeps two opens apart is
  // the mutex that the request table names for 0x11.
  if (LineDialHandle() != 0) return err::kAlreadyInitialized;
  zebcsi::SwitchLink* csi = Csi();
  if (csi == nullptr) return err::kServiceDisabled;
  std::uint16_t handle = 0, tn = 0, channel_class = kLineDialClass;
  if (err::Code rc = csi->ChannelOpen(&handle, &tn, &channel_class, zebcsi::kLineDialType); rc != 0)
    return static_cast<int>(rc);
  // Requests and data are routed by the handle's value alone. 0 stands for no channel, 1 to 92 are
  // stimulus channels, and the WELQ handle and the VDI range have branches of their own, so a
  // line-dial handle must lie outside all of these.
  if (handle == 0 || IsLinkHandle(handle) || handle == zbmwire::kWelqHandle || IsVdiHandle(handle)) {
    // It would be taken for another channel's.
    csi->ChannelClose(handle);
    return err::kInvalidData;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_line_dial = {client, handle};
  }
  // The tree knows a line-dial channel by its handle itself, not by handle - 1 as with stimulus
  // channels; the removals use the same value.
  TreeResourceAdd(client, kTreeLineDial, handle);
  *reply = {kOpenLineDial, handle, tn};
  return 0;
}

}  // namespace

int ReqSignalingChannelOpen(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  zbmwire::SignalingChannelOpen open;
  const bool decoded = zbmwire::DecodeSignalingChannelOpen(RequestPayload(*client), &open) == 0;
  LogReq(client, "signaling channel open - type = %d", decoded ? open.type : -1);
  // Stays in place when the payload does not decode, so such a request still gets an answer.
  int result = err::kInvalidData;
  zbmwire::SignalingChannelOpenReply reply;
  if (decoded) {
    switch (open.type) {
      case kOpenWelq:
        result = OpenWelqListener(client);
        reply = {kOpenWelq, zbmwire::kWelqHandle, 0};
        break;
      case kOpenStimulus:
      case kOpenStimulusType2:
        result = OpenStimulus(client, open.type, &reply);
        break;
      case kOpenVdiFirst:
      case kOpenVdiNumbered:
      case kOpenVdiLast: {
        std::uint16_t handle = 0;
        const VdiCalls vdi = Vdi();
        result = vdi.channel_open != nullptr ? vdi.channel_open(client, &handle) : static_cast<int>(err::kNotSupported);
        reply = {open.type, handle, 0};
        break;
      }
      case kOpenLineDial:
        result = OpenLineDial(client, &reply);
        break;
      default:
        result = err::kInvalidParameter;
        break;
    }
  }
  std::vector<std::uint8_t> payload;
  zbmwire::EncodeSignalingChannelOpenReply(reply, &payload);
  Answer(client, result, payload);
  if (result == 0) {
    LogRsp(client, "signaling channel open - result = %ld, hChannel = %X, TN = %04X", 0L,
           static_cast<unsigned>(reply.handle), static_cast<unsigned>(reply.tn));
  } else {
    LogRsp(client, "signaling channel open - result = %ld", static_cast<long>(result));
  }
  // The status follows the answer, so the client knows the handle before a notice about it
  // arrives. A WELQ listener gets the status the link reported last, a stimulus channel a fixed
  // one. Testing result first also keeps open.type from being used when decoding failed.
  if (result == 0 && open.type == kOpenWelq) SendStatus(client, zbmwire::kWelqHandle, g_welq_status.load());
  if (result == 0 && (open.type == kOpenStimulus || open.type == kOpenStimulusType2))
    SendStatus(client, reply.handle, kStimulusOpenStatus);
  return result;
}

namespace {

// The handle's value selects the branch: WELQ, VDI, line-dial, then stimulus. A handle in the
// stimulus range that belongs to another client gets the same kInvalidHandle as one that is not
// open.
int CloseChannel(ClientRecord* client, std::uint16_t handle) {
  if (handle == zbmwire::kWelqHandle) {
    {
      std::lock_guard<std::mutex> lock(client->resource_lock);
      if (client->res.welq_listener == 0) return err::kInvalidHandle;
      // Only the mark is cleared. The type ranges stay in the record, so they apply again if the
      // same connection reopens the channel without configuring it.
      client->res.welq_listener = 0;
    }
    TreeResourceRemove(client, kTreeWelq, 0);
    return 0;
  }
  if (IsVdiHandle(handle)) {
    const VdiCalls vdi = Vdi();
    return vdi.channel_close != nullptr ? vdi.channel_close(client, handle) : static_cast<int>(err::kNotSupported);
  }
  if (OwnsLineDial(client, handle)) {
    zebcsi::SwitchLink* csi = Csi();
    if (csi == nullptr) return err::kServiceDisabled;
    // If the link refuses, the owner and the tree node are kept, so the client can try the close
    // again.
    if (err::Code rc = csi->ChannelClose(handle); rc != 0) return static_cast<int>(rc);
    TreeResourceRemove(client, kTreeLineDial, handle);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_line_dial = {};
    return 0;
  }
  if (!OwnsStimulus(client, handle)) return err::kInvalidHandle;
  std::uint16_t reserved = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied out now because ClearStimulus wipes the entry.
    reserved = g_stim[handle - 1].reserved;
  }
  // Gives up signalling's hold only; a channel that media also holds stays open on the link. A
  // failure leaves the client as owner.
  if (int rc = CsiChannelReleaseSignaling(handle); rc != 0) return rc;
  if (UseResourceManager()) Rm()->SignalingRelease(ClientId(*client), reserved);
  ClearStimulus(client, handle);
  return 0;
}

}  // namespace

int ReqSignalingChannelClose(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  std::uint16_t handle = 0;
  const bool decoded = zbmwire::DecodeHandle(RequestPayload(*client), &handle) == 0;
  LogReq(client, "signaling channel close - hChannel = %X", static_cast<unsigned>(handle));
  const int result = decoded ? CloseChannel(client, handle) : static_cast<int>(err::kInvalidData);
  AnswerHandle(client, result, handle);
  LogRsp(client, "signaling channel close - result = %ld", static_cast<long>(result));
  return result;
}

int ReqSignalingChannelQuery(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  std::uint16_t handle = 0;
  const bool decoded = zbmwire::DecodeHandle(RequestPayload(*client), &handle) == 0;
  LogReq(client, "signaling channel query - hChannel = %X", static_cast<unsigned>(handle));
  int result = err::kInvalidData;
  std::uint16_t sort = 0;
  zbmwire::WelqRanges ranges{};
  // The empty branch keeps kInvalidData from above, and the tests on the handle are skipped.
  if (!decoded) {
  } else if (handle == zbmwire::kWelqHandle) {
    std::lock_guard<std::mutex> lock(client->resource_lock);
    result = client->res.welq_listener != 0 ? 0 : static_cast<int>(err::kInvalidHandle);
    // Copied under the lock so that a change of the ranges cannot be read half done. Without a
    // listener the copy does not reach the client, as the answer then carries no payload.
    ranges = client->res.welq_ranges;
  } else if (IsVdiHandle(handle) || IsLineDial(handle)) {
    result = err::kNotSupported;
  } else if (OwnsStimulus(client, handle)) {
    result = 0;
    // Tells the two kinds of answer apart: 1 for a stimulus channel the client owns, 0 for WELQ.
    sort = 1;
  } else {
    result = err::kInvalidHandle;
  }
  std::vector<std::uint8_t> payload;
  // The layout is the handle, the sort and then the ranges, which are all zero for a stimulus
  // channel, so the payload has the same length for both sorts.
  zbmwire::AppendU16(&payload, handle);
  zbmwire::AppendU16(&payload, sort);
  payload.insert(payload.end(), ranges.begin(), ranges.end());
  Answer(client, result, payload);
  LogRsp(client, "signaling channel query - result = %ld", static_cast<long>(result));
  return result;
}

int ReqSignalingChannelConfigure(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  zbmwire::SignalingChannelConfigure configure;
  const bool decoded = DecodePayload(client, zbmwire::DecodeSignalingChannelConfigure, &configure) == 0;
  const std::uint16_t handle = configure.handle;
  LogReq(client, "signaling channel configure - hChannel = %X", static_cast<unsigned>(handle));
  int result = err::kInvalidData;
  if (!decoded) {
  } else if (handle == zbmwire::kWelqHandle) {
    std::lock_guard<std::mutex> lock(client->resource_lock);
    if (client->res.welq_listener != 0) {
      // The ranges are replaced as a whole under the lock that PassToListeners takes to read them,
      // so a notice is tested against the old set or the new one, never a mixture.
      client->res.welq_ranges = configure.ranges;
      result = 0;
    } else {
      result = err::kInvalidHandle;
    }
  } else if (IsVdiHandle(handle) || IsLineDial(handle) || IsLinkHandle(handle)) {
    result = err::kNotSupported;
  } else {
    result = err::kInvalidHandle;
  }
  AnswerHandle(client, result, handle);
  LogRsp(client, "signaling channel configure - result = %ld", static_cast<long>(result));
  return result;
}

namespace {

using SendTicket = zebcsi::SwitchLink::SendTicket;

// Sequence 0 marks a ticket with no send started on the link, which ReqSignalingDataSend uses to
// answer at once. Besides errors it also carries the result of the VDI call, whatever its value.
SendTicket Failed(int result) { return SendTicket{0, static_cast<err::Code>(result)}; }

SendTicket StartOnWelq(ClientRecord* client, zbmwire::Bytes data) {
  if (!Listens(*client)) return Failed(err::kInvalidHandle);
  constexpr std::size_t kWhatByte = 12;
  // The size test allows for index 12, so at least 13 bytes are needed. A 13-byte message with
  // 0x74 first, 11 at index 11 and 0 at index 12 is refused; the same message cut to 12 bytes is
  // not taken for the query.
  if (data.size() > kWhatByte && data[0] == kWelqFunctional && data[11] == kWelqQueryClass &&
      data[kWhatByte] == kAddressQuery)
    return Failed(err::kAccessDenied);
  zebcsi::SwitchLink* csi = Csi();
  if (csi == nullptr) return Failed(err::kServiceDisabled);
  return csi->SendStart(zbmwire::kWelqHandle, zebcsi::kSignaling, data.data(), data.size());
}

// Does not look at ownership: the caller must have established that the client owns the stimulus
// or line-dial channel.
SendTicket StartOnChannel(std::uint16_t handle, zbmwire::Bytes data) {
  zebcsi::SwitchLink* csi = Csi();
  if (csi == nullptr) return Failed(err::kServiceDisabled);
  return csi->SendStart(handle, zebcsi::kSignaling, data.data(), data.size());
}

// The core's answer to a started send, its line and the client's answer.
int FinishSend(ClientRecord* client, std::uint16_t handle, zbmwire::Bytes data, const SendTicket& ticket) {
  zebcsi::SwitchLink* csi = Csi();
  // The link may have gone since the send was started; the result stored in the ticket then stands
  // in for the final one.
  int result = static_cast<int>(csi != nullptr ? csi->SendFinish(ticket) : ticket.result);
  const bool welq = handle == zbmwire::kWelqHandle;
  // Only data that went out is dumped, so the tx lines show no refused sends. Handles other than
  // WELQ, VDI ones included, follow the stimulus bit.
  if (result == 0 && LogOn(welq ? kLogWelq : kLogStimulus)) {
    char prefix[32];
    if (welq) {
      std::snprintf(prefix, sizeof prefix, "WELQ tx (%d) ", static_cast<int>(client->index));
    } else {
      std::snprintf(prefix, sizeof prefix, "S%03X tx ", static_cast<unsigned>(handle));
    }
    LogHexDump(prefix, data);
  }
  if (result != 0) LogError("Signaling data send failed - channel %d - error %d", handle, result);
  AnswerHandle(client, result, handle);
  return result;
}

}  // namespace

// The send takes its place on the link under the row's mutex, which keeps the
// sends in order; the write and the wait for the core's answer come after the
// mutex, so the other clients' sends queue meanwhile. With the send's hex line on, the whole send
// stays under the mutex so that those lines keep the order of the sends.
int ReqSignalingDataSend(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  zbmwire::SignalingDataSend send;
  const err::Code decoded = DecodePayload(client, zbmwire::DecodeSignalingDataSend, &send);
  const std::uint16_t handle = send.handle;
  SendTicket ticket;
  if (decoded != 0) {
    ticket = Failed(static_cast<int>(decoded));
  } else if (handle == zbmwire::kWelqHandle) {
    ticket = StartOnWelq(client, send.data);
  } else if (IsVdiHandle(handle)) {
    const VdiCalls vdi = Vdi();
    // The VDI call has finished its work when it returns, so its result is wrapped in a ticket and
    // answered by the same path as the others.
    ticket = Failed(vdi.data_send != nullptr ? vdi.data_send(client) : static_cast<int>(err::kNotSupported));
  } else if (OwnsStimulus(client, handle) || OwnsLineDial(client, handle)) {
    ticket = StartOnChannel(handle, send.data);
  } else {
    ticket = Failed(err::kInvalidHandle);
  }
  const zbmwire::Bytes data = send.data;
  if (ticket.sequence == 0 || LogOn(handle == zbmwire::kWelqHandle ? kLogWelq : kLogStimulus))
    return FinishSend(client, handle, data, ticket);
  // The lambda takes copies of the handle, the data and the ticket, since it may run when this
  // function's locals are gone.
  return DispatchAfterRelease([client, handle, data, ticket] { return FinishSend(client, handle, data, ticket); });
}

int ReqSignalingChannelDetailsSet(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  zbmwire::SignalingChannelDetailsSet set;
  const bool decoded = DecodePayload(client, zbmwire::DecodeSignalingChannelDetailsSet, &set) == 0;
  const std::uint16_t handle = set.handle;
  LogReq(client, "signaling channel details set - hChannel = %X", static_cast<unsigned>(handle));
  int result = err::kInvalidData;
  if (!decoded) {
  } else if (handle == zbmwire::kWelqHandle || IsLineDial(handle)) {
    result = err::kNotSupported;
  } else if (IsVdiHandle(handle)) {
    const VdiCalls vdi = Vdi();
    result = vdi.channel_details_set != nullptr ? vdi.channel_details_set(client, handle, set.flags, set.name, set.details)
                                                : static_cast<int>(err::kNotSupported);
  } else if (OwnsStimulus(client, handle)) {
    zbmwire::StimDetails details;
    const bool with_details = (set.flags & zbmwire::kDetailsSetDetails) != 0;
    // Decoded before anything is changed, so a bad details block leaves the name as it was, even
    // if the request carries a new one.
    if (with_details && zbmwire::DecodeStimDetails(set.details, &details) != 0) {
      result = err::kInvalidData;
    } else {
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        StimChannelEntry& e = g_stim[handle - 1];
        if ((set.flags & zbmwire::kDetailsSetName) != 0) {
          // Clearing first removes the tail of a longer old name. At most kNameSize - 1 characters
          // are copied, so the last byte stays NUL and a longer name is cut.
          e.name.fill('\0');
          std::copy_n(set.name.data(), std::min(set.name.size(), kNameSize - 1), e.name.begin());
        }
        if (with_details) e.details = details;
      }
      // Called after g_mutex is released: the text function registered for these channels,
      // StimChannelText, locks it again.
      TreeResourceUpdate(client, kTreeStimulus, handle - 1u);
      if (LogOn(kLogDetails)) {
        char text[kLogTextMax];
        StimChannelText(text, sizeof text, handle - 1u);
        LogDetail(kLogDetails, "STIM %03X details: %s", static_cast<unsigned>(handle), text);
      }
      result = 0;
    }
  } else {
    // Only the owner sets what its channel shows.
    result = err::kInvalidHandle;
  }
  AnswerHandle(client, result, handle);
  LogRsp(client, "signaling channel details set - result = %ld", static_cast<long>(result));
  return result;
}

// Runs as the client release hook. Failures on the link do not stop it, because a record still
// naming a departed client would block its channels for others.
int SignalingReleaseClient(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  bool listened = false;
  std::vector<std::uint16_t> handles;
  {
    std::lock_guard<std::mutex> lock(client->resource_lock);
    listened = client->res.welq_listener != 0;
    client->res.welq_listener = 0;
    // The handles are copied out because the work below calls the link and the tree, and
    // ClearStimulus takes resource_lock again.
    for (const ResourceSlot& slot : client->res.stim) {
      if (slot.handle != 0) handles.push_back(slot.handle);
    }
  }
  if (listened) TreeResourceRemove(client, kTreeWelq, 0);
  for (std::uint16_t handle : handles) {
    if (!IsLinkHandle(handle)) continue;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // A slot whose entry another client owns now is only forgotten.
      if (g_stim[handle - 1].owner != client) {
        // The one place where both locks are held together, g_mutex first. The continue leaves
        // both scopes and so releases them.
        std::lock_guard<std::mutex> slot_lock(client->resource_lock);
        client->res.stim[handle - 1] = {};
        continue;
      }
    }
    // The result is not needed, as the entry is cleared either way. If media also holds the
    // channel, it stays open until media lets go.
    CsiChannelReleaseSignaling(handle);
    ClearStimulus(client, handle);
  }
  std::uint16_t line_dial = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_line_dial.owner == client) line_dial = g_line_dial.handle;
  }
  if (line_dial != 0) {
    // Unlike the close request, this forgets the channel even when the link refuses or is missing.
    // Otherwise the handle would stay set and later line-dial opens would get kAlreadyInitialized.
    if (zebcsi::SwitchLink* csi = Csi()) csi->ChannelClose(line_dial);
    TreeResourceRemove(client, kTreeLineDial, line_dial);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_line_dial = {};
  }
  return 0;
}

// ---- Switch-link callbacks -------------------------------------------------------------------

int CsiDriverEventCallback(std::span<const std::uint8_t> notice) {
  zbmwire::Notice n;
  if (zbmwire::DecodeNotice(notice, &n) != 0) return err::kInvalidData;
  switch (n.code) {
    case zbmwire::notice::kSignalingStatus: {
      std::uint16_t status = 0;
      // The payload holds the handle and then the status, 16 bits each, so the status starts at
      // offset 2.
      if (!zbmwire::GetU16(n.payload, 2, &status)) return err::kInvalidData;
      // Stored before the listeners are looked at. A client that begins to listen too late for
      // this notice then reads the new value when its open request sends the status.
      g_welq_status.store(status);
      PassToListeners(notice, Listeners::kAll);
      return 0;
    }
    case zbmwire::notice::kSignalingData:
      return OnWelqData(notice, n.payload);
    case zebcsi::kNoticeLinkLost:
      OnLinkLost();
      return 0;
    case zebcsi::kNoticeExit:
      LogError("Exiting due to a request from the driver");
      MainWndPostClose();
      return 0;
    default:
      return err::kNotSupported;
  }
}

int CsiSignalingDataCallback(std::span<const std::uint8_t> notice) {
  if (notice.empty()) return err::kInvalidParameter;
  zbmwire::SignalingData data;
  if (zbmwire::DecodeSignalingDataNotice(notice, &data) != 0) return err::kInvalidData;
  // Logged before the owner is looked up, so data for a channel that nobody owns still leaves a
  // line.
  if (LogOn(kLogStimulus)) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "S%03X rx ", static_cast<unsigned>(data.handle));
    LogHexDump(prefix, data.data);
  }
  if (!IsLinkHandle(data.handle)) {
    ClientRecord* owner = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Outside 1 to 92 only the line-dial channel can receive data here. The handle and its owner
      // are read under one lock so that they belong together.
      if (g_line_dial.handle == 0 || g_line_dial.handle != data.handle) return err::kInvalidData;
      owner = g_line_dial.owner;
    }
    if (owner == nullptr) return err::kInvalidData;
    if (owner->index == kInternalClient) return ClientSendMessage(owner, notice);
    return PipeWriteMessage(notice, owner);
  }
  const std::optional<ClientRef> owner = StimulusOwner(data.handle);
  if (!owner) return err::kInvalidData;
  // The internal client has no pipe instance, so its messages go through ClientSendMessage instead
  // of a pipe write.
  if (owner->index == kInternalClient) return ClientSendMessage(&g_clients[kInternalClient], notice);
  return PipeWriteMessageTo(notice, *owner);
}

// ---- Texts -------------------------------------------------------------------------------------

void LogHexDump(std::string_view prefix, std::span<const std::uint8_t> data) {
  std::string line(prefix);
  for (std::uint8_t byte : data) {
    // The length is tested before a byte is added, so a line may pass the limit by up to three
    // characters. With the 8-character prefix "S005 tx ", 81 bytes give 251 characters, one more
    // byte gives 254, and then the line ends.
    if (line.size() > kHexDumpMax) break;
    bytes::AppendHexByte(&line, byte);
    line += ' ';
  }
  LogWrite(kSeverityInformation, line);
}

int StimChannelText(char* buffer, std::size_t size, std::size_t index) {
  // The longest heading, such as "STIM 05C (1234)", has 15 characters and fits 16 bytes with its
  // NUL.
  constexpr std::size_t kMinBuffer = 16;
  if (buffer == nullptr || size < kMinBuffer || index >= kCsiChannels) return err::kInvalidParameter;
  const auto handle = static_cast<std::uint16_t>(index + 1);
  const CsiChannelEntry csi = CsiChannelEntryGet(handle);
  const StimChannelEntry stim = StimChannelEntryGet(handle);
  const std::size_t limit = size - 1;
  // The table keeps the TN in the link's byte order; swapped for display, 0x2C01 becomes 0x012C
  // and prints as 12C.
  const auto tn = static_cast<std::uint16_t>((csi.tn >> 8) | (csi.tn << 8));
  std::string text;
  AppendFormat(&text, limit, "STIM %03X (%03X)", static_cast<unsigned>(handle), static_cast<unsigned>(tn));
  // A free entry counts as unidentified, which leaves just the heading. The kind decides how the
  // details are read: as addresses for kinds 2 and 3, and as a role word in address1 for kind 4.
  const std::uint16_t kind = stim.owner != nullptr ? stim.owner->kind.load() : kKindUnidentified;
  if (kind == kKindTerminalProxy || kind == kKindGateway) {
    AppendFormat(&text, limit, "%s", AddressTextOf("", stim.details, limit).c_str());
  } else if (kind == kKindFeatureApplications) {
    if (const char* role = RoleText(stim.details.address1)) AppendFormat(&text, limit, " %s", role);
    if (const std::string first = FieldText(stim.details.first_text); !first.empty())
      AppendFormat(&text, limit, " %s", first.c_str());
    if (const std::string dn = FieldText(stim.details.dn); !dn.empty()) AppendFormat(&text, limit, " %s", dn.c_str());
  }
  const std::string name = SafeText(std::string_view(stim.name.data(), stim.name.size()), kNameSize - 1);
  // The name is added only if the two blanks and at least one character of it still fit.
  if (!name.empty() && text.size() + 2 < limit) AppendFormat(&text, limit, "  %s", name.c_str());
  FillBuffer(buffer, size, text);
  return 0;
}

void AddressText(char* buffer, std::size_t size, const char* prefix, const zbmwire::StimDetails& details) {
  // A size of 0 has to be caught here, since size - 1 would wrap to a huge limit.
  if (buffer == nullptr || size == 0) return;
  FillBuffer(buffer, size, AddressTextOf(prefix, details, size - 1));
}

int DeviceNameByAddress(std::uint32_t address, std::uint16_t port, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return err::kInvalidParameter;
  for (std::uint16_t handle = zebcsi::kFirstHandle; handle <= zebcsi::kLastHandle; ++handle) {
    const StimChannelEntry e = StimChannelEntryGet(handle);
    if (e.owner == nullptr) continue;
    const std::uint16_t kind = e.owner->kind.load();
    // Kinds 2 and 3 are the ones whose address1 is shown as an address, so a kind-4 role word that
    // happens to equal the address is not matched. The lowest handle that matches wins.
    if ((kind != kKindTerminalProxy && kind != kKindGateway) || e.details.address1 != address ||
        e.details.port1_two_address != port)
      continue;
    std::string text;
    const std::size_t limit = size - 1;
    if (const std::string dn = FieldText(e.details.dn); !dn.empty()) AppendFormat(&text, limit, "DN %s  ", dn.c_str());
    AppendFormat(&text, limit, "%s", SafeText(std::string_view(e.name.data(), e.name.size()), kNameSize - 1).c_str());
    FillBuffer(buffer, size, text);
    return 0;
  }
  // The buffer is left untouched in this case, so the caller must not use it.
  return err::kNotFound;
}

// ---- Registration ------------------------------------------------------------------------

void SignalingVdiCallsSet(const VdiCalls& calls) {
  std::lock_guard<std::mutex> lock(g_vdi_mutex);
  // All four calls are replaced together. A request that has already fetched its copy through Vdi
  // finishes with the old set.
  g_vdi = calls;
}

// The request table holds no handler for these rows, so until this has run their requests cannot
// reach the functions above.
void SignalingHandlersRegister() {
  RequestHandlerSet(zbmwire::req::kSignalingChannelOpen, ReqSignalingChannelOpen);
  RequestHandlerSet(zbmwire::req::kSignalingChannelClose, ReqSignalingChannelClose);
  RequestHandlerSet(zbmwire::req::kSignalingChannelQuery, ReqSignalingChannelQuery);
  RequestHandlerSet(zbmwire::req::kSignalingChannelConfigure, ReqSignalingChannelConfigure);
  RequestHandlerSet(zbmwire::req::kSignalingDataSend, ReqSignalingDataSend);
  RequestHandlerSet(zbmwire::req::kSignalingChannelDetailsSet, ReqSignalingChannelDetailsSet);
  ClientHooks hooks;
  hooks.release = SignalingReleaseClient;
  ClientHooksAdd(hooks);
  TreeResourceTextSet(kTreeStimulus, StimChannelText);
}

}  // namespace kvt::zbm
