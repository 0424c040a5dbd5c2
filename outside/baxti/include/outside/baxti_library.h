#pragma once
// The seam behind the BAXTI_ functions: they check their arguments, write the
// journal and hand each message to the installed Library. The real one is the
// Emulator (outside/baxti_emulator.h); tests of the framework may install a
// FakeLibrary (outside/baxti_fake.h) instead.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outside/baxti.h"

namespace kvt::baxti {

// Every BAXTI_ function, for the journal and for scripted results.
enum class Fn : std::uint8_t {
  kInitialize,
  kTerminate,
  kRegister,
  kUnregister,
  kAttach,
  kAckOpenGateway,
  kNackOpenGateway,
  kAckCloseGateway,
  kNackCloseGateway,
  kGatewayTn,
  kAckOpenPath,
  kNackOpenPath,
  kAckClosePath,
  kSetPathCapabilities,
  kResetPathCapabilities,
  kNotifyDisconnect,
  kSuspendInboundStream,
  kResumeInboundStream,
  kUsrIndication,
  kCodecRequest,
  kAckCodecRequest,
  kNackCodecRequest,
  kOpenOutboundStream,
  kCloseOutboundStream,
  kAckOpenInboundStream,
  kNackOpenInboundStream,
  kAckCloseInboundStream,
  kSelectCodec,
  kIsCodecSupported,
  kCapEntryText,
  kResultText,
  kCodecName,
  kJitterName,
  kCount
};

// "BAXTI_Register".
std::string_view FnName(Fn fn);

// One message from the framework to BAXTI (kRegister to kAckCloseInboundStream),
// its arguments checked. Fields that the message does not carry stay 0.
struct Message {
  Fn fn = Fn::kAttach;
  std::uint32_t endpoint = 0;  // the gateway for gateway messages
  std::uint32_t path = 0;
  std::uint32_t stream = 0;
  std::int32_t reason = 0;
  std::uint32_t endpoint_type = 0;    // kRegister: 1 endpoint media proxy, 0 resource (also a gateway)
  std::uint32_t endpoint_number = 0;  // kRegister: the proxy's 16-bit endpointId
  std::uint32_t tn = 0;               // gateway messages, 16-bit
  std::int32_t codec = 0;             // kOpenOutboundStream
  std::int32_t frames_per_packet = 0;
  std::array<std::uint32_t, 2> words{};  // a StreamAddress or a user indication
  CapSet caps{};
};

StreamAddress AddressFromWords(std::uint32_t word1, std::uint32_t word2);
std::array<std::uint32_t, 2> WordsOfAddress(const StreamAddress& address);

// The three tables as BAXTI_Initialize received them, copied.
struct Tables {
  std::array<BAXTI_Callback, BAXTI_TABLE1_SLOTS> one{};
  std::array<BAXTI_Callback, BAXTI_TABLE2_SLOTS> two{};
  std::array<BAXTI_Callback, BAXTI_TABLE3_SLOTS> three{};
};

// Calls the framework through its tables, one typed operation per slot, and
// journals each callback before it runs. Nothing is delivered once `stop`
// (when given) is set, nor through a null slot. An exception that leaves a
// callback is journaled and goes no further.
class Callbacks {
 public:
  // What a create callback returns when it could not be delivered.
  static constexpr std::int32_t kNotDelivered = -1;

  Callbacks() = default;
  Callbacks(const Tables& tables, const std::atomic<bool>* stop) : tables_(tables), stop_(stop) {}

  void Ready();
  void Offline();
  void EndpointAckRegister(std::uint32_t endpoint);
  void EndpointNackRegister(std::uint32_t endpoint, std::int32_t reason);
  void EndpointAckAttach(std::uint32_t endpoint);
  void EndpointNackAttach(std::uint32_t endpoint, std::int32_t reason);
  void GatewayOpen(std::uint32_t gateway, std::uint32_t stream);
  void GatewayClose(std::uint32_t gateway);

  std::int32_t EndpointCreatePath(std::uint32_t endpoint, std::uint32_t* path);
  void PathOpen(std::uint32_t endpoint, std::uint32_t path, std::int32_t value);
  void PathSetCapabilities(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps);
  void PathResetCapabilities(std::uint32_t endpoint, std::uint32_t path);
  void PathConnect(std::uint32_t endpoint, std::uint32_t path, std::int32_t direction);
  void PathDisconnect(std::uint32_t endpoint, std::uint32_t path);
  void PathClose(std::uint32_t endpoint, std::uint32_t path, std::int32_t reason);
  void PathIndication(std::uint32_t endpoint, std::uint32_t path, std::uint32_t word1, std::uint32_t word2);
  void PathSuspendOutboundStream(std::uint32_t endpoint, std::uint32_t path);
  void PathResumeOutboundStream(std::uint32_t endpoint, std::uint32_t path);
  void PathCodecRequest(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps);
  void PathAckCodecRequest(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps);
  void PathNackCodecRequest(std::uint32_t endpoint, std::uint32_t path, std::int32_t reason);

  void OutboundStreamAckOpen(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                             const StreamAddress& address);
  void OutboundStreamNackOpen(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                              std::int32_t reason);
  void OutboundStreamAckClose(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream);
  std::int32_t PathCreateInboundStream(std::uint32_t endpoint, std::uint32_t path, std::uint32_t* stream);
  void InboundStreamOpen(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream, std::int32_t codec,
                         std::int32_t frames_per_packet, const StreamAddress& address);
  void InboundStreamClose(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                          std::int32_t reason);

 private:
  bool Stopped() const { return stop_ != nullptr && stop_->load(); }
  // Journals the callback; false when it is not to run.
  bool Announce(BAXTI_Callback slot, const char* name, std::vector<std::int64_t> args,
                const CapSet* caps) const;
  template <typename F, typename... A>
  void Deliver(BAXTI_Callback slot, const char* name, A... args);
  template <typename F, typename... A>
  void DeliverCaps(BAXTI_Callback slot, const char* name, const CapSet& caps, A... ids);
  template <typename F, typename... A>
  std::int32_t DeliverCreate(BAXTI_Callback slot, const char* name, std::uint32_t* out, A... ids);

  Tables tables_;
  const std::atomic<bool>* stop_ = nullptr;
};

// What the BAXTI_ functions hand their checked calls to.
class Library {
 public:
  virtual ~Library() = default;
  virtual std::int32_t Initialize(const std::string& application, const std::string& client,
                                  const Tables& tables) = 0;
  virtual std::int32_t Terminate() = 0;
  virtual std::int32_t Handle(const Message& message) = 0;
  // The codec choice itself; a fake may script these results.
  virtual std::int32_t SelectCodec(const CapSet& set_a, const CapSet& set_b, CapEntry* entry_a,
                                   CapEntry* entry_b);
  virtual std::int32_t IsCodecSupported(const CapSet& set, std::int32_t codec, std::int32_t frames_per_packet,
                                        std::int32_t reserved);
};

// Routes the BAXTI_ functions to `library` (null: back to the emulator) and
// returns the one installed before (null for the emulator). Swap only while
// neither is initialised.
Library* Install(Library* library);

}  // namespace kvt::baxti
