#pragma once
// Doubles for tests of the framework: a logger that keeps its lines, and a
// server, owners and media controllers that note what they are told. Notes
// go into BAXTI's journal, so that one ordered trace holds BAXTI's calls,
// the upcalls and the state changes as they happened.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/common_media_proxy.h"
#include "framework/interfaces.h"
#include "framework/logger.h"
#include "outside/baxti_journal.h"

namespace EPF::testing {

// Adds a note to the trace, unless notes are off (for the benchmark).
void Note(const std::string& text);
void SetNotesEnabled(bool enabled);

// The trace since `mark`: BAXTI's calls as "BAXTI_Register(1, 291, 1)" (with
// " = r" when r is not 0), then notes as written; callbacks and BAXTI's text
// functions are left out.
std::vector<std::string> Trace(std::uint64_t mark);
inline std::uint64_t Mark() { return kvt::baxti::GetJournal().LastSeq(); }

struct LoggedLine {
  std::int32_t destination;
  std::int32_t severity;
  std::string text;
};

// Keeps every line it would write. State changes and warnings are also
// noted in the trace.
class RecordingLogger final : public LoggerBase {
 public:
  explicit RecordingLogger(std::uint32_t mask = 0) : mask_(mask) {}
  std::int32_t Open() override { return 0; }
  std::uint32_t GetMask() override { return mask_; }
  void Write(std::int32_t destination, std::int32_t severity) override;

  void SetMask(std::uint32_t mask) { mask_ = mask; }
  // The texts of the lines that reached the own log (0) or BAXTI.log (1).
  std::vector<std::string> Lines(std::int32_t file) const;
  void Clear() { lines_.clear(); }
  const std::vector<LoggedLine>& all() const { return lines_; }

 private:
  std::uint32_t mask_;
  std::vector<LoggedLine> lines_;
};

// Formats every line the mask lets through and drops it (for the benchmark
// and fuzz targets).
class DiscardingLogger final : public LoggerBase {
 public:
  explicit DiscardingLogger(std::uint32_t mask = 0) : mask_(mask) {}
  std::int32_t Open() override { return 0; }
  std::uint32_t GetMask() override { return mask_; }
  void Write(std::int32_t, std::int32_t) override { dropped_ += TakeText().size(); }
  void SetMask(std::uint32_t mask) { mask_ = mask; }
  std::size_t dropped() const { return dropped_; }

 private:
  std::uint32_t mask_;
  std::size_t dropped_ = 0;
};

class RecordingServer final : public ServerIface {
 public:
  void FatalError() override { Note("server FatalError"); }
  void BaxtiOffline() override { Note("server BaxtiOffline"); }
  void BaxtiReady() override { Note("server BaxtiReady"); }
  void InitializationFailed(std::int32_t result) override {
    Note("server InitializationFailed(" + std::to_string(result) + ")");
  }
};

// The framework as the dispatcher calls it, doing nothing.
class QuietFramework final : public ServerIfaceForBaxti {
 public:
  void FatalError(const std::exception&) override {}
  void BaxtiOffline() override {}
  void BaxtiReady() override {}
};

// An owner; `on_upcall` runs after each upcall is noted (a test may destroy
// the proxy there).
class RecordingOwner final : public EndpointProxyIface, public ResourceProxyIface {
 public:
  void AckMpHalt() override { Upcall("owner AckMpHalt"); }
  void AckMpInit() override { Upcall("owner AckMpInit"); }
  void NackMpInit(std::int32_t reason) override { Upcall("owner NackMpInit(" + std::to_string(reason) + ")"); }

  std::function<void()> on_upcall;

 private:
  void Upcall(const std::string& text) {
    Note(text);
    if (on_upcall) on_upcall();
  }
};

// A media controller of either kind; every operation is noted. The hooks
// run inside AckAttach, and inside an RMC's Open and Close (to answer there).
class RecordingController final : public EndpointMediaControllerIface, public ResourceMediaControllerIface {
 public:
  void SetEmpIface(EmpIfaceForEndpointMediaController*) override { Note("controller SetEmpIface"); }
  void Close(std::int32_t reason) override {
    Note("controller Close(" + std::to_string(reason) + ")");
    if (on_close) on_close(reason);
  }
  void Open(std::uint16_t stream) override {
    Note("controller Open(" + std::to_string(stream) + ")");
    if (on_open) on_open(stream);
  }
  void UpdateCapabilities(CapSet* caps) override;

  void DisableOutboundStream(std::int32_t v) override { Note("controller DisableOutboundStream(" + std::to_string(v) + ")"); }
  void GetCapabilities() override { Note("controller GetCapabilities"); }
  void InboundCodecRequest(CapSet*) override { Note("controller InboundCodecRequest"); }
  const void* OID() override { return this; }
  void StartInboundStream(std::int32_t, std::int32_t, std::int32_t, StreamAddress*) override {
    Note("controller StartInboundStream");
  }
  void StopInboundStream(std::int32_t) override { Note("controller StopInboundStream"); }
  void Connect(std::int32_t, std::int32_t) override { Note("controller Connect"); }
  void Disconnect() override { Note("controller Disconnect"); }
  void Disconnected() override { Note("controller Disconnected"); }
  void EnableOutboundStream(std::int32_t) override { Note("controller EnableOutboundStream"); }
  void InboundUserIndication(UserIndication*) override { Note("controller InboundUserIndication"); }
  void NegotiatedParameters(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                            StreamAddress*) override {
    Note("controller NegotiatedParameters");
  }
  void ReceivedCapabilities(std::int32_t, CapSet*) override { Note("controller ReceivedCapabilities"); }
  void AckAttach() override {
    Note("controller AckAttach");
    if (on_ack_attach) on_ack_attach();
  }
  void AckOfferOutboundStream(StreamAddress*) override { Note("controller AckOfferOutboundStream"); }
  void AckOutboundCodecRequest(CapSet*) override { Note("controller AckOutboundCodecRequest"); }
  void AckWithdrawOutboundStream() override { Note("controller AckWithdrawOutboundStream"); }
  void NackAttach(std::int32_t reason) override { Note("controller NackAttach(" + std::to_string(reason) + ")"); }
  void NackOfferOutboundStream(std::int32_t) override { Note("controller NackOfferOutboundStream"); }
  void NackOutboundCodecRequest(std::int32_t) override { Note("controller NackOutboundCodecRequest"); }

  std::function<void()> on_ack_attach;
  std::function<void(std::uint16_t)> on_open;
  std::function<void(std::int32_t)> on_close;
};

// A path that notes what its media proxy asks of it; its required
// capabilities are the test's to set. Made through the factory seam while a
// PathDoubles is alive.
class PathDouble final : public Path {
 public:
  PathDouble(MediaProxyIfaceForPath* media_proxy, BaxtiDispatcherIface* dispatcher);
  ~PathDouble() override;

  std::int32_t Init(std::uint32_t endpoint_id) override;
  void Halt() override { Note("path " + std::to_string(id_) + " Halt"); }
  std::uint32_t GetId() override { return id_; }
  void GetRequiredCapabilities(CapSet* caps) override { *caps = required; }

  void AckMakeActive() override { Note("path " + std::to_string(id_) + " AckMakeActive"); }
  void Start() override { Note("path " + std::to_string(id_) + " Start"); }
  void NotifyDisconnect(std::int32_t reason) override {
    Note("path " + std::to_string(id_) + " NotifyDisconnect(" + std::to_string(reason) + ")");
  }
  void AckCapabilities(CapSet*) override { Note("path " + std::to_string(id_) + " AckCapabilities"); }
  void ForwardCapabilities(CapSet*) override {}
  void NackCapabilities(std::int32_t reason) override {
    Note("path " + std::to_string(id_) + " NackCapabilities(" + std::to_string(reason) + ")");
  }
  void GetNegotiationStatus(std::int32_t* status) override { *status = 3; }  // negotiated
  void GetNegotiatedParameters(std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*,
                               StreamAddress*) override {}
  void GetThisEndCapabilities(CapSet*) override {}
  void GetOtherEndCapabilities(CapSet*) override {}
  void AckInboundCodecRequest(CapSet*) override {}
  void NackInboundCodecRequest(std::int32_t) override {}
  void OutboundCodecRequest(CapSet*) override {}
  void AckStartInboundStream(StreamAddress*) override {}
  void NackStartInboundStream(std::int32_t reason) override {
    Note("path " + std::to_string(id_) + " NackStartInboundStream(" + std::to_string(reason) + ")");
  }
  void AckStopInboundStream() override { Note("path " + std::to_string(id_) + " AckStopInboundStream"); }
  void OfferOutboundStream(std::int32_t, std::int32_t, StreamAddress*) override {}
  void WithdrawOutboundStream(std::int32_t) override {}
  void AckDisableOutboundStream() override {}
  void ResumeInboundStream() override {}
  void SuspendInboundStream() override {}
  void OutboundUserIndication(UserIndication*) override {}

  MediaProxyIfaceForPath* media_proxy;
  CapSet required{};

 private:
  BaxtiDispatcherIface* dispatcher_;
  std::uint32_t id_ = 0;
};

// Installs the path double's factory for its lifetime and keeps the paths
// made, newest last.
class PathDoubles {
 public:
  PathDoubles();
  ~PathDoubles();
  static std::vector<PathDouble*>& Made();

 private:
  Path::Factory previous_;
};

}  // namespace EPF::testing
