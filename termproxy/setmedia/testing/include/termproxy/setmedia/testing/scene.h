#pragma once
// Sets with their media objects for tests, the fuzz target and the
// benchmark: a set proxy per set with a q6101 physical set, and a fake
// endpoint media proxy in the framework's place that notes every call the
// controller makes on it into one journal and answers the query of the
// negotiated parameters as the test says. The caller holds nothing: every
// entry into the set side is made under the set-table lock, as the
// framework's callbacks and the MPM functions make it.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "outside/baxti_fake.h"
#include "termproxy/setmedia/media_controller.h"
#include "termproxy/setmedia/physical_set.h"
#include "termproxy/setmedia/server.h"
#include "termproxy/setmedia/set_proxy.h"
#include "termproxy/setmedia/streams.h"
#include "termproxy/setmedia/arbitrator.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx::testing {

inline std::uint32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

inline StreamAddress Media(const char* dotted, std::uint16_t data) {
  StreamAddress a{};
  a.ipAddress = Ip(dotted);
  a.dataPort = data;
  a.controlPort = static_cast<std::uint16_t>(data + 1);
  return a;
}

// "10.0.0.11:51002/51003": address, data port, control port.
inline std::string Show(const StreamAddress& a) {
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.ipAddress, dotted, sizeof dotted);
  return std::string(dotted) + ":" + std::to_string(a.dataPort) + "/" + std::to_string(a.controlPort);
}

// The framework as the controller sees it.
class FakeEmp final : public EPF::EmpIfaceForEndpointMediaController {
 public:
  FakeEmp(std::string name, std::vector<std::string>* journal) : name_(std::move(name)), journal_(journal) {}

  // What GetNegotiatedParameters answers.
  struct Answer {
    std::int32_t status = 3;
    std::int32_t codec = 0;
    std::int32_t desired_frames = 2;
    std::int32_t jitter = 2;
    std::int32_t maximum_frames = 6;
    StreamAddress far_end{};
  } answer;
  // Runs inside NotifyDisconnect (a framework that answers at once).
  std::function<void()> on_notify_disconnect;

  void Attach() override { Note("Attach"); }
  void ForwardCapabilities(CapSet*) override { Note("ForwardCapabilities"); }
  std::int32_t GetId(std::uint16_t* id) override {
    if (id != nullptr) *id = 0;
    return 0;
  }
  std::int32_t GetNegotiatedParameters(std::int32_t* status, std::int32_t* codec, std::int32_t* desired,
                                       std::int32_t* jitter, std::int32_t* maximum,
                                       StreamAddress* far) override {
    Note("GetNegotiatedParameters");
    *status = answer.status;
    *codec = answer.codec;
    *desired = answer.desired_frames;
    *jitter = answer.jitter;
    *maximum = answer.maximum_frames;
    *far = answer.far_end;
    return 0;
  }
  std::int32_t GetNegotiationStatus(std::int32_t* status) override {
    *status = answer.status;
    return 0;
  }
  std::int32_t GetOtherEndCapabilities(CapSet*) override { return 0; }
  std::int32_t GetThisEndCapabilities(CapSet*) override { return 0; }
  bool HasActivePath() override { return true; }
  void NotifyDisconnect(std::int32_t reason) override {
    Note("NotifyDisconnect(" + std::to_string(reason) + ")");
    if (on_notify_disconnect) on_notify_disconnect();
  }
  void OfferOutboundStream(std::int32_t codec, std::int32_t fpp, StreamAddress* a) override {
    Note("OfferOutboundStream(" + std::to_string(codec) + ", " + std::to_string(fpp) + ", " + Show(*a) + ")");
  }
  const void* OID() override { return this; }
  void OutboundCodecRequest(CapSet*) override { Note("OutboundCodecRequest"); }
  void OutboundUserIndication(EPF::UserIndication*) override { Note("OutboundUserIndication"); }
  void ResumeInboundStream() override { Note("ResumeInboundStream"); }
  void SuspendInboundStream() override { Note("SuspendInboundStream"); }
  void WithdrawOutboundStream(std::int32_t value) override {
    Note("WithdrawOutboundStream(" + std::to_string(value) + ")");
  }
  void AckCapabilities(CapSet* caps) override {
    Note("AckCapabilities(" + std::to_string(caps->count) + ")");
  }
  void AckDisableOutboundStream() override { Note("AckDisableOutboundStream"); }
  void AckInboundCodecRequest(CapSet*) override { Note("AckInboundCodecRequest"); }
  void AckStartInboundStream(StreamAddress* a) override { Note("AckStartInboundStream(" + Show(*a) + ")"); }
  void AckStopInboundStream() override { Note("AckStopInboundStream"); }
  void NackCapabilities(std::int32_t r) override { Note("NackCapabilities(" + std::to_string(r) + ")"); }
  void NackInboundCodecRequest(std::int32_t r) override {
    Note("NackInboundCodecRequest(" + std::to_string(r) + ")");
  }
  void NackStartInboundStream(std::int32_t r) override {
    Note("NackStartInboundStream(" + std::to_string(r) + ")");
  }

 private:
  void Note(const std::string& what) {
    if (journal_ != nullptr) journal_->push_back(name_ + " " + what);
  }
  std::string name_;
  std::vector<std::string>* journal_;
};

// The server object started once for the process on a fake BAXTI that
// answers nothing, so that its set proxies and its table of physical sets
// exist; the framework is never asked for a media proxy.
inline tPelivoxTerminalProxyServer& StartedServer() {
  static kvt::baxti::FakeLibrary* const baxti = new kvt::baxti::FakeLibrary();
  (void)baxti;
  tPelivoxTerminalProxyServer& server = TerminalProxyServer();
  SetTableGuard guard(SetTableLock);
  if (!server.IsInitialised()) server.Initialize(&SetTableLock, kMaxSets);
  return server;
}

// Sets 0, 1, ... of the set table on the server's set proxies, each with a
// q6101 physical set at the media address given (reported to the server's
// table) and a fake media proxy handed to its controller. Rows are on line
// (state 12). The proxies keep the physical sets until the next scene.
class SetSideScene {
 public:
  struct SetSpec {
    const char* address;      // the set's media address
    const char* pre_nat;      // eight characters
    std::int32_t dn;          // one digit per nibble
    sockaddr_in transport{};  // where its datagrams go
    std::uint16_t media_port = 0;  // 0: the set's voice data port
  };

  explicit SetSideScene(const std::vector<SetSpec>& specs) {
    tPelivoxTerminalProxyServer& server = StartedServer();
    SetTableGuard guard(SetTableLock);
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const int index = static_cast<int>(i);
      SetDataBlock& row = SetTable[i];
      SetRowState(row, set_state::kOnLine);
      InitCharacteristicsQ6101(&row.setCharacteristics, kSetTypeQ6101, 0);
      row.SetType = kSetTypeQ6101;
      row.set_type_sent_to_ksu = 1;
      row.stnx = static_cast<std::uint16_t>(0x100 + index);
      row.dn = specs[i].dn;
      std::snprintf(row.dnString, sizeof row.dnString, "%x", static_cast<unsigned>(specs[i].dn));
      row.stimPort = static_cast<std::uint16_t>(10 + index);
      row.socket_address = specs[i].transport;
      row.voice_data_port = 51000 + 2 * index;
      row.voice_control_port = 51001 + 2 * index;
      if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);

      tPelivoxSetProxy* proxy = server.GetSetProxy(index);
      const StreamAddress own =
          Media(specs[i].address, specs[i].media_port != 0 ? specs[i].media_port
                                                           : static_cast<std::uint16_t>(row.voice_data_port));
      const std::uint8_t hwid[10] = {};
      sockaddr_in netmask{};
      netmask.sin_addr.s_addr = Ip("255.255.255.0");
      std::unique_ptr<tPhysicalSet> set =
          MakePhysicalSet(kSetTypeQ6101, own, own, index, index, hwid, 1, netmask, specs[i].pre_nat);
      set->SelectCodecEntry(1, 1, 0);  // codec setting 0
      set->SetJitter(2);
      if (server.GetPhysicalSet(index) != nullptr) server.PhysicalSetDeleted(index);
      // The proxy owns its physical set: the one it had goes.
      tPhysicalSet* replaced = proxy->GetPhysicalSet();
      proxy->SetPhysicalSet(set.get());
      delete replaced;
      server.PhysicalSetCreated(index, set.release());
      proxy->ResetElements();
      emps_.push_back(std::make_unique<FakeEmp>(std::string(1, static_cast<char>('A' + index)), &journal));
      proxy->GetController()->SetEmpIface(emps_.back().get());
      proxies_.push_back(proxy);
    }
  }
  ~SetSideScene() {
    SetTableGuard guard(SetTableLock);
    for (std::size_t i = 0; i < proxies_.size(); ++i) {
      proxies_[i]->ResetElements();
      TerminalProxyServer().PhysicalSetDeleted(static_cast<int>(i));
    }
  }
  SetSideScene(const SetSideScene&) = delete;
  SetSideScene& operator=(const SetSideScene&) = delete;

  std::size_t size() const { return proxies_.size(); }
  tPelivoxSetProxy& proxy(int set) { return *proxies_[static_cast<std::size_t>(set)]; }
  tPelivoxSetMediaController& controller(int set) { return *proxy(set).GetController(); }
  FakeEmp& emp(int set) { return *emps_[static_cast<std::size_t>(set)]; }

  // Runs `fn` on the set's controller under the set-table lock.
  template <typename Fn>
  void On(int set, Fn&& fn) {
    SetTableGuard guard(SetTableLock);
    fn(controller(set));
  }

  // "pmc 5 obsa 1 obs 0 ibs 1": the set's four machines.
  std::string States(int set) {
    tPelivoxSetProxy& p = proxy(set);
    return "pmc " + std::to_string(p.GetController()->GetState()) + " obsa " +
           std::to_string(p.GetArbitrator()->GetState()) + " obs " +
           std::to_string(p.GetOutboundStream()->GetState()) + " ibs " +
           std::to_string(p.GetInboundStream()->GetState());
  }

  std::vector<std::string> journal;

 private:
  std::vector<tPelivoxSetProxy*> proxies_;
  std::vector<std::unique_ptr<FakeEmp>> emps_;
};

}  // namespace kvt::vorx::testing
