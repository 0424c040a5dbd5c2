/*
 * Plays the set's half of a media path in tests: helpers build addresses and capability sets, and
 * the controller notes a call, then answers through the proxy interface it was handed. The
 * negotiated codec and packet setting reach it through Connect or NegotiatedParameters, are kept
 * in members, and go out again as the outbound offer, so one of those calls has to come before
 * EnableOutboundStream. SetEmpIface must come before any call that answers, because the pointer
 * starts out null.
 */
#pragma once
// A media controller that answers as the set side does, for the framework's
// path tests, benchmark and fuzz target: capabilities, starts and stops at
// once (unless held), an offer of the negotiated codec when enabled, a
// withdrawal and its confirmation when disabled, and a disconnect with 9
// when negotiation failed. It calls back into its media proxy from inside
// the proxy's calls, under the framework's lock, as the set side does.

#include <cstdint>
#include <cstring>
#include <string>

#include "framework/interfaces.h"
#include "framework/results.h"
#include "framework/testing/doubles.h"

namespace EPF::testing {

inline StreamAddress Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t data) {
  StreamAddress address{};
  const std::uint8_t bytes[4] = {a, b, c, d};
  std::memcpy(&address.ipAddress, bytes, 4);
  address.dataPort = data;
  address.controlPort = static_cast<std::uint16_t>(data + 1);
  return address;
}

inline CapEntry Entry(std::int32_t codec, std::int32_t max, std::int32_t desired, const StreamAddress& address) {
  return CapEntry{codec, BAXTI_JITTER_MEDIUM, max, desired, address, address};
}

// The set's own capabilities: its codec preference, duplicates included.
inline CapSet OwnSet(const StreamAddress& address) {
  // Seven entries result, with codec 0 twice. Codecs 0 and 1 get a maximum of 6 and a desired 2,
  // codecs 4 and 2 get 51 and 3, and codecs 7 and 6 get 21 and 1.
  CapSet set{};
  set.priority = 1;
  set.complete = 1;
  for (std::int32_t codec : {0, 0, 1, 4, 2, 7, 6}) {
    const bool g711 = codec <= 1;
    const bool g723 = codec >= 6;
    set.entries[set.count++] = Entry(codec, g711 ? 6 : (g723 ? 21 : 51), g711 ? 2 : (g723 ? 1 : 3), address);
  }
  return set;
}

// Entries keep the order of the list, each with maximum 6 and desired 2 whatever the codec. The
// caller keeps the list within the size of the entries array.
inline CapSet SetOf(std::initializer_list<std::int32_t> codecs, const StreamAddress& address) {
  CapSet set{};
  set.priority = 1;
  set.complete = 1;
  for (std::int32_t codec : codecs) set.entries[set.count++] = Entry(codec, 6, 2, address);
  return set;
}

class SetSideController final : public EndpointMediaControllerIface {
 public:
  explicit SetSideController(const StreamAddress& own) : own_(own), caps_(OwnSet(own)) {}

  void SetEmpIface(EmpIfaceForEndpointMediaController* emp) override { emp_ = emp; }
  void DisableOutboundStream(std::int32_t value) override {
    // The note comes before the answer, here and in the other methods, so that whatever the proxy
    // does in reply stands after it in the trace.
    Note("controller DisableOutboundStream(" + std::to_string(value) + ")");
    emp_->WithdrawOutboundStream(value);
    emp_->AckDisableOutboundStream();
  }
  void GetCapabilities() override {
    Note("controller GetCapabilities");
    // With hold_caps set the request is noted but left unanswered, which lets a test keep the
    // proxy waiting for capabilities.
    if (!hold_caps) emp_->AckCapabilities(&caps_);
  }
  void InboundCodecRequest(CapSet*) override { Note("controller InboundCodecRequest"); }
  const void* OID() override { return this; }
  void StartInboundStream(std::int32_t codec, std::int32_t fpp, std::int32_t jitter, StreamAddress*) override {
    Note("controller StartInboundStream(" + std::to_string(codec) + ", " + std::to_string(fpp) + ", " +
         std::to_string(jitter) + ")");
    // The answer gives the set's own address; the one passed in is ignored.
    emp_->AckStartInboundStream(&own_);
  }
  void StopInboundStream(std::int32_t value) override {
    Note("controller StopInboundStream(" + std::to_string(value) + ")");
    emp_->AckStopInboundStream();
  }
  void Connect(std::int32_t direction, std::int32_t status) override {
    Note("controller Connect(" + std::to_string(direction) + ", " + std::to_string(status) + ")");
    if (status == 4) emp_->NotifyDisconnect(kIncompatible);
    // The set side learns what was negotiated when the path connects.
    std::int32_t now = 0, jitter = 0, maximum = 0;
    // Only the codec, the desired value and the far address are kept; the other three results are
    // dropped.
    if (status == 3) emp_->GetNegotiatedParameters(&now, &codec_, &desired_, &jitter, &maximum, &far_);
  }
  void Disconnect() override { Note("controller Disconnect"); }
  void Disconnected() override { Note("controller Disconnected"); }
  void EnableOutboundStream(std::int32_t status) override {
    Note("controller EnableOutboundStream(" + std::to_string(status) + ")");
    // Other statuses are noted and draw no offer. The codec offered is whatever was stored last,
    // still -1 if nothing has been negotiated.
    if (status == 3) emp_->OfferOutboundStream(codec_, desired_, &own_);
  }
  void InboundUserIndication(UserIndication*) override { Note("controller InboundUserIndication"); }
  void NegotiatedParameters(std::int32_t status, std::int32_t codec, std::int32_t desired, std::int32_t jitter,
                            std::int32_t maximum, StreamAddress* address) override {
    Note("controller NegotiatedParameters(" + std::to_string(status) + ", " + std::to_string(codec) + ", " +
         std::to_string(desired) + ", " + std::to_string(jitter) + ", " + std::to_string(maximum) + ")");
    codec_ = codec;
    desired_ = desired;
    // The address is copied, so the caller's need not outlive the call, but it must not be null.
    far_ = *address;
  }
  void ReceivedCapabilities(std::int32_t status, CapSet*) override {
    Note("controller ReceivedCapabilities(" + std::to_string(status) + ")");
  }
  void AckAttach() override {}
  void AckOfferOutboundStream(StreamAddress*) override { Note("controller AckOfferOutboundStream"); }
  void AckOutboundCodecRequest(CapSet*) override { Note("controller AckOutboundCodecRequest"); }
  void AckWithdrawOutboundStream() override { Note("controller AckWithdrawOutboundStream"); }
  void NackAttach(std::int32_t) override {}
  void NackOfferOutboundStream(std::int32_t r) override {
    Note("controller NackOfferOutboundStream(" + std::to_string(r) + ")");
  }
  void NackOutboundCodecRequest(std::int32_t r) override {
    Note("controller NackOutboundCodecRequest(" + std::to_string(r) + ")");
  }

  bool hold_caps = false;
  StreamAddress far_{};

 private:
  EmpIfaceForEndpointMediaController* emp_ = nullptr;
  StreamAddress own_;
  CapSet caps_;
  std::int32_t codec_ = -1;
  std::int32_t desired_ = 0;
};

}  // namespace EPF::testing
