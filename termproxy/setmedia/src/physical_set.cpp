// Physical sets and the codec choice between two sets of this server.

#include "termproxy/setmedia/physical_set.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/setmedia/media_controller.h"
#include "termproxy/setmedia/server.h"
#include "termproxy/setmedia/set_proxy_element.h"
#include "termproxy/setmedia/set_side_log.h"

namespace kvt::vorx {

namespace {

// Keeps the codec capabilities of each set model and settles which codec two sets of this server
// use with each other. In the capability table, entries 1 to 6 are the offers and entry 0 is the
// current choice, a copy of one of them. MakePhysicalSet picks the model class by set type; the
// constructor fills the table, and later calls select an entry or change jitter and frames per
// packet. PerformAutoCodecNegotiation then reads the flags, capability and subnet of both sets.
struct OfferedCodec {
  std::int32_t codec;
  std::int32_t maximum_fpp;
  // A pointer, so the setting is read when a set is constructed and not when this table is
  // initialised.
  const std::int32_t* desired_fpp;  // the payload-size setting as it stands
};

// Entries 1 to 6; entry 0 starts as a copy of entry 1.
const OfferedCodec kOfferedCodecs[kPhysicalSetEntries - 1] = {
    {0, 6, &FppG711}, {1, 6, &FppG711}, {4, 51, &FppG729}, {2, 51, &FppG729}, {7, 21, &FppG723}, {6, 21, &FppG723},
};

// In this phase a Q6150 has one codec only; its constructor and SelectCodecEntry both test for it
// and have to agree.
constexpr std::uint8_t kQ6150SingleCodecPhase = 3;

}  // namespace

tPhysicalSetSpecifics::tPhysicalSetSpecifics(const StreamAddress& first, const StreamAddress& second,
                                             int registered_index, int own_index, const std::uint8_t* hwid,
                                             std::int32_t local, const sockaddr_in& netmask,
                                             const char* pre_nat_local_address)
    : registered_index_(registered_index), own_index_(own_index), local_(local), netmask_(netmask) {
  // Copies eight bytes whatever the string's length, so the source must have that many readable.
  // hwid likewise must supply as many bytes as hwid_ holds.
  if (pre_nat_local_address != nullptr) std::memcpy(pre_nat_local_address_, pre_nat_local_address, 8);
  if (hwid != nullptr) std::memcpy(hwid_, hwid, sizeof hwid_);
  capabilities_.count = kPhysicalSetEntries;
  capabilities_.priority = 1;
  capabilities_.complete = 1;
  // Starts at 1 because entry 0 has no row of its own. Entry 3 comes from row 2: codec 4, at most
  // 51 frames per packet, with the desired count from FppG729.
  for (int i = 1; i < kPhysicalSetEntries; ++i) {
    const OfferedCodec& row = kOfferedCodecs[i - 1];
    // The payload setting is copied by value here, so a later change to it does not reach sets
    // that already exist; SetCodecFpp does that.
    capabilities_.entries[i] = CapEntry{row.codec, BAXTI_JITTER_MEDIUM, row.maximum_fpp, *row.desired_fpp, first, second};
  }
  // Has to follow the loop, which fills the entry copied here.
  capabilities_.entries[0] = capabilities_.entries[1];
}

// Replaces entry 0 only, so the offers remain intact for a later choice. The two flags are kept
// for PerformAutoCodecNegotiation.
int tPhysicalSetSpecifics::SelectCodecEntry(int entry, std::int32_t auto_codec, std::int32_t wideband) {
  auto_codec_ = auto_codec;
  wideband_ = wideband;
  // Only entries 1 to 6 are codecs to copy: past them lies nothing offered.
  const int n = std::clamp(entry, 1, kPhysicalSetEntries - 1);
  capabilities_.entries[0] = capabilities_.entries[n];
  return 0;
}

int tPhysicalSetSpecifics::SetJitter(std::int32_t jitter) {
  // The offers are changed along with entry 0; otherwise the next SelectCodecEntry would copy an
  // old jitter value back in.
  for (int i = 0; i < kPhysicalSetEntries; ++i) capabilities_.entries[i].jitter = jitter;
  return 0;
}

int tPhysicalSetSpecifics::SetCodecFpp(std::int32_t codec, std::int32_t frames_per_packet) {
  // Entry 0 repeats the codec of an offer, so a match usually changes both, and the new count
  // survives a reselection. A codec found in no entry changes nothing and still returns 0.
  for (int i = 0; i < kPhysicalSetEntries; ++i) {
    if (capabilities_.entries[i].codec == codec) capabilities_.entries[i].desiredFramesPerPacket = frames_per_packet;
  }
  return 0;
}

std::uint32_t tPhysicalSetSpecifics::GetSubnet() const {
  // Address and mask are both in network byte order, so they can be combined without swapping. The
  // result is fit for comparing with another set's subnet, each set applying its own mask.
  return capabilities_.entries[0].firstAddress.ipAddress & netmask_.sin_addr.s_addr;
}

void tPhysicalSetSpecifics::KeepSelectedEntryOnly() {
  // Copied out first because the loop below wipes entry 1 as well.
  CapEntry only = capabilities_.entries[1];  // G.711 mu-law as constructed
  for (int i = 0; i < kPhysicalSetEntries; ++i) capabilities_.entries[i] = CapEntry{};
  capabilities_.entries[0] = only;
  // Tells readers of the table that entry 0 is the only one left.
  capabilities_.count = 1;
}

tPhysicalSet::tPhysicalSet(std::uint8_t type, const char* name, std::int32_t capable, const StreamAddress& first,
                           const StreamAddress& second, int registered_index, int own_index, const std::uint8_t* hwid,
                           std::int32_t local, const sockaddr_in& netmask, const char* pre_nat_local_address)
    : tPhysicalSetSpecifics(first, second, registered_index, own_index, hwid, local, netmask, pre_nat_local_address) {
  // The base constructor has already filled the capability table; only what differs between models
  // is set here.
  set_type = type;
  std::strncpy(model_name, name, sizeof model_name - 1);
  wideband_capable = capable;
}

// Generates the constructors of models that differ only in type number, name and wideband
// capability. Each type number has to match the case that makes the class in MakePhysicalSet. The
// Q6150 is written out because its table depends on its phase.
#define KVT_PHYSICAL_SET_CONSTRUCTOR(cls, type, name, capable)                                                 \
  cls::cls(const StreamAddress& first, const StreamAddress& second, int registered_index, int own_index,      \
           const std::uint8_t* hwid, std::int32_t local, const sockaddr_in& netmask, const char* pre_nat)     \
      : tPhysicalSet(type, name, capable, first, second, registered_index, own_index, hwid, local, netmask, \
                     pre_nat) {}
KVT_PHYSICAL_SET_CONSTRUCTOR(tQ6101PhysicalSet, 4, "Q6101", 0)
KVT_PHYSICAL_SET_CONSTRUCTOR(tQ6102PhysicalSet, 3, "Q6102", 0)
KVT_PHYSICAL_SET_CONSTRUCTOR(tQ6104PhysicalSet, 2, "Q6104", 1)
KVT_PHYSICAL_SET_CONSTRUCTOR(tQ6108PhysicalSet, 7, "Q6108", 1)
#undef KVT_PHYSICAL_SET_CONSTRUCTOR

tQ6150PhysicalSet::tQ6150PhysicalSet(const StreamAddress& first, const StreamAddress& second, int registered_index,
                                     int own_index, const std::uint8_t* hwid, std::int32_t local,
                                     const sockaddr_in& netmask, const char* pre_nat)
    : tPhysicalSet(32, "Q6150", 0, first, second, registered_index, own_index, hwid, local, netmask, pre_nat) {
  // Runs after the base constructors, since there must be a filled entry 1 to keep.
  if (Phase() == kQ6150SingleCodecPhase) KeepSelectedEntryOnly();
}

int tQ6150PhysicalSet::SelectCodecEntry(int entry, std::int32_t auto_codec, std::int32_t wideband) {
  // The other entries are blank in this phase, so copying one would destroy the only codec.
  // Returning 0 lets MpmApplyCodecSetting succeed, though the auto-codec and wideband flags are
  // not stored either.
  if (Phase() == kQ6150SingleCodecPhase) return 0;
  return tPhysicalSet::SelectCodecEntry(entry, auto_codec, wideband);
}

std::unique_ptr<tPhysicalSet> MakePhysicalSet(std::int32_t set_type, const StreamAddress& first,
                                              const StreamAddress& second, int registered_index, int own_index,
                                              const std::uint8_t* hwid, std::int32_t local,
                                              const sockaddr_in& netmask, const char* pre_nat) {
  // The tag is a null pointer that only carries the model type to the lambda; it is never
  // dereferenced.
  auto make = [&](auto* tag) -> std::unique_ptr<tPhysicalSet> {
    using Model = std::remove_pointer_t<decltype(tag)>;
    // The non-throwing new turns lack of memory into a null result, so callers get null both for
    // that and for an unknown set type.
    return std::unique_ptr<tPhysicalSet>(
        new (std::nothrow) Model(first, second, registered_index, own_index, hwid, local, netmask, pre_nat));
  };
  switch (set_type) {
    case 2: return make(static_cast<tQ6104PhysicalSet*>(nullptr));
    case 3: return make(static_cast<tQ6102PhysicalSet*>(nullptr));
    case 4: return make(static_cast<tQ6101PhysicalSet*>(nullptr));
    case 7: return make(static_cast<tQ6108PhysicalSet*>(nullptr));
    case 32: return make(static_cast<tQ6150PhysicalSet*>(nullptr));
    default: return nullptr;
  }
}

int PerformAutoCodecNegotiation(tSetProxyElement* stream, const tMediaParameters& own_parameters,
                                std::int32_t own_wideband, const StreamAddress& far_end,
                                tMediaParameters* parameters, std::int32_t* wideband) {
  // Once the arguments pass, the set's own values are written to the outputs first and stand
  // unless a rule below replaces them, as when the far end is not a set of this server.
  if (stream == nullptr || parameters == nullptr || wideband == nullptr) return err::kInvalidParameter;
  *parameters = own_parameters;
  *wideband = own_wideband;
  tPhysicalSet* own = stream->GetPhysicalSet();
  tPelivoxTerminalProxyServer* server = stream->GetServer();
  // The far end is looked up only if this set could gain from it, by being wideband capable or
  // having auto-codec on.
  if (own != nullptr && server != nullptr && (own->IsWidebandCapable() || own->GetAutoCodec() != 0)) {
    if (tPhysicalSet* other = server->FindSetByMediaAddress(far_end, own->GetOwnSetIndex())) {
      // Wideband is tried before auto-codec and so wins when both would apply. Both sets must be
      // capable, but it is enough that one of them has it switched on.
      if (own->IsWidebandCapable() && other->IsWidebandCapable() &&
          (own->IsWidebandActive() || other->IsWidebandActive())) {
        *wideband = 1;
        parameters->codec = 0;
        parameters->desiredFramesPerPacket = 2;
        SetSideLog(2, kSevInfo,
                   "[tPelivoxSetMediaController::PerformAutoCodecNegotiation] One set has wideband turned on-> "
                   "codec %d, fpp %d and wideband %d\r\n",
                   0, 2, 1);
      } else if (own->GetAutoCodec() != 0 && other->GetAutoCodec() != 0) {
        // Reached only when both sets have auto-codec on; if one has a fixed choice, the own
        // parameters stay.
        SetSideLog(2, kSevInfo,
                   "[tPelivoxSetMediaController::PerformAutoCodecNegotiation] Performing Auto-Codec negotiation "
                   "between physical sets %d and %d\r\n",
                   own->GetOwnSetIndex(), other->GetOwnSetIndex());
        *wideband = 0;
        // Sets on one subnet get codec 0, G.711 mu-law; across subnets they get codec 2, whose
        // payload size in the offers comes from FppG729.
        parameters->codec = own->GetSubnet() == other->GetSubnet() ? 0 : 2;
        parameters->desiredFramesPerPacket = 2;
        SetSideLog(2, kSevInfo,
                   "[tPelivoxSetMediaController::PerformAutoCodecNegotiation] Both sets have Auto-codec negotiation "
                   "=> new codec: %s, fpp %d and wideband %d\r\n",
                   MpmCodecName(parameters->codec, false), 2, 0);
      }
    }
  }
  // The controller is told the outcome even when nothing was changed. Its answer is ignored, so a
  // refusal still leaves the result in the outputs and returns 0.
  if (tPelivoxSetMediaController* controller = stream->GetController()) {
    controller->UpdateNegotiatedParameters(*parameters, *wideband);
  }
  return 0;
}

}  // namespace kvt::vorx
