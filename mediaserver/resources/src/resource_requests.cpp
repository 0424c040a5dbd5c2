/*
 * Serves client requests by reading little-endian fields from the payload, logging them, calling
 * the resource manager or the switch link, and answering with the result. The FW reserve, release
 * and modify requests differ: they go through the pending table, and the answer may come later.
 * Hardware events take the opposite way in: a description is checked first, then the record goes
 * to the manager, whose reply may complete a pending request. Notices from the manager are passed
 * on to sets of monitoring clients. ResourcesHandlersRegister connects all of this and has to run
 * before requests or notices can arrive here.
 */
#include "mediaserver/resources/resource_requests.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "mediaserver/core/api_mutex.h"
#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/resources/pending_requests.h"
#include "mediaserver/server/dispatch.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/server/request_log.h"
#include "mediaserver/tree/tree_model.h"
#include "platform/bytes.h"
#include "platform/sync.h"

namespace kvt::zbm {
namespace {

using zebresmgr::kUdpPortSlots;

// Payload readers that give 0 past the end; a short payload is refused by
// the handlers that need its fields.
struct Payload {
  zbmwire::Bytes bytes;
  // The readers ask for the end of the field, so one that is cut off also reads as 0: U32(2) needs
  // 6 bytes. A 0 may thus be a real value or a missing one, and only Has tells them apart.
  bool Has(std::size_t n) const { return bytes.size() >= n; }
  std::uint16_t U16(std::size_t at) const { return Has(at + 2) ? bytes::ReadLe16(bytes.data() + at) : 0; }
  std::uint32_t U32(std::size_t at) const { return Has(at + 4) ? bytes::ReadLe32(bytes.data() + at) : 0; }
};

Payload PayloadOf(const ClientRecord* client) { return {RequestPayload(*client)}; }

// The response code is derived from the request's own code, so one helper serves every handler.
// The result is both sent and returned, which lets a handler end with this call.
int Answer(ClientRecord* client, int result, zbmwire::Bytes payload = {}) {
  ReqSendResponse(client, RequestId(*client), zbmwire::ResponseCode(RequestCode(*client)),
                  static_cast<std::uint32_t>(result), payload);
  return result;
}

// Answers and writes the response line "<what> - result = %ld".
int AnswerLogged(ClientRecord* client, const char* what, int result, zbmwire::Bytes payload = {}) {
  Answer(client, result, payload);
  LogRsp(client, "%s - result = %ld", what, static_cast<long>(result));
  return result;
}

zebresmgr::ResourceManager* Manager() { return Rm(); }
// Also the answer when the switch link is absent, so a client sees the same code for either
// missing library.
int NoManager() { return err::kNotSupported; }

// ---- Hardware checks -------------------------------------------------------------

struct HardwareCheck {
  // Goes into the start-up abort and is also what CsiHardwareEventCallback returns.
  std::uint32_t code;
  std::uint32_t event_id;
  const char* text;
};
constexpr HardwareCheck kUnsupported{50, 0xC0FF0BBB, "Unsupported hardware detected - aborting"};
constexpr HardwareCheck kBadLinks{1610, 0xC0FF0BBC, "Invalid configuration - aborting"};
constexpr HardwareCheck kUploadMode{2404, 0xC0FF0BB8, "ZVQ Driver is in the core upload mode - aborting"};
constexpr HardwareCheck kRmDisabled{1341, 0xC0FF0BBD, "Resource Manager disabled by ZVQ Driver - aborting"};

// The first failing check wins, so the order decides which abort is recorded: card type 1 with no
// links gives 50, not 1610. Null means that all checks passed.
const HardwareCheck* FailedCheck(const zebcsi::HardwareDescription& d) {
  if (d.card_type != 0 && d.card_type != 2) return &kUnsupported;
  if (d.kx64_count < 1 || d.kx64_count > static_cast<int>(zebcsi::kMaxKx64Links)) return &kBadLinks;
  if ((d.driver_flags & zebcsi::kDriverFlagCoreUploadMode) != 0) return &kUploadMode;
  // Card type 0 is let through without the resource manager flag; of the two accepted types, only
  // type 2 needs it.
  if ((d.driver_flags & zebcsi::kDriverFlagResourceManagerEnabled) == 0 && d.card_type != 0) return &kRmDisabled;
  return nullptr;
}

}  // namespace

// ---- Client address ---------------------------------------------------------------

int ReqClientAddressAssign(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  LogReq(client, "client address assign");
  std::uint16_t lad = 0, stnx = 0;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(client->resource_lock);
    // A nonzero LAD means that the client already holds an address; a client has one at a time.
    // The lock covers only this look at the field and is not held during the manager's call.
    if (client->res.lad != 0) result = err::kAlreadyRegistered;
  }
  if (result == 0) {
    zebresmgr::ResourceManager* rm = Manager();
    result = rm != nullptr ? static_cast<int>(rm->ClientAddressAssign(ClientId(*client), &lad, &stnx)) : NoManager();
  }
  if (result == 0) {
    {
      std::lock_guard<std::mutex> lock(client->resource_lock);
      // Stored only after the manager has agreed, because ReqClientAddressFree compares against
      // this LAD and the tree entry stands for it.
      client->res.lad = lad;
      client->res.stnx = stnx;
    }
    TreeResourceAdd(client, kTreeAddress, 0);
  }
  // The answer is 4 bytes on success and on failure alike. When the client already had an address
  // the manager was not asked, and both words are 0.
  Answer(client, result, bytes::Writer{}.U16(lad).U16(stnx).Take());
  if (result == 0) {
    LogRsp(client, "client address assign - result = %ld, LAD = %04X, STNX = %04X", 0L, lad, stnx);
  } else {
    LogRsp(client, "client address assign - result = %ld", static_cast<long>(result));
  }
  return result;
}

int ReqClientAddressFree(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const Payload p = PayloadOf(client);
  const std::uint16_t lad = p.U16(0);
  LogReq(client, "client address free - LAD = %X", lad);
  int result = 0;
  std::uint16_t held = 0;
  {
    std::lock_guard<std::mutex> lock(client->resource_lock);
    held = client->res.lad;
  }
  // The test for a held LAD of 0 matters: without it, a client with no address that asks to free
  // LAD 0 would match and reach the manager.
  if (!p.Has(2) || held == 0 || held != lad) {
    result = err::kInvalidData;
  } else {
    zebresmgr::ResourceManager* rm = Manager();
    result = rm != nullptr ? static_cast<int>(rm->ClientAddressFree(ClientId(*client), lad)) : NoManager();
  }
  if (result == 0) {
    // The tree entry and the stored address go only after the manager has freed it. After a
    // failure both stay, and the client can ask again with the same LAD.
    TreeResourceRemove(client, kTreeAddress, 0);
    std::lock_guard<std::mutex> lock(client->resource_lock);
    client->res.lad = 0;
    client->res.stnx = 0;
  }
  return AnswerLogged(client, "client address free", result, bytes::Writer{}.U16(lad).Take());
}

// ---- UDP ports ---------------------------------------------------------------------

int ReqUdpPortsAssign(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const Payload p = PayloadOf(client);
  const std::uint32_t premium = p.U32(0);
  const std::uint16_t count = p.U16(4);
  LogReq(client, "UDP ports assign - %d %s ports", count, premium != 0 ? "premium" : "");
  std::array<std::uint16_t, kUdpPortSlots> ports{};
  int result = 0;
  // The request is a u32 premium flag and a u16 count, 6 bytes in all. The count is bounded
  // because the manager gets a plain pointer to an array of kUdpPortSlots entries.
  if (!p.Has(6) || count > kUdpPortSlots) {
    result = err::kInvalidParameter;
  } else {
    zebresmgr::ResourceManager* rm = Manager();
    result = rm != nullptr ? static_cast<int>(rm->UdpPortsAssign(ClientId(*client), premium, count, ports.data()))
                           : NoManager();
  }
  bytes::Writer w;
  w.U32(premium).U16(count);
  // Writes every slot, not just count of them, so the answer has a fixed length of 6 + 2 *
  // kUdpPortSlots bytes. Slots that were not filled are 0.
  for (std::uint16_t port : ports) w.U16(port);
  return AnswerLogged(client, "UDP ports assign", result, w.Take());
}

int ReqUdpPortsFree(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const Payload p = PayloadOf(client);
  const std::uint16_t count = p.U16(0);
  LogReq(client, "UDP ports free - %d ports", count);
  std::array<std::uint16_t, kUdpPortSlots> ports{};
  int result = 0;
  // More ports than the slots hold, or than the request carries: refused
  // whole, so that no port is freed on a guess.
  if (!p.Has(2) || count > kUdpPortSlots || !p.Has(2 + 2u * count)) {
    result = err::kInvalidParameter;
  } else {
    for (std::uint16_t i = 0; i < count; ++i) ports[i] = p.U16(2 + 2u * i);
    zebresmgr::ResourceManager* rm = Manager();
    result = rm != nullptr ? static_cast<int>(rm->UdpPortsFree(ClientId(*client), count, ports.data())) : NoManager();
  }
  bytes::Writer w;
  // Echoes the count as the client sent it, even when it was refused; the slots are then all 0.
  w.U16(count);
  for (std::uint16_t port : ports) w.U16(port);
  return AnswerLogged(client, "UDP ports free", result, w.Take());
}

// ---- Limits, FW resources ----------------------------------------------------------------

int ReqResourceLimits(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  LogReq(client, "Resource limits");
  // Starts as zeros and is sent whole whatever the result, so a client has to look at the result
  // before it uses the limits.
  std::array<std::uint8_t, zebresmgr::kLimitsSize> limits{};
  zebresmgr::ResourceManager* rm = Manager();
  const int result = rm != nullptr ? static_cast<int>(rm->ResourceLimits(ClientId(*client), limits.data())) : NoManager();
  return AnswerLogged(client, "resource limits", result, limits);
}

namespace {

// Gives the request to the pending table. A nonzero result means that nothing was answered, so the
// answer is sent here. On 0 the answer belongs to AsyncRequestComplete, which may already have
// sent it; answering here as well would give the client two.
int FwRequest(ClientRecord* client, std::uint16_t answer_code, const char* what) {
  const int result = AsyncRequestStart(client, RequestId(*client), answer_code);
  if (result != 0) AnswerLogged(client, what, result);
  return result;
}

}  // namespace

int ReqFwResourcesReserve(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  // Read for the log line only; AsyncRequestStart reads the payload again for the call, and both
  // give 0 for a missing word.
  LogReq(client, "FW resources reserve - caps = %X", PayloadOf(client).U32(0));
  return FwRequest(client, kAnswerFwReserve, "FW resources reserve");
}

int ReqFwResourcesRelease(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  LogReq(client, "FW resources release - hResources = %X", PayloadOf(client).U32(0));
  return FwRequest(client, kAnswerFwRelease, "FW resources release");
}

int ReqFwResourcesModify(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const Payload p = PayloadOf(client);
  LogReq(client, "FW resources modify - hResources = %X, caps = %X", p.U32(8), p.U32(0));
  return FwRequest(client, kAnswerFwModify, "FW resources modify");
}

// Unlike its three neighbours this is answered within the call and takes no row in the pending
// table. A payload shorter than 4 bytes asks with caps 0.
int ReqFwResourcesQuery(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const std::uint32_t caps = PayloadOf(client).U32(0);
  LogReq(client, "FW resources query - caps = %X", caps);
  std::uint32_t word = 0;
  zebresmgr::ResourceManager* rm = Manager();
  const int result = rm != nullptr ? static_cast<int>(rm->FwResourcesQuery(ClientId(*client), caps, &word)) : NoManager();
  return AnswerLogged(client, "FW resources query", result, bytes::Writer{}.U32(word).Take());
}

// ---- Configurations -------------------------------------------------------------------

int ReqRmConfigurationQuery(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const std::uint16_t index = PayloadOf(client).U16(0);
  LogReq(client, "RM configuration query - index %d", index);
  std::array<std::uint8_t, zebresmgr::kConfigurationSize> config{};
  zebresmgr::ResourceManager* rm = Manager();
  const int result = rm != nullptr ? static_cast<int>(rm->ConfigurationQuery(index, config.data())) : NoManager();
  bytes::Writer w;
  // The index comes before the block so that the client can match the answer to its question.
  // After a failure the same length is sent.
  w.U16(index).Bytes(config);
  return AnswerLogged(client, "RM configuration query", result, w.Take());
}

int ReqRmConfigurationSave(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const Payload p = PayloadOf(client);
  const std::uint16_t index = p.U16(0);
  LogReq(client, "RM configuration save - index %d", index);
  // This code stands unless the payload is long enough; a short one is refused before the manager
  // is called. The other set and save handlers below do the same.
  int result = err::kInvalidParameter;
  // The manager gets a bare pointer with no length, so the whole block must be present: 2 bytes of
  // index and then kConfigurationSize bytes.
  if (p.Has(2 + zebresmgr::kConfigurationSize)) {
    zebresmgr::ResourceManager* rm = Manager();
    result = rm != nullptr ? static_cast<int>(rm->ConfigurationSave(index, p.bytes.data() + 2)) : NoManager();
  }
  return AnswerLogged(client, "RM configuration save", result, bytes::Writer{}.U16(index).Take());
}

int ReqRmActiveConfigurationGet(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  LogReq(client, "RM active configuration get");
  std::uint16_t index = 0;
  zebresmgr::ResourceManager* rm = Manager();
  const int result = rm != nullptr ? static_cast<int>(rm->ActiveConfigurationGet(&index)) : NoManager();
  return AnswerLogged(client, "RM active configuration get", result, bytes::Writer{}.U16(index).Take());
}

int ReqRmActiveConfigurationSet(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const Payload p = PayloadOf(client);
  const std::uint16_t index = p.U16(0);
  LogReq(client, "RM active configuration set - index %d", index);
  std::uint32_t word = 0;
  int result = err::kInvalidParameter;
  // A u16 index and a u32 at offset 2, hence 6 bytes. The answer repeats the index and adds a word
  // that the manager fills in; it stays 0 when the manager was not called.
  if (p.Has(6)) {
    zebresmgr::ResourceManager* rm = Manager();
    result = rm != nullptr ? static_cast<int>(rm->ActiveConfigurationSet(index, p.U32(2), &word)) : NoManager();
  }
  return AnswerLogged(client, "RM active configuration set", result, bytes::Writer{}.U16(index).U32(word).Take());
}

int ReqDspConfigurationQuery(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  LogReq(client, "DSP configuration query");
  std::uint16_t value = 0;
  // The DSP configuration belongs to the switch link, so these two handlers go to Csi() and not to
  // the resource manager.
  zebcsi::SwitchLink* csi = Csi();
  const int result = csi != nullptr ? static_cast<int>(csi->DspConfigurationQuery(&value)) : NoManager();
  return AnswerLogged(client, "DSP configuration query", result, bytes::Writer{}.U16(value).Take());
}

int ReqDspConfigurationSave(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const Payload p = PayloadOf(client);
  LogReq(client, "DSP configuration save");
  int result = err::kInvalidParameter;
  if (p.Has(2)) {
    zebcsi::SwitchLink* csi = Csi();
    result = csi != nullptr ? static_cast<int>(csi->DspConfigurationSave(p.U16(0))) : NoManager();
  }
  // Only the result goes back; the saved value is not echoed.
  return AnswerLogged(client, "DSP configuration save", result);
}

int ReqDefaultGwCodecGet(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  LogReq(client, "get default GW Codec");
  std::uint32_t codec = 0;
  zebresmgr::ResourceManager* rm = Manager();
  const int result = rm != nullptr ? static_cast<int>(rm->DefaultGatewayCodecGet(&codec)) : NoManager();
  return AnswerLogged(client, "get default GW Codec", result, bytes::Writer{}.U32(codec).Take());
}

int ReqDefaultGwCodecSet(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const Payload p = PayloadOf(client);
  const std::uint32_t codec = p.U32(0);
  LogReq(client, "set default GW Codec to %X", codec);
  int result = err::kInvalidParameter;
  // Without this check a short payload would set codec 0, since U32 reads a missing field as 0.
  if (p.Has(4)) {
    zebresmgr::ResourceManager* rm = Manager();
    result = rm != nullptr ? static_cast<int>(rm->DefaultGatewayCodecSet(codec)) : NoManager();
  }
  return AnswerLogged(client, "set default GW Codec", result);
}

// ---- Hardware events and notices ---------------------------------------------------------

int HardwareLayoutLog(std::span<const std::uint8_t> record) {
  zebcsi::HardwareDescription d;
  // A record that does not decode as a hardware description is refused before anything is logged.
  if (record.empty() || !zebcsi::HardwareDescription::Decode(record, &d)) return err::kInvalidParameter;
  // The counts come from the record and index fixed arrays below, so they are clamped first. The
  // summary line still prints the raw counts, which shows when a record claims more than the
  // arrays hold.
  const int tgrs = std::clamp<int>(d.tgr_count, 0, zebcsi::kMaxTgrs);
  const int links = std::clamp<int>(d.kx64_count, 0, zebcsi::kMaxKx64Links);
  LogInfo("Card type = %d, %d TGRs, %d KX64s", d.card_type, d.tgr_count, d.kx64_count);
  std::string line = "TGRs: ";
  // Holds one piece of a line at a time; snprintf cuts a longer piece at 63 characters, while the
  // line itself grows freely.
  char part[64];
  for (int t = 0; t < tgrs; ++t) {
    std::snprintf(part, sizeof part, "  #%d", t + 1);
    line += part;
    // Each TGR has its own DSP count, clamped in the same way. The printed numbers start at 1, the
    // indexes at 0.
    const int dsps = std::clamp<int>(d.tgrs[t].dsp_count, 0, zebcsi::kMaxDspsPerTgr);
    for (int i = 0; i < dsps; ++i) {
      const zebcsi::DspEntry& e = d.tgrs[t].dsps[i];
      std::snprintf(part, sizeof part, " DSP%d id %d HW %d state %d", i + 1, e.id, e.hardware_type, e.state);
      line += part;
    }
  }
  LogInfo("%s", line.c_str());
  line = "KX64s:";
  for (int k = 0; k < links; ++k) {
    std::snprintf(part, sizeof part, "  #%d %d %d", k + 1, d.kx64[k][0], d.kx64[k][1]);
    line += part;
  }
  LogInfo("%s", line.c_str());
  return 0;
}

// Only a record that decodes as a hardware description goes through the checks. Other events skip
// them, and a description that passes goes on to the manager as well.
int CsiHardwareEventCallback(std::span<const std::uint8_t> record) {
  if (record.empty()) return err::kInvalidParameter;
  zebcsi::HardwareDescription d;
  if (zebcsi::HardwareDescription::Decode(record, &d)) {
    // Asks for the log level first, since the layout function decodes the record a second time and
    // builds strings.
    if (LogOn(kLogInformation)) HardwareLayoutLog(record);
    if (const HardwareCheck* failed = FailedCheck(d)) {
      // A failed check ends here: the abort is recorded, the code is returned and the manager
      // never sees the record.
      StartupAbortSet(failed->code, failed->event_id, failed->text);
      return static_cast<int>(failed->code);
    }
  }
  // The event code sits in bytes 4 to 7 and is used only in the two log lines; a record shorter
  // than 8 bytes is logged as 0 and still passed on.
  const std::uint32_t code = record.size() >= 8 ? bytes::ReadLe32(record.data() + 4) : 0;
  zebresmgr::ResourceManager* rm = Manager();
  if (rm == nullptr) return NoManager();
  LogDetail(kLogReservations, "RM event %x - calling RM...", code);
  // Waits without limit, so an event is delayed and not dropped when the manager is busy. A
  // request start gives up after 1000 ms and the time-out tick after 100 ms.
  ApiMutexLock(kMutexRmDsp, sync::kInfinite);
  zebresmgr::RmCompletion completion{};
  const err::Code rc = rm->ProcessEvent(record, &completion);
  ApiMutexUnlock(kMutexRmDsp);
  LogDetail(kLogReservations, "RM event %x - returned from RM", code);
  // The manager names the finished request by its tag, which may be any pending row. This runs
  // after the API mutex is released, so answering the client does not hold up other calls to the
  // manager.
  if (rc == 0 && completion.completed != 0) AsyncRequestComplete(completion.tag, completion.result);
  // Returns what the manager said about the event; the outcome of the completed request goes only
  // to its client.
  return static_cast<int>(rc);
}

int RmNotifyCallback(std::span<const std::uint8_t> notice) {
  const std::uint16_t code = zebcsi::NoticeCode(notice);
  std::uint32_t set = 0;
  switch (code) {
    case zbmwire::notice::kDspMonitorList:
    // The list and its changes share one set of monitors, the DSP state has a second and the
    // manager's own notifications a third.
    case zbmwire::notice::kDspMonitorListChange: set = g_dsp_monitors1.load(); break;
    case zbmwire::notice::kDspMonitorState: set = g_dsp_monitors2.load(); break;
    case zbmwire::notice::kResourceManagerNotification: set = g_client_monitors.load(); break;
    default: return err::kInvalidData;
  }
  // With nobody listening the notice is refused with the same code as an unknown one, so the
  // manager cannot tell the two cases apart.
  if (set == 0) return err::kInvalidData;
  // The notice is forwarded byte for byte, with its code still in it, so the clients get it as the
  // manager wrote it.
  SendToSet(set, notice);
  return 0;
}

void ResourcesHandlersRegister() {
  // Ties each request code to its handler. A new request needs a row here as well as its function,
  // otherwise this code never hands it to the server.
  static constexpr std::pair<std::uint16_t, RequestHandler> kHandlers[] = {
      {0x31, ReqClientAddressAssign},  {0x32, ReqClientAddressFree},      {0x41, ReqUdpPortsAssign},
      {0x42, ReqUdpPortsFree},         {0x45, ReqResourceLimits},         {0x51, ReqFwResourcesReserve},
      {0x52, ReqFwResourcesRelease},   {0x53, ReqFwResourcesModify},      {0x54, ReqFwResourcesQuery},
      {0x61, ReqRmConfigurationQuery}, {0x62, ReqRmConfigurationSave},    {0x63, ReqRmActiveConfigurationGet},
      {0x64, ReqRmActiveConfigurationSet}, {0x65, ReqDspConfigurationQuery}, {0x66, ReqDspConfigurationSave},
      {0x68, ReqDefaultGwCodecGet},    {0x69, ReqDefaultGwCodecSet},
  };
  for (const auto& [code, handler] : kHandlers) RequestHandlerSet(code, handler);
  // Gives the manager its way back: from here on its notices reach RmNotifyCallback.
  g_rm_monitor.notify = RmNotifyCallback;
}

}  // namespace kvt::zbm
