#pragma once
// Our BAXTI: it plays the media-path peer of the framework. It answers the
// framework's questions by a script that tests may change (Answers), and it
// drives the far end on request: readiness and loss, paths opened with the far
// end's capabilities, connections, inbound streams, codec requests, closes.
// Every action queues its callbacks for BAXTI's own thread, which delivers
// them in order, one at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "outside/baxti.h"
#include "outside/baxti_library.h"

namespace kvt::baxti {

// How the far end answers one kind of question from the framework.
struct Answer {
  enum class Kind : std::uint8_t { kAck, kNack, kHold };
  Kind kind = Kind::kAck;
  std::int32_t reason = 0;  // for kNack

  static Answer Ack() { return {}; }
  static Answer Nack(std::int32_t reason) { return {Kind::kNack, reason}; }
  // No answer; the test gives it later through the matching action.
  static Answer Hold() { return {Kind::kHold, 0}; }
};

struct Answers {
  Answer register_endpoint;      // AckRegister / NackRegister
  Answer attach;                 // AckAttach / NackAttach
  Answer open_outbound_stream;   // outbound AckOpen (the far end's address) / NackOpen
  Answer close_outbound_stream;  // outbound AckClose; a Nack holds, there is no refusal
  Answer codec_request;          // AckCodecRequest with the far end's caps (9 without any) / Nack
  Answer notify_disconnect;      // Disconnect; a Nack holds, there is no refusal
  bool ready_on_initialize = true;
};

// What the far end of a path does. Its capabilities go to the framework once
// the framework has acknowledged the open, and again after each reset that
// the framework asks for.
struct FarEnd {
  std::int32_t open_value = 0;
  std::optional<CapSet> caps;
  StreamAddress address{};  // acknowledges outbound opens; zero: the framework's own address
};

struct CreateResult {
  std::int32_t result = BAXTI_E_NOT_INITIALISED;  // the create callback's, or a BAXTI result
  std::uint32_t id = 0;
};

struct EndpointView {
  std::uint32_t type = 0;
  std::uint32_t number = 0;
  bool registered = false;
  bool attached = false;
};

struct GatewayView {
  bool open = false;
  std::uint32_t tn = 0;
};

struct OutboundView {
  std::int32_t codec = 0;
  std::int32_t frames_per_packet = 0;
  StreamAddress address{};
  bool open = false;
};

struct PathView {
  bool open = false;  // the framework acknowledged the open
  std::int32_t direction = 0;
  bool inbound_suspended = false;
  CapSet this_end_caps{};
  std::optional<CapSet> far_end_caps;
  std::map<std::uint32_t, bool> inbound;  // stream id -> open
  std::map<std::uint32_t, OutboundView> outbound;
  std::array<std::uint32_t, 2> indication{};  // the last one the framework sent
};

// One side of a call: the path BAXTI created at an endpoint and its inbound
// stream.
struct CallSide {
  std::uint32_t endpoint = 0;
  std::uint32_t path = 0;
  std::uint32_t inbound = 0;
};

struct CallResult {
  std::int32_t result = BAXTI_E_NOT_INITIALISED;  // a create callback's, or a BAXTI result
  std::uint32_t call = 0;                         // 0 unless both sides were created
  std::array<CallSide, 2> sides{};                // a gateway call has one
};

// How a call sets itself up at each side.
struct CallOptions {
  std::int32_t direction = 1;
  // The far end's capabilities reach a side after its Connect, not before.
  bool caps_after_connect = false;
  // False: the test opens the inbound streams itself.
  bool open_inbound = true;
};

class Emulator final : public Library {
 public:
  static Emulator& Instance();
  ~Emulator() override;
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Library.
  std::int32_t Initialize(const std::string& application, const std::string& client,
                          const Tables& tables) override;
  std::int32_t Terminate() override;
  std::int32_t Handle(const Message& message) override;

  // The far end's script; kept across Terminate.
  void SetAnswers(const Answers& answers);
  Answers answers() const;
  // Every later call of `fn` (kInitialize or a message) returns `result`,
  // also kept across Terminate. A result of 0 or BAXTI_ALREADY still does
  // what the call asks; any other does nothing else.
  void SetResult(Fn fn, std::int32_t result);
  void ClearResults();

  // Actions. Each returns 0 when queued, BAXTI_E_NOT_INITIALISED otherwise;
  // ids are not checked, so that a test can also name objects nobody holds.
  std::int32_t Ready();
  std::int32_t Offline();
  std::int32_t AckRegister(std::uint32_t endpoint);
  std::int32_t NackRegister(std::uint32_t endpoint, std::int32_t reason);
  std::int32_t AckAttach(std::uint32_t endpoint);
  std::int32_t NackAttach(std::uint32_t endpoint, std::int32_t reason);
  std::int32_t OpenGateway(std::uint32_t gateway, std::uint32_t stream);
  std::int32_t CloseGateway(std::uint32_t gateway);

  std::future<CreateResult> CreatePath(std::uint32_t endpoint);
  std::int32_t OpenPath(std::uint32_t endpoint, std::uint32_t path, const FarEnd& far_end);
  // CreatePath, then OpenPath on the id the framework gave.
  std::future<CreateResult> StartPath(std::uint32_t endpoint, const FarEnd& far_end);
  std::int32_t SetCapabilities(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps);
  std::int32_t ResetCapabilities(std::uint32_t endpoint, std::uint32_t path);
  std::int32_t Connect(std::uint32_t endpoint, std::uint32_t path, std::int32_t direction);
  std::int32_t Disconnect(std::uint32_t endpoint, std::uint32_t path);
  std::int32_t ClosePath(std::uint32_t endpoint, std::uint32_t path, std::int32_t reason);
  std::int32_t Indication(std::uint32_t endpoint, std::uint32_t path, std::uint32_t word1,
                          std::uint32_t word2);
  std::int32_t SuspendOutboundStream(std::uint32_t endpoint, std::uint32_t path);
  std::int32_t ResumeOutboundStream(std::uint32_t endpoint, std::uint32_t path);
  std::int32_t CodecRequest(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps);
  std::int32_t AckCodecRequest(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps);
  std::int32_t NackCodecRequest(std::uint32_t endpoint, std::uint32_t path, std::int32_t reason);

  // Calls by endpoint number. Each side gets a path and its inbound stream,
  // its Open, the far end's capabilities (as they come from the framework at
  // the far side, or the gateway's) and its Connect, then an inbound open of
  // the codec the two sets agree on, with this side's desired frames per
  // packet and the far end's capability address.
  std::future<CallResult> ConnectEndpoints(std::uint32_t a, std::uint32_t b, const CallOptions& options = {});
  std::future<CallResult> ConnectGateway(std::uint32_t a, const CapSet& caps, const StreamAddress& address,
                                         const CallOptions& options = {});
  // At each side: Disconnect, then the inbound stream's Close and the path's
  // Close with `reason`, each once the step before it was delivered. The
  // framework's NotifyDisconnect on a call's path releases it with 4.
  std::int32_t Release(std::uint32_t call, std::int32_t reason);

  std::future<CreateResult> CreateInboundStream(std::uint32_t endpoint, std::uint32_t path);
  std::int32_t OpenInboundStream(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                                 std::int32_t codec, std::int32_t frames_per_packet,
                                 const StreamAddress& address);
  // CreateInboundStream, then OpenInboundStream on the id the framework gave.
  std::future<CreateResult> StartInboundStream(std::uint32_t endpoint, std::uint32_t path, std::int32_t codec,
                                               std::int32_t frames_per_packet, const StreamAddress& address);
  std::int32_t CloseInboundStream(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                                  std::int32_t reason);
  std::int32_t AckOpenOutboundStream(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                                     const StreamAddress& address);
  std::int32_t NackOpenOutboundStream(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                                      std::int32_t reason);
  std::int32_t AckCloseOutboundStream(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream);

  // What BAXTI knows.
  bool initialised() const;
  std::string application() const;
  std::optional<EndpointView> Endpoint(std::uint32_t endpoint) const;
  // Every endpoint BAXTI knows, by id.
  std::map<std::uint32_t, EndpointView> Endpoints() const;
  // The id of the registered endpoint that gave this number (an IP set's
  // stnx), when there is one.
  std::optional<std::uint32_t> EndpointNumbered(std::uint32_t number) const;
  std::optional<GatewayView> Gateway(std::uint32_t gateway) const;
  std::optional<PathView> Path(std::uint32_t endpoint, std::uint32_t path) const;
  // Paths whose open the framework acknowledged and that it has not closed.
  int OpenPathCount() const;
  // True once nothing is queued and no callback runs.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  Emulator();

  std::unique_ptr<State> s_;
};

}  // namespace kvt::baxti
