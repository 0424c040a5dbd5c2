// Routing of ZebManager's responses and notices to their handlers, the WELQ
// channel, the stimulus ports of the sets and the sends on a port.

#include "termproxy/zbmlink/zbm_link.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "outside/zbm_wire.h"
#include "platform/bytes.h"
#include "platform/thread.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/exception_guard.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/run_state.h"
#include "termproxy/diag/trace.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// Turns events from ZebApi into calls on registered handlers and carries sends the other way.
// OnZbmEvent chooses a route table by event class, Dispatch finds the row by type, and the
// handlers of responses and port data decode the bytes before they change any state. Opening the
// WELQ channel comes first: the open marks WelqOpenPending, the reply stores WelqPort, and
// IsWelqPort then steers received messages and selects the trace for both directions. Fields of
// the set table are touched under SetTableLock, while the ports and handlers shared between
// threads are atomics.
std::atomic<std::uint16_t> WelqPort{0};
std::uint32_t PublishedAddress = 0;
char PublishedAddressText[9] = {};
std::int32_t PublishedInterface = 0;
std::int32_t NoPortsWarningGiven = 0;
std::atomic<bool> WelqOpenPending{false};

namespace {

namespace req = zbmwire::req;
namespace notice = zbmwire::notice;

constexpr std::uint16_t kChannelKindWelq = 0;
constexpr std::uint16_t kChannelKindStimulus = 1;
constexpr std::uint16_t kChannelKindStimulus2 = 2;
constexpr std::uint8_t kFunctionalBits = 0x70;
constexpr int kSystemLanguages = 16;

// Null means nobody has registered. Registration and ZebApi's event thread may meet here, so each
// reader loads the pointer once and works with that copy.
std::atomic<PortDataHandler> g_welq_handler{nullptr};
std::atomic<PortDataHandler> g_stim_handler{nullptr};
std::atomic<StimulusPortHandler> g_port_handler{nullptr};
std::atomic<PublishedAddressHandler> g_address_handler{nullptr};

// Without a set side to take it, a port given is given back at once.
void GiveBackUnclaimedPort(std::uint32_t, std::uint16_t port, std::uint16_t) {
  // Port 0 is how a refused open is reported, so there is nothing to release then.
  if (port != 0) ZebApiReleasePort(0, port);
}

void AssignStimulusPort(std::uint32_t set_index, std::uint16_t port, std::uint16_t port_given) {
  const StimulusPortHandler handler = g_port_handler.load();
  (handler != nullptr ? handler : GiveBackUnclaimedPort)(set_index, port, port_given);
}

struct Route {
  std::uint16_t type;
  int (*handler)(const ZbmEvent&);
};

// A response carries a code derived from its request's code, so the rows are keyed through
// ResponseCode; notices have codes of their own.
constexpr Route kResponses[] = {
    {zbmwire::ResponseCode(req::kSignalingChannelOpen), OnSignalingChannelOpen},
    {zbmwire::ResponseCode(req::kSignalingDataSend), OnSignalingChannelResponse},
    {zbmwire::ResponseCode(req::kSwitchConfiguration), OnPublishedAddress},
};

constexpr Route kNotices[] = {
    {notice::kSignalingData, OnZbmPortData},
    {notice::kClientDisconnected, OnZbmPipeClosed},
};

template <std::size_t N>
int Dispatch(const Route (&routes)[N], const ZbmEvent& event) {
  for (const Route& route : routes) {
    if (route.type == event.type) return route.handler(event);
  }
  return 50;
}

// A WELQ send when the WELQ port is the one given, else a stimulus send.

// Sends and, after success, traces the bytes when the transmit trace for
// that kind of port is selected.
err::Code SendAndTrace(std::uint16_t port, const std::uint8_t* bytes, std::uint16_t count) {
  // The trace follows the send, so a hex line appears only for bytes that ZebApi accepted.
  const err::Code rc = ZebApiSendData(0, port, bytes, count);
  if (rc == 0 && TraceSelected(IsWelqPort(port) ? kMenuTxFunctional : kMenuTxStimulus))
    TraceHexMessage(1, port, bytes, count);
  return rc;
}

SetDataBlock* RowOf(std::uint32_t set_index) {
  // A negative index cast by the callers becomes a huge unsigned number (-1 is 0xFFFFFFFF), so
  // this one test rejects both ends of the range.
  if (set_index >= static_cast<std::uint32_t>(kMaxSets)) return nullptr;
  return &SetTable[set_index];
}

// The handlers of the core's messages run inside the process's exception
// guard: a fault there is logged and reported, then ends the process.
// Until the handler of a kind of message is registered, the core's messages
// of that kind are not available to VORX.
int GuardedHandle(PortDataHandler handler, const std::uint8_t* bytes, std::uint16_t count, std::uint16_t port) {
  if (handler == nullptr) return err::kNotSupported;
  int result = 0;
  RunInExceptionGuard([&] { result = handler(bytes, count, port); });
  return result;
}

}  // namespace

bool IsWelqPort(std::uint16_t port) {
  // Loaded once so that both tests see the same value. Without the test for 0, port 0 would count
  // as the WELQ port before the channel has opened.
  const std::uint16_t welq = WelqPort;
  return welq != 0 && port == welq;
}

int OnZbmEvent(const ZbmEvent* event) {
  if (event == nullptr) return 87;
  switch (event->event_class) {
    case kZbmEventResponse: return Dispatch(kResponses, *event);
    case kZbmEventNotice: return Dispatch(kNotices, *event);
    default: return 50;
  }
}

int OnSignalingChannelOpen(const ZbmEvent& event) {
  zbmwire::Response response;
  if (zbmwire::DecodeResponse(ZbmEventBytes(event), &response) != 0) return 13;
  if (response.result != 0) {
    // The id is tested first, so a refusal for set 5 leaves the WELQ open pending. The exchange
    // tests and clears in one step: the first failure with id 0 is taken as the WELQ one, and a
    // second falls through to set 0.
    if (response.request_id == 0 && WelqOpenPending.exchange(false)) {
      LogPrintf(kSevFatal, "*** Unable to open a WELQ channel; error %ld\r\n", static_cast<long>(response.result));
      return 0;
    }
    TracePrintf("Signaling channel %X responding to open signaling channel request ID %ld\r\n"
                "  result %ld - cannot register another set\r\n",
                static_cast<unsigned>(response.request_id & 0xFFFF), static_cast<long>(response.request_id),
                static_cast<long>(response.result));
    // Port 0 tells the set side that its open was refused.
    AssignStimulusPort(response.request_id, 0, 0);
    return 0;
  }
  zbmwire::SignalingChannelOpenReply reply;
  if (zbmwire::DecodeSignalingChannelOpenReply(response.payload, &reply) != 0) return 13;
  // The kind in the reply decides, not the request id, because the WELQ channel and set 0 both ask
  // with id 0.
  switch (reply.type) {
    case kChannelKindWelq:
      WelqOpenPending = false;
      TracePrintf("WELQ signaling channel successfully opened.\r\n");
      // Must be stored before the queries below, which read their port from WelqPort.
      WelqPort = reply.handle;
      ZebApiConfigureWelqChannel(0, reply.handle, kWelqRanges);
      QueryCoreForRegisteredDNs();
      return 0;
    case kChannelKindStimulus:
    case kChannelKindStimulus2:
      AssignStimulusPort(response.request_id, reply.handle, reply.tn);
      return 0;
    default:
      return 13;
  }
}

int OnSignalingChannelResponse(const ZbmEvent& event) {
  zbmwire::Response response;
  if (zbmwire::DecodeResponse(ZbmEventBytes(event), &response) != 0) return 13;
  if (response.result != 0) {
    TracePrintf("Signaling channel %X responding to  request ID %ld with result %ld\r\n",
                static_cast<unsigned>(response.request_id & 0xFFFF), static_cast<long>(response.request_id),
                static_cast<long>(response.result));
  }
  return 0;
}

int OnPublishedAddress(const ZbmEvent& event) {
  zbmwire::Response response;
  if (zbmwire::DecodeResponse(ZbmEventBytes(event), &response) != 0) return 13;
  if (response.result != 0) return 0;
  // The payload has to be longer than the offset, not just equal to it, for the language byte to
  // exist.
  if (response.payload.size() <= zbmwire::kSwitchLanguageOffset) return 13;
  std::uint32_t address = 0;
  std::memcpy(&address, response.payload.data() + zbmwire::kSwitchPublishedAddressOffset, sizeof address);
  if (address != 0) {
    const auto* octet = reinterpret_cast<const std::uint8_t*>(&address);
    {
      // The inner block releases the lock before the handler and the log line run. When no NIC row
      // matches, PublishedInterface keeps its earlier value.
      SetTableGuard guard(SetTableLock);
      PublishedAddress = address;
      *bytes::WriteHex(PublishedAddressText, {octet, 4}, bytes::Case::kLower) = '\0';
      std::snprintf(ServerAddressText, sizeof ServerAddressText, "%s", PublishedAddressText);
      for (int i = 0; i < LocalAddressCount && i < kMaxNics; ++i) {
        if (NicTable[static_cast<std::size_t>(i)].address == address) {
          PublishedInterface = i;
          break;
        }
      }
    }
    if (const PublishedAddressHandler handler = g_address_handler.load()) handler();
    LogPrintf(kSevInfo, "ZEB reporting Published IP address of %u.%u.%u.%u on NIC %d.\r\n", octet[0], octet[1],
              octet[2], octet[3], PublishedInterface + 1);
  }
  // Reached for address 0 too: that skips the publishing but still takes the language.
  const std::uint8_t language = response.payload[zbmwire::kSwitchLanguageOffset];
  // 0 to 15 are kept; 16 and above become language 0.
  SystemLanguage = language < kSystemLanguages ? language : 0;
  // Acts on the thread that delivers the event, which is ZebApi's own.
  thread::SetCurrentThreadPriority(thread::Priority::kTimeCritical);
  return 0;
}

int OnZbmPortData(const ZbmEvent& event) {
  zbmwire::Notice data;
  if (zbmwire::DecodeNotice(ZbmEventBytes(event), &data) != 0) return 13;
  std::uint16_t port = 0, count = 0;
  // The payload is the port at offset 0, the count at 2 and the message from 4. Both reads
  // succeeding means at least 4 bytes came, so the subtraction below cannot wrap. With 10 bytes a
  // count of 6 passes and 7 gives 13.
  if (!zbmwire::GetU16(data.payload, 0, &port) || !zbmwire::GetU16(data.payload, 2, &count)) return 13;
  // The count is believed only as far as the bytes that came.
  if (count == 0 || count > data.payload.size() - 4) return 13;
  const std::uint8_t* bytes = data.payload.data() + 4;
  const PortDataHandler welq = g_welq_handler.load();
  const PortDataHandler stim = g_stim_handler.load();
  if (IsWelqPort(port)) {
    if (TraceSelected(kMenuRxFunctional)) TraceHexMessage(0, port, bytes, count);
    return GuardedHandle(welq, bytes, count, port);
  }
  if (TraceSelected(kMenuRxStimulus)) TraceHexMessage(0, port, bytes, count);
  // On other ports the first byte decides, and it exists because a count of 0 was refused. 0x72
  // has all three bits of 0x70 and goes to the WELQ handler; 0x6B masks to 0x60 and goes to the
  // stimulus handler.
  const bool functional = (bytes[0] & kFunctionalBits) == kFunctionalBits;
  return GuardedHandle(functional ? welq : stim, bytes, count, port);
}

int OnZbmPipeClosed(const ZbmEvent&) {
  LogMessage("***ZBM has closed the pipe to the VORX; shutting down.\r\n", kSevFatal);
  // Without a registered log the fatal line stops nothing, and a VORX whose
  // link is gone would run on serving no set: the loss stops it all the same.
  if (!LogRegistered()) {
    ShutdownCondition = 1;
    MainWindow().PostClose();
  }
  return 0;
}

err::Code OpenWelqChannel() {
  // Marked before the request goes out, because the answer arrives on another thread and may come
  // before this call returns.
  WelqOpenPending = true;
  const err::Code rc = ZebApiOpenSignalingChannel(0, kChannelKindWelq);
  // A request that failed here gets no answer to clear the mark.
  if (rc != 0) WelqOpenPending = false;
  return rc;
}

err::Code ReconnectZebManager() {
  if (err::Code rc = ZebApiConnect("", OnZbmEvent); rc != 0) {
    LogPrintf(kSevInfo, "*** Unable to connect to the ZebManager; error %ld\r\n", static_cast<long>(rc));
    return rc;
  }
  return OpenWelqChannel();
}

int OpenStimChannel(int set_index, const sockaddr_in& sender, std::uint16_t nic) {
  SetDataBlock* row = RowOf(static_cast<std::uint32_t>(set_index));
  if (row == nullptr) return 87;
  {
    SetTableGuard guard(SetTableLock);
    // Stored before the open, so the row already has its NIC when the port arrives on the event
    // thread.
    row->nic = nic;
  }
  const err::Code rc = ZebApiOpenSignalingChannel(static_cast<std::uint32_t>(set_index), kChannelKindStimulus);
  if (rc != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "*** ZebManager is unable to open STIM channel; error %d\r\n",
                  static_cast<int>(rc));
    int result = static_cast<int>(rc);
    // A result of 0 here means that the link was made again, not that this set's channel was
    // requested; the caller has to ask once more. The text above keeps the original error, for
    // example 1460, and is logged after the reconnection.
    if (rc == err::kTimeout) result = static_cast<int>(ReconnectZebManager());
    LogMessage(text, kSevInfo);
    return result;
  }
  if (!RemoteGatewayMode) {
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&sender.sin_addr.s_addr);
    LogPrintf(kSevInfo, "**Set index %d connecting [at %u.%u.%u.%u]\r\n", set_index, ip[0], ip[1], ip[2], ip[3]);
  }
  return 0;
}

err::Code SendData(std::uint16_t port, const std::uint8_t* bytes, std::uint16_t count) {
  // Tested before the parameters, so a set without a port drops its bytes quietly, even missing
  // ones.
  if (port == 0) return 0;
  if (bytes == nullptr || count == 0) {
    TracePrintf("*** Invalid parameter passed to SendData\r\n");
    return 87;
  }
  const err::Code rc = SendAndTrace(port, bytes, count);
  if (rc != 0) TracePrintf("*** Error %d SendingData to ZBM on port %02X.\r\n", static_cast<int>(rc), port);
  return rc;
}

int SendKeysToCore(const std::uint8_t* bytes, std::uint16_t count, int set_index) {
  SetDataBlock* row = RowOf(static_cast<std::uint32_t>(set_index));
  if (row == nullptr || bytes == nullptr) return 0;
  std::uint16_t port = 0;
  {
    // Only the port is copied under the lock. The sends run outside it, since a write to a full
    // pipe can wait for seconds.
    SetTableGuard guard(SetTableLock);
    port = row->stimPort;
  }
  // Three bytes make three messages. A failed send is traced by SendData but neither stops the
  // loop nor changes the returned count.
  for (std::uint16_t i = 0; i < count; ++i) SendData(port, &bytes[i], 1);
  return count;
}

void QueryCoreForRegisteredDNs() {
  static constexpr std::uint8_t kQueries[] = {0x02, 0x03, 0x20, 0x04, 0x01};
  const std::uint16_t port = WelqPort;
  for (std::uint8_t q : kQueries) {
    // The five messages differ only in q, which stands at index 13 and again at index 15.
    const std::uint8_t message[23] = {0x72, 0x17, 0xFF, 0xFF, 0xC0, 0x2F, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x09,
                                      0x1F, q,    0x00, q,    0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA};
    // A failed query is logged and the next one is still sent.
    if (err::Code rc = SendAndTrace(port, message, sizeof message); rc != 0) {
      LogPrintf(kSevInfo, "*** QueryCoreForRegisteredDNs Failed to inject WELQ msg on port %02X; error %x\r\n", port,
                static_cast<unsigned>(rc));
    }
  }
}

void RegisterPortDataHandlers(PortDataHandler welq, PortDataHandler stim) {
  g_welq_handler = welq;
  g_stim_handler = stim;
}

void RegisterStimulusPortHandler(StimulusPortHandler handler) { g_port_handler = handler; }
void RegisterPublishedAddressHandler(PublishedAddressHandler handler) { g_address_handler = handler; }

// The stimulus-port and published-address handlers stay registered; registering null removes them.
void ResetZbmLinkForTest() {
  WelqPort = 0;
  PublishedAddress = 0;
  std::memset(PublishedAddressText, 0, sizeof PublishedAddressText);
  PublishedInterface = 0;
  SystemLanguage = 0;
  NoPortsWarningGiven = 0;
  WelqOpenPending = false;
  RegisterPortDataHandlers(nullptr, nullptr);
}

}  // namespace kvt::vorx
