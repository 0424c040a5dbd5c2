// The start-up switch query, run as the internal client before the pipe
// opens: the core's software version, then one stimulus channel per client
// address the core has, each asked for its address, which goes to the
// resource manager. Also requests 0x01 (switch configuration) and 0x02
// (platform information) and the default-gateway watch.

#include "mediaserver/inventory/switch_query.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/core/timers.h"
#include "mediaserver/inventory/cpu_usage.h"
#include "mediaserver/inventory/platform_inventory.h"
#include "mediaserver/inventory/switch_info.h"
#include "mediaserver/server/dispatch.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/server/request_log.h"
#include "platform/bytes.h"
#include "platform/net.h"

namespace kvt::zbm {
namespace {

// The queries, as the core takes them on the WELQ channel (the version) and
// on a stimulus channel (the address).
constexpr std::array<std::uint8_t, 13> kVersionQuery = {0x74, 0x0D, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF,
                                                        0xFF, 0xC0, 0x03, 0x00, 0x0B, 0x06};
// Byte 1 of each query is its own length in bytes: 0x0D is 13, 0x14 is 20 and 0x0F is 15. A change
// to a query's bytes must keep it in step.
constexpr std::array<std::uint8_t, 20> kAddressQueryShort = {0x74, 0x14, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF,
                                                             0xFF, 0xC0, 0x03, 0x00, 0x0B, 0x00, 0x81,
                                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr std::array<std::uint8_t, 15> kAddressQueryLong = {0x74, 0x0F, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF,
                                                            0xC0, 0x03, 0x00, 0x0B, 0x60, 0x81, 0x01};

// Answers: byte 0 0x74, byte 11 12, byte 12 what it is.
constexpr std::uint8_t kWelqFunctional = 0x74;
constexpr std::size_t kClassByte = 11;
constexpr std::size_t kWhatByte = 12;
constexpr std::uint8_t kAnswerClass = 12;
constexpr std::uint8_t kVersionReply = 6;
constexpr std::uint8_t kAddressShortForm = 0x00;
constexpr std::uint8_t kAddressLongForm = 0x60;
// The KX64 byte has no fixed place: byte 22 of the version reply is added to this base, so index 2
// puts it at byte 54.
constexpr std::size_t kKx64Base = 52;

// With a silent core the version alone takes 4 x 5000 ms, so start-up is held for 20 seconds
// before the first channel is opened.
constexpr int kVersionTries = 4;
constexpr std::uint32_t kVersionWaitMs = 5000;
constexpr std::uint32_t kOpenWaitMs = 50;
constexpr std::uint32_t kAddressWaitMs = 5000;
constexpr std::uint32_t kPollMs = 50;
constexpr std::uint32_t kYieldMs = 1;
// Bounds the opening loop should the core go on granting channels.
constexpr std::size_t kMaxChannels = 92;

// What the query learnt, and the answers the main thread waits for; the
// answers come on the switch link's threads.
struct QueryState {
  SwitchInfo info;
  // Cleared before each open request and set under the lock together with the two fields below, so
  // a waiter that sees it true may read both.
  bool open_answered = false;
  std::uint32_t open_result = 0;
  std::uint16_t opened_handle = 0;
};
std::mutex g_mutex;
QueryState g_state;  // guarded by g_mutex

// Polls the state until the test holds or the time is up. The test runs under g_mutex, but the
// sleep does not, or the answering threads could never store what is waited for.
template <typename Test>
bool WaitFor(clock::Clock& clock, std::uint32_t timeout_ms, std::uint32_t poll_ms, Test test) {
  const std::uint64_t started = clock.NowMs();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (test(g_state)) return true;
    }
    // Checked after the test, so an answer that comes during the last sleep still counts, and a
    // timeout of 0 still tests once.
    if (clock.NowMs() - started >= timeout_ms) return false;
    clock.SleepMs(poll_ms);
  }
}

// Takes the version fields out of the reply. A message under 24 bytes is dropped with
// version_received left false, so the start-up loop asks again.
void OnVersionReply(zbmwire::Bytes d) {
  constexpr std::size_t kLanguageByte = 23;
  if (d.size() <= kLanguageByte) return;
  const std::uint8_t release = d[20], variation = d[21], index = d[22], language = d[kLanguageByte];
  // The sum is a size_t and cannot wrap: index 2 gives byte 54, which a length byte of 55 reaches
  // and one of 54 does not. From index 203 on the place is 255 or more, beyond what a length byte
  // can reach, and the configuration reads as 0.
  const std::size_t kx64_at = kKx64Base + index;
  // The length byte says how far the message reaches; the bytes received
  // say how far it may be read.
  const std::uint8_t kx64 = d[1] > kx64_at && d.size() > kx64_at ? d[kx64_at] : 0;
  LogInfo("Switch version: WELQ release %02X, variation %02X, KX64 configuration %d", release, variation, kx64);
  std::lock_guard<std::mutex> lock(g_mutex);
  SwitchInfo& info = g_state.info;
  info.release = release;
  info.variation = variation;
  info.language = language;
  info.kx64_configuration = kx64;
  // This flag later picks the form of the address query.
  info.new_release = release > kLastShortFormRelease;
  info.vdi = release >= kFirstVdiRelease;
  info.version_received = true;
}

// The resource manager is called with g_mutex released, and the count goes up only afterwards. The
// start-up thread waits on that count, so it cannot finish before the address has been handed
// over. An address is counted even when there is no resource manager.
void OnClientAddress(std::uint16_t first, std::uint16_t second) {
  unsigned count = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    count = g_state.info.client_addresses;
  }
  LogInfo("Adding client address: %04X %04X (response count = %d)", first, second, static_cast<int>(count + 1));
  if (zebresmgr::ResourceManager* rm = Rm()) rm->AddClientAddress(first, second);
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_state.info.client_addresses;
}

void OnAnswer(zbmwire::Bytes d) {
  // The size test must stand first, as it makes the reads of bytes 0, 11 and 12 valid.
  if (d.size() <= kWhatByte || d[0] != kWelqFunctional || d[kClassByte] != kAnswerClass) return;
  switch (d[kWhatByte]) {
    case kVersionReply:
      OnVersionReply(d);
      break;
    // Both forms hold the first half big-endian at bytes 13 and 14. The second half is at bytes 21
    // and 22 here, so 23 bytes are needed, and at 15 and 16 in the long form, which needs 17. A
    // second half of 0x0103 arrives here as 03 01.
    case kAddressShortForm:
      // The short form's second half is little-endian.
      if (d.size() > 22) OnClientAddress(bytes::ReadBe16(&d[13]), bytes::ReadLe16(&d[21]));
      break;
    case kAddressLongForm:
      if (d.size() > 16) OnClientAddress(bytes::ReadBe16(&d[13]), bytes::ReadBe16(&d[15]));
      break;
    default:
      break;
  }
}

}  // namespace

// Hands out a copy made under the lock, so the caller can read it while answers are still coming
// in.
SwitchInfo SwitchQueryResults() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_state.info;
}

void SwitchQueryReset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state = {};
}

// Takes two kinds of message: the reply to a channel open, which wakes the opening loop, and
// signaling data, which carries the version and the addresses. Anything else that decodes is
// passed over with 0.
int SwitchQueryCallback(std::span<const std::uint8_t> message) {
  zbmwire::Header header;
  if (zbmwire::DecodeHeader(message, &header) != 0) return err::kInvalidData;
  if (header.kind == static_cast<std::uint16_t>(zbmwire::Kind::kResponse)) {
    zbmwire::Response response;
    if (zbmwire::DecodeResponse(message, &response) != 0) return err::kInvalidData;
    if (response.code != zbmwire::ResponseCode(zbmwire::req::kSignalingChannelOpen)) return 0;
    zbmwire::SignalingChannelOpenReply reply;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.opened_handle = 0;
    if (response.result == 0 && zbmwire::DecodeSignalingChannelOpenReply(response.payload, &reply) == 0)
      g_state.opened_handle = reply.handle;
    // A success whose payload does not decode, or which carries handle 0, is turned into
    // kInvalidData, so the opening loop never sends on handle 0.
    g_state.open_result = response.result == 0 && g_state.opened_handle == 0 ? err::kInvalidData : response.result;
    g_state.open_answered = true;
    return 0;
  }
  zbmwire::SignalingData data;
  if (zbmwire::DecodeSignalingDataNotice(message, &data) != 0) return 0;
  // g_mutex must not be held here, because the handlers below take it themselves and it is not
  // recursive.
  OnAnswer(data.data);
  return 0;
}

// Blocks until the query is done. The version has to come first because the release decides the
// address query's form. One counted address is enough for a result of 0, and none gives
// kNoSystemResources.
int SwitchQueryAtStartup(clock::Clock& clock) {
  // Cleared before the callback is set up, so that no answer can be wiped by the reset.
  SwitchQueryReset();
  InternalClientSetUp(0, kClassName, SwitchQueryCallback);
  ClientRecord& self = g_clients[kInternalClient];
  {
    std::lock_guard<std::mutex> lock(self.resource_lock);
    self.res.welq_listener = 1;
  }
  std::uint32_t request_id = 0;
  std::vector<std::uint8_t> payload;

  // The version, asked up to four times.
  zbmwire::EncodeSignalingDataSend(zbmwire::kWelqHandle, kVersionQuery, &payload);
  bool version = false;
  for (int i = 0; i < kVersionTries && !version; ++i) {
    InternalRequest(zbmwire::req::kSignalingDataSend, ++request_id, payload);
    version = WaitFor(clock, kVersionWaitMs, kYieldMs, [](const QueryState& s) { return s.info.version_received; });
  }
  if (!version) LogError("No response to software version query from Core Telephony");
  {
    std::lock_guard<std::mutex> lock(self.resource_lock);
    self.res.welq_listener = 0;
  }

  // A stimulus channel per address, each asked for its address.
  const bool long_form = SwitchQueryResults().new_release;
  const zbmwire::Bytes address_query =
      long_form ? zbmwire::Bytes(kAddressQueryLong) : zbmwire::Bytes(kAddressQueryShort);
  std::vector<std::uint8_t> open;
  zbmwire::EncodeSignalingChannelOpen({zbmwire::kChannelStimulus, std::nullopt}, &open);
  unsigned channels = 0;
  bool unanswered = false;
  std::uint64_t last_open = clock.NowMs();
  while (channels < kMaxChannels) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Must be cleared before the request goes out, since the reply may arrive before
      // InternalRequest returns.
      g_state.open_answered = false;
    }
    last_open = clock.NowMs();
    InternalRequest(zbmwire::req::kSignalingChannelOpen, ++request_id, open);
    if (!WaitFor(clock, kOpenWaitMs, kYieldMs, [](const QueryState& s) { return s.open_answered; })) {
      // Silence and refusal end the loop differently: an open unanswered for 50 ms also skips the
      // wait for addresses, while a refusal just means that there are no more channels.
      unanswered = true;
      break;
    }
    std::uint16_t handle = 0;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_state.open_result != 0) break;
      handle = g_state.opened_handle;
    }
    zbmwire::EncodeSignalingDataSend(handle, address_query, &payload);
    InternalRequest(zbmwire::req::kSignalingDataSend, ++request_id, payload);
    ++channels;
  }
  if (!unanswered && channels > 0) {
    LogInfo("Requested %d client addresses", static_cast<int>(channels));
    // The five seconds run from the last open, not from here: if 20 ms have gone by, 4980 are
    // left. The comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t elapsed = clock.NowMs() - last_open;
    const std::uint32_t left = elapsed >= kAddressWaitMs ? 0 : static_cast<std::uint32_t>(kAddressWaitMs - elapsed);
    WaitFor(clock, left, kPollMs, [channels](const QueryState& s) { return s.info.client_addresses >= channels; });
  }
  LogInfo("Finished collecting client addresses");
  // Reached however the loop ended, so the internal client is given up after failures too. The
  // results live in g_state and outlast it.
  InternalNotice(zbmwire::notice::kClientDisconnected);
  InternalClientClear();
  return SwitchQueryResults().client_addresses == 0 ? static_cast<int>(err::kNoSystemResources) : 0;
}

// ---- Request 0x01 ---------------------------------------------------------------------

namespace {

constexpr std::uint16_t kSwitchTypeWithTail = 2;
// Sent as little-endian 16-bit values, so 408 goes out as 98 01 and 4084 as F4 0F.
constexpr std::array<std::uint16_t, 4> kSwitchTail = {51, 1, 408, 4084};

// Copies at most N - 1 characters into a zeroed field, so the text ends in a NUL and no old bytes
// follow it. A 20-byte field takes 19 characters. N must be at least 1.
template <std::size_t N>
void CopyText(std::string_view text, std::array<char, N>* field) {
  field->fill('\0');
  std::copy_n(text.data(), std::min(text.size(), N - 1), field->begin());
}

// Both error returns come before the first field is written, so a failure leaves the configuration
// as the caller made it.
err::Code FillSwitchConfiguration(zbmwire::SwitchConfiguration* config) {
  zebcsi::SwitchLink* csi = Csi();
  if (csi == nullptr) return err::kServiceDisabled;
  std::array<std::uint8_t, zebcsi::kSwitchReplySize> reply{};
  if (err::Code rc = csi->SwitchConfiguration(reply.data(), nullptr); rc != 0) return rc;
  config->published_address = g_published_address.load();
  std::copy_n(reply.begin() + zebcsi::kSwitchDataOffset, config->switch_data.size(), config->switch_data.begin());
  const SwitchInfo info = SwitchQueryResults();
  config->language = info.language;
  char release[24] = {};
  ReleaseText(release, sizeof release);
  CopyText(release, &config->release_text);
  CopyText(VersionText(), &config->version_text);
  // More memory than a u32 counts reads as the most it can say.
  const std::uint64_t memory = static_cast<std::uint64_t>(PageSize()) * PhysicalPages();
  // The product is made in 64 bits; in 32 bits a machine with 8 GiB would wrap to 0 instead of
  // reaching this limit.
  config->physical_memory = static_cast<std::uint32_t>(std::min<std::uint64_t>(memory, 0xFFFFFFFFu));
  std::string host;
  net::HostName(&host);
  CopyText(host, &config->host_name);
  config->kx64_configuration = info.kx64_configuration;
  std::uint16_t switch_type = 0;
  // The type is the first two bytes of the switch data, low byte first: 02 00 is type 2 and brings
  // the tail.
  zbmwire::GetU16(reply, zebcsi::kSwitchDataOffset, &switch_type);
  if (switch_type == kSwitchTypeWithTail) config->tail = kSwitchTail;
  return 0;
}

}  // namespace

int ReqSwitchConfiguration(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  LogReq(client, "switch configuration");
  zbmwire::SwitchConfiguration config;
  const err::Code rc = FillSwitchConfiguration(&config);
  std::vector<std::uint8_t> payload;
  zbmwire::EncodeSwitchConfiguration(config, &payload);
  ReqSendResponse(client, RequestId(*client), zbmwire::ResponseCode(zbmwire::req::kSwitchConfiguration), rc,
                  payload);
  LogRsp(client, "switch configuration - result = %ld", static_cast<long>(rc));
  return static_cast<int>(rc);
}

// ---- Request 0x02 and the gateway watch ---------------------------------------------------

namespace {

// The flags are bits and may be combined: 7 asks for all three kinds of notice.
constexpr std::uint8_t kWantAdapters = 0x1;
constexpr std::uint8_t kWantModems = 0x2;
constexpr std::uint8_t kWantDisks = 0x4;
// The most of the platform block that one answer carries.
constexpr std::uint16_t kPlatformAnswerMax = 128;

}  // namespace

// Answers first, then joins the client to the gateway watchers, then sends the notices asked for.
// A request without a flags byte is refused before the client becomes a watcher.
int ReqPlatformInformation(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  LogReq(client, "platform information");
  const zbmwire::Bytes request = RequestPayload(*client);
  if (request.empty()) {
    ReqSendResponse(client, RequestId(*client), zbmwire::ResponseCode(zbmwire::req::kPlatformInformation),
                    err::kInvalidData);
    LogRsp(client, "platform information - result = %ld", static_cast<long>(err::kInvalidData));
    return err::kInvalidData;
  }
  const std::uint8_t flags = request[0];
  char block[256];
  // Carries the buffer's capacity in and the length used out.
  std::uint16_t size = sizeof block;
  PlatformInfoText(block, &size);
  // What one response carries; a longer block is cut and ends with a NUL.
  if (size > kPlatformAnswerMax) {
    size = kPlatformAnswerMax;
    block[size - 1] = '\0';
  }
  ReqSendResponse(client, RequestId(*client), zbmwire::ResponseCode(zbmwire::req::kPlatformInformation), 0,
                  zbmwire::Bytes(reinterpret_cast<const std::uint8_t*>(block), size));
  LogRsp(client, "platform information - result = %ld", 0L);
  // Tested before this client is added, so the first watcher starts the timer and later requests
  // do not restart it while there are watchers. A negative slot means that there is no timer to
  // set.
  if (g_platform_watchers.load() == 0 && GatewayWatchSlot() >= 0)
    TimerSlotSet(GatewayWatchSlot(), kGatewayWatchPeriod, true);
  SetAdd(g_platform_watchers, client->index);
  // The results are not used: a machine without a modem still gets 0 for the request.
  if ((flags & kWantAdapters) != 0) NicInfoSend(client);
  if ((flags & kWantModems) != 0) ModemInfoSend(client);
  if ((flags & kWantDisks) != 0) ScsiInfoSend(client);
  return 0;
}

void InventoryHandlersRegister() {
  RequestHandlerSet(zbmwire::req::kSwitchConfiguration, ReqSwitchConfiguration);
  RequestHandlerSet(zbmwire::req::kPlatformInformation, ReqPlatformInformation);
}

// Run from the timer for the effect of the check, so the text is dropped. Its 16 bytes hold the
// longest dotted address, 15 characters, and the NUL.
void IpWatchTimerTick() {
  char text[16];
  IpAddressWatch(text, sizeof text);
}

}  // namespace kvt::zbm
