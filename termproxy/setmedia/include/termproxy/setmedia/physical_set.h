#pragma once
// Physical sets: the media side of one registered IP set (its media
// addresses and subnet, the codec entries it offers the framework, the
// selected entry, wideband and automatic codec choice, its model's
// constants), one class per phone model; and the codec choice between two IP
// sets of this server.

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "outside/baxti.h"
#include "termproxy/pelivox/mpm.h"

namespace kvt::vorx {

class tSetProxyElement;

inline constexpr std::int32_t kPhysicalSetEntries = 7;  // the selected entry and six codecs

class tPhysicalSetSpecifics {
 public:
  tPhysicalSetSpecifics(const StreamAddress& first, const StreamAddress& second, int registered_index,
                        int own_index, const std::uint8_t* hwid, std::int32_t local, const sockaddr_in& netmask,
                        const char* pre_nat_local_address);
  virtual ~tPhysicalSetSpecifics() = default;

  // Copies entry n (clamped to 1..6) over the selected entry and keeps both
  // flags. 0.
  virtual int SelectCodecEntry(int entry, std::int32_t auto_codec, std::int32_t wideband);
  int SetJitter(std::int32_t jitter);                               // every entry; 0
  int SetCodecFpp(std::int32_t codec, std::int32_t frames_per_packet);  // entries of that codec; 0

  CapSet* GetCapabilities() { return &capabilities_; }
  const CapSet& Capabilities() const { return capabilities_; }
  const StreamAddress& GetFirstAddress() const { return capabilities_.entries[0].firstAddress; }
  const StreamAddress& GetSecondAddress() const { return capabilities_.entries[0].secondAddress; }
  std::int32_t GetAutoCodec() const { return auto_codec_; }
  std::int32_t GetWidebandFlag() const { return wideband_; }
  // Eight characters and a terminating zero.
  const char* GetPreNatLocalAddress() const { return pre_nat_local_address_; }
  int GetRegisteredSetIndex() const { return registered_index_; }
  int GetOwnSetIndex() const { return own_index_; }
  // The selected entry's first IPv4 address ANDed with the netmask.
  std::uint32_t GetSubnet() const;
  std::uint8_t Phase() const { return hwid_[9]; }

 protected:
  // Cuts the offer to the selected entry alone.
  void KeepSelectedEntryOnly();

 private:
  int registered_index_;
  int own_index_;
  char pre_nat_local_address_[9] = {};
  std::int32_t local_;
  sockaddr_in netmask_;
  std::uint8_t hwid_[10] = {};
  CapSet capabilities_{};
  std::int32_t wideband_ = 0;
  std::int32_t auto_codec_ = 0;
};

struct tSetPhysicalCharacteristics {
  std::uint8_t set_type = 0;
  char model_name[24] = {};
  std::int32_t wideband_capable = 0;
};

class tPhysicalSet : public tSetPhysicalCharacteristics, public tPhysicalSetSpecifics {
 public:
  tPhysicalSet(std::uint8_t set_type, const char* model_name, std::int32_t wideband_capable, const StreamAddress& first,
               const StreamAddress& second, int registered_index, int own_index, const std::uint8_t* hwid,
               std::int32_t local, const sockaddr_in& netmask, const char* pre_nat_local_address);

  bool IsWidebandCapable() const { return wideband_capable != 0; }
  bool IsWidebandActive() const { return wideband_capable != 0 && GetWidebandFlag() != 0; }
  std::uint8_t GetSetType() const { return set_type; }
  const char* GetModelName() const { return model_name; }
};

// The models. Each fills its constants; a q6150 of firmware phase 3 offers
// G.711 mu-law alone and keeps it whatever is selected.
#define KVT_PHYSICAL_SET_MODEL(cls)                                                                   \
  class cls final : public tPhysicalSet {                                                            \
   public:                                                                                            \
    cls(const StreamAddress& first, const StreamAddress& second, int registered_index, int own_index, \
        const std::uint8_t* hwid, std::int32_t local, const sockaddr_in& netmask, const char* pre_nat); \
  };
KVT_PHYSICAL_SET_MODEL(tQ6101PhysicalSet)
KVT_PHYSICAL_SET_MODEL(tQ6102PhysicalSet)
KVT_PHYSICAL_SET_MODEL(tQ6104PhysicalSet)
KVT_PHYSICAL_SET_MODEL(tQ6108PhysicalSet)
#undef KVT_PHYSICAL_SET_MODEL

class tQ6150PhysicalSet final : public tPhysicalSet {
 public:
  tQ6150PhysicalSet(const StreamAddress& first, const StreamAddress& second, int registered_index, int own_index,
                    const std::uint8_t* hwid, std::int32_t local, const sockaddr_in& netmask, const char* pre_nat);
  int SelectCodecEntry(int entry, std::int32_t auto_codec, std::int32_t wideband) override;
};

// The physical set of a set type, for the set proxy's index and the
// registration data; null for a type that is no model of ours, or when
// memory ran out.
std::unique_ptr<tPhysicalSet> MakePhysicalSet(std::int32_t set_type, const StreamAddress& first,
                                              const StreamAddress& second, int registered_index, int own_index,
                                              const std::uint8_t* hwid, std::int32_t local,
                                              const sockaddr_in& netmask, const char* pre_nat_local_address);

// Run by a stream of the set (`stream`) that opens towards `far_end`: starts
// from the stream's own parameters and wideband flag, applies the wideband
// and auto-codec rules when the far end is another set of this server, and
// hands the outcome to the set's media controller (UpdateNegotiatedParameters)
// as well as to the outputs. 0; 87 for a null output or stream.
int PerformAutoCodecNegotiation(tSetProxyElement* stream, const tMediaParameters& own_parameters,
                                std::int32_t own_wideband, const StreamAddress& far_end,
                                tMediaParameters* parameters, std::int32_t* wideband);

}  // namespace kvt::vorx
