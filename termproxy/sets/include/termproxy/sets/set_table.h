#pragma once
// What VORX knows of its IP sets: one row per set index in the set table,
// the port-to-set vector by stimulus port, the NIC table of local addresses,
// and the characteristics of each phone model, copied into a row once the
// set has told its type.
//
// Everything here is guarded by SetTableLock, which is recursive: take it
// around every read-modify-write of a row, of the vector or of the NIC
// table. The same lock guards the trace's readers of rows, the transport's
// peer tables and rings and the feature-code application table, and is the
// framework's global lock. Only the fields of type WatchedField may be read
// without it (the deadlock watchdog does, so that it keeps running while the
// lock is held for ever); they are still written only under it.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/sync.h"

namespace kvt::vorx {

inline constexpr int kMaxSets = 92;               // set indices 0 to 91
inline constexpr int kPortToSetEntries = 101;     // stimulus ports 0 to 100
inline constexpr std::uint16_t kMaxStimPort = 100;
inline constexpr int kMaxNics = 5;                // local IPv4 addresses served

// Values of a row's `state`.
namespace set_state {
inline constexpr std::int16_t kFree = 0;
inline constexpr std::int16_t kHello = 1;             // a set's first datagram was taken
inline constexpr std::int16_t kHwidKnown = 2;         // stimulus port being opened; an offline record
inline constexpr std::int16_t kDownloadPending = 3;
inline constexpr std::int16_t kPortAssigned = 4;
inline constexpr std::int16_t kTypeKnown = 5;
inline constexpr std::int16_t kPortMapping = 6;       // waiting for port-mapping discovery
inline constexpr std::int16_t kWaitingForDn = 7;
inline constexpr std::int16_t kDnScreen = 8;          // 8 and 9: DN selection screens
inline constexpr std::int16_t kDnSelect = 9;
inline constexpr std::int16_t kRegistering = 10;
inline constexpr std::int16_t kOnLine = 12;
inline constexpr std::int16_t kInCall = 13;
inline constexpr std::int16_t kOffline = 14;
}  // namespace set_state

// Set type codes as a set reports them (without the top bit, which marks a
// set of another maker).
inline constexpr std::uint8_t kSetTypeQ6104 = 2;
inline constexpr std::uint8_t kSetTypeQ6102 = 3;
inline constexpr std::uint8_t kSetTypeQ6101 = 4;
inline constexpr std::uint8_t kSetTypeQ6108 = 7;
inline constexpr std::uint8_t kSetTypeQ6150 = 32;
inline constexpr std::uint8_t kNonQuorelTypeBit = 0x80;

// pSetTypeName of a row whose set has not told its type.
inline constexpr const char* kUnknownSetTypeName = "unkwn";

// A field that is written under SetTableLock and may be read without it. A
// copy reads and writes the value; ++, -- and the assignments are plain
// reads and writes, not atomic steps, because every writer holds the lock.
template <typename T>
class WatchedField {
 public:
  constexpr WatchedField(T value = T{}) noexcept : value_(value) {}  // NOLINT: converts like the plain field
  WatchedField(const WatchedField& other) noexcept : value_(other.load()) {}
  WatchedField& operator=(const WatchedField& other) noexcept {
    store(other.load());
    return *this;
  }
  WatchedField& operator=(T value) noexcept {
    store(value);
    return *this;
  }
  operator T() const noexcept { return load(); }  // NOLINT: reads like the plain field
  T load() const noexcept { return value_.load(std::memory_order_relaxed); }
  void store(T value) noexcept { value_.store(value, std::memory_order_relaxed); }
  T operator++(int) noexcept {
    T old = load();
    store(static_cast<T>(old + 1));
    return old;
  }
  T operator--(int) noexcept {
    T old = load();
    store(static_cast<T>(old - 1));
    return old;
  }
  WatchedField& operator++() noexcept {
    store(static_cast<T>(load() + 1));
    return *this;
  }
  WatchedField& operator--() noexcept {
    store(static_cast<T>(load() - 1));
    return *this;
  }

 private:
  std::atomic<T> value_;
};

struct SetDataBlock;

// A row's state: read as the number it holds; changed only through
// SetRowState, which traces every change, so that a set's course through its
// states can be followed in the trace.
class RowState {
 public:
  RowState() = default;
  operator std::int16_t() const noexcept { return value_.load(); }  // NOLINT: reads like the plain field
  std::int16_t load() const noexcept { return value_.load(); }

 private:
  friend void SetRowState(SetDataBlock& row, std::int16_t state);
  WatchedField<std::int16_t> value_{set_state::kFree};
};

// The constants of a phone model (InitCharacteristics...).
struct SetCharacteristics {
  std::uint8_t setType = 0;       // as SetType
  std::uint8_t oamSetType = 0;    // type reported on the OAM pipe
  std::uint8_t rasSetClass = 0;   // set class in registration with the core
  std::uint8_t stimSetMType = 0;  // model byte in stimulus messages to the core
  std::uint8_t stimSetIType = 0;  // interface byte in stimulus messages to the core
  const char* pSetTypeName = nullptr;            // "unkwn" until the type is known
  const char* pFirmwareVersionString = nullptr;  // version of the model's download file; "" when none
  const char* pDownloadFilename = nullptr;       // path of that file; "" when none
  char alternateDownloadFile[260] = {};          // named by the remote gateway for one download
  std::uint8_t softkeySize = 0;
  std::uint8_t numberOfSoftkeys = 0;
  std::uint8_t numberOfMainDisplayLines = 0;
  std::uint8_t numberOfSoftLabelKeys = 0;
  std::uint8_t numberOfConspicuousValueKeys = 0;
  std::uint8_t numberOfUtilityKeys = 0;
  std::int8_t contrastLevel = 0;             // sent at connect; -1 sends none
  std::int8_t contrastAdjustmentFactor = 0;
  std::int32_t navIconType = 0;
  std::int32_t softkeyType = 0;              // 1: real soft keys
  std::int32_t conspicuousKey0Mode = 0;
  std::int32_t bBitmapIconDownloadSupported = 0;
  std::int32_t bWidebandCapable = 0;
  std::int32_t bTimeAndDateField = 0;
  std::int32_t bDownloadableFirmware = 0;
};

// One IP set, by set index. A free row is all zero (with pSetTypeName
// "unkwn"); ClearSetRow makes it so.
struct SetDataBlock {
  std::int32_t consecutive_resets = 0;  // resets from the core in a row
  std::int32_t blf_keys[6] = {};        // lamps of the six programmable keys
  std::int32_t segment_icons[6] = {};   // icons beside them
  std::uint8_t alert_tone = 0;
  std::int16_t display_config_info = 0;  // step of the network-information display, 0 none
  std::int32_t disable_input = 0;        // keys are ignored while non-zero
  std::int32_t mute_on = 0;
  std::int32_t ReturnHandsetToDefault = 0;
  std::int32_t ReturnHeadsetToDefault = 0;
  std::int32_t msg_waiting_lamp_on = 0;
  RowState state;                  // set_state::...; changed only by SetRowState
  std::int16_t subState = 0;       // 1 with state 12 asks for a firmware replacement
  std::int32_t download_forced = 0;
  std::int16_t FTE_timer = 0;      // 100-ms ticks while the core registers the set
  std::int16_t language = 0;       // 0 to 15
  std::int32_t headset_connected = 0;
  std::int32_t set_type_sent_to_ksu = 0;
  std::int32_t watchdog_support = 0;
  std::int32_t valid_pw = 0;
  std::int32_t maintain_stim_port = 0;  // keep the port while the set is away
  std::int32_t clear_msg_waiting_lamp = 0;
  std::int16_t OtherSetIndex = 0;
  std::uint16_t stimPort = 0;      // stimulus port at ZebManager; 0 none
  std::uint8_t hwid[10] = {};      // from the hello; the last byte is also `phase`
  char requested_dn[12] = {};
  std::uint16_t dn_position = 0;
  std::uint8_t v_hwid[6] = {};     // hardware id as reported to the core
  char fw_version[8] = {};         // seven characters
  std::uint8_t SetType = 0;        // kSetType..., without the top bit
  std::uint8_t phase = 0;
  std::int32_t NonQUORELset = 0;   // the reported type had its top bit set
  std::uint8_t StaticEeprom = 0;
  std::uint8_t DynamicEeprom = 0;
  std::uint8_t last_key_pressed = 0;
  std::int32_t activeStreams = 0;
  std::uint16_t lad = 0;           // logical address from the core
  std::uint16_t stnx = 0;          // station number, also the framework endpoint id
  std::int32_t dn = 0;             // one decimal digit per nibble: DN 2201 is 0x2201
  std::int32_t hexdn = 0;          // the DN as a plain integer
  std::int32_t number_of_resume_connects_received = 0;
  std::int16_t LCDposition = 0;
  std::int16_t UpArrowIcon = 0;
  std::int16_t LeftArrowIcon = 0;
  std::int16_t RightArrowIcon = 0;
  std::int16_t DownArrowIcon = 0;
  std::int16_t timer_reason = 0;     // why timer_countdown runs
  std::int32_t timer_countdown = 0;  // 100-ms ticks
  std::int16_t MissedSanitys = 0;
  std::int16_t contrast_level = 0;
  std::uint16_t BufCount = 0;        // bytes waiting in Buf
  std::uint8_t Buf[200] = {};        // PELIVOX messages queued for the set
  std::int16_t mode = 0;             // 0 phone screen, 1 services screen
  std::int16_t comm_status = 0;      // result of the last transport send
  std::uint16_t nic = 0;             // NIC table row (and transport socket) the set talks to
  std::int32_t voice_data_port = 0;     // public RTP port, host order
  std::int32_t voice_control_port = 0;  // public RTCP port, host order
  std::int32_t preferred_codec = 0;
  std::int32_t jitter = 0;
  std::int32_t FarEnd[2] = {};
  // The set's transport address: family, port and IPaddress
  // (socket_address.sin_addr.s_addr) in network order, zero fill.
  sockaddr_in socket_address = {};
  std::uint32_t pre_nat_bin_ip = 0;
  char pre_nat_local_address[8] = {};  // eight hex digits, no terminator
  sockaddr_in NetMask = {};            // only the address part is set
  sockaddr_in Gateway = {};            // only the address part is set
  std::int16_t DHCP_mode = 0;
  std::uint16_t far_end_IP_port = 0;
  char IPaddressASCII[12] = {};        // IPaddress as eight lower-case hex digits
  std::int32_t bSetLocalToKvt = 0;
  char ProgramKeyLabels[6][11] = {};
  char DNdisplay[13] = {};
  char dnString[13] = {};
  std::int16_t service_state = 0;      // 2 while the services menu is open
  std::int32_t activeLines = 0;
  std::int32_t last_RTCP_error = 0;
  std::int32_t eventIDsentToSystemLog = 0;
  std::int32_t StimRedirectionIndex = 0;  // hot desking: 1 + visiting set index; 0 none
  std::int32_t SetRedirectionIndex = 0;   // hot desking: 1 + home set index; 0 none
  std::int32_t HIJACKERmsg_waiting_lamp_on = 0;
  char HijackerLines[2][25] = {};
  char LastPhoneWrite[25] = {};
  char phoneDisplayLine[3][25] = {};
  char phoneSoftkey[4][8] = {};
  char servicesSoftkey[4][8] = {};
  std::int32_t service_index = 0;
  std::int32_t service_index_of_first_line = 0;
  std::int32_t services_line_highlight = 0;
  std::int32_t transient_PXQ_line_index = 0;
  std::int32_t PXQmonitorDisplay = 0;
  std::int32_t ReleaseKeypressCounter = 0;
  std::int32_t HoldKeypressCounter = 0;
  std::int32_t ReleaseMagicKeySequenceLock = 0;
  std::int32_t widebandKeySequenceCounter = 0;
  std::int32_t maintenanceKeySequenceCounter = 0;
  std::int32_t widebandToggleState = 0;
  std::int32_t oldPreferredCodec = 0;
  SetCharacteristics setCharacteristics;
  std::int32_t remote_set = 0;            // reached through the remote gateway
  std::int32_t remote_comm_status = 0;
  std::int32_t offline_record = 0;
  std::int32_t offline_reported = 0;
  std::int32_t offline_acknowledged = 0;
};

// One local IPv4 address, in the resolver's order.
struct NicEntry {
  std::uint32_t address = 0;  // network order
  std::uint32_t mask = 0;     // network order
  char hex[12] = {};          // the address as eight lower-case hex digits
};

// ---- The tables ------------------------------------------------------------

extern sync::RecursiveLock SetTableLock;
using SetTableGuard = std::lock_guard<sync::RecursiveLock>;

extern std::array<SetDataBlock, kMaxSets> SetTable;
// -1 while no set was ever seen; loops over the table run from 0 to it.
extern WatchedField<std::int16_t> HighestSetIndex;
// By stimulus port; an entry counts only while it points at a row between 0
// and HighestSetIndex (SetForPort checks that).
extern std::array<SetDataBlock*, kPortToSetEntries> PortToSetVector;

// Gives the set's stimulus port back to ZebManager and forgets it, in the
// row and in the port-to-set vector, so that the port's data can no longer
// reach this row once the port goes to another set. Under the set-table lock.
void GiveBackStimPort(SetDataBlock& row);

extern std::array<NicEntry, kMaxNics> NicTable;
extern std::int32_t LocalAddressCount;  // 0 to 5
// Row 0's hex text, later the address that ZebManager publishes.
extern char ServerAddressText[16];

// Empties every table: rows free, HighestSetIndex -1, no ports, no local
// addresses. Start-up calls it first, under the lock.
void InitSetTable();

// Makes a row free again (every field, its state included, as at start).
void ClearSetRow(SetDataBlock& row);

// The one way a row's state changes: a change is traced at the state-trace
// level ("* Set index 3 state 1 -> 2"). Under the set-table lock.
void SetRowState(SetDataBlock& row, std::int16_t state);

// The row that the vector holds for the port, when it is one in use; null
// otherwise (port above 100, empty entry, or a row past HighestSetIndex).
SetDataBlock* SetForPort(std::uint16_t port);
// The index of a row of SetTable; -1 for anything else.
int SetIndexOf(const SetDataBlock* row);
// True when a row's transport address is this address and port (on
// transport socket `nic`, or any with -1). Under the set-table lock.
bool AnyRowAt(const sockaddr_in& address, int nic = -1);

// ---- Phone models ----------------------------------------------------------

// Fill every characteristic of the model for the set's firmware phase. The
// reported type code is not used, except that the q6104 function hands it
// on when a phase-4 q6104 is a q6108. 0, or 87 for a null pointer.
int InitCharacteristicsQ6101(SetCharacteristics* c, std::uint8_t reported_type, std::uint8_t phase);
int InitCharacteristicsQ6102(SetCharacteristics* c, std::uint8_t reported_type, std::uint8_t phase);
int InitCharacteristicsQ6104(SetCharacteristics* c, std::uint8_t reported_type, std::uint8_t phase);
int InitCharacteristicsQ6108(SetCharacteristics* c, std::uint8_t reported_type, std::uint8_t phase);
int InitCharacteristicsQ6150(SetCharacteristics* c, std::uint8_t reported_type, std::uint8_t phase);

}  // namespace kvt::vorx
