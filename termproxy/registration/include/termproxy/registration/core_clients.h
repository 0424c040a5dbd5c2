#pragma once
// The core client table (VORX's copy of the sets the telephony core knows,
// filled from the core's registration information) and the core's
// functional messages about sets: the answers to the DN queries and
// registrations, the on-line notice, the core's DN query, a DN change and
// busy-lamp-field lamps. All of it runs under the set-table lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kvt::vorx {

inline constexpr int kCoreClientRows = 173;  // indices 0 to 172

struct CoreClientEntry {
  std::uint32_t DN = 0;          // packed BCD, one digit per nibble; 0 = unused
  std::uint8_t set_class = 0;    // the set type's class (see CoreClassOfSetType)
  std::uint32_t listed = 0;      // used by the OAM set list
  std::uint8_t hwid[6] = {};     // the core's hardware id of the set
};

// Guarded by SetTableLock.
extern std::array<CoreClientEntry, kCoreClientRows> CoreClientTable;
extern int HighestCoreClientIndex;  // -1 while empty
// Set by the first empty registration-information block.
extern std::atomic<int> AllRegistrationInfoReceived;

// Type 2 gives class 1, 3 class 3, 4 class 4, 7 class 5, any other 2.
std::uint8_t CoreClassOfSetType(std::uint8_t set_type);
// The set type of the base model whose registration class is `ras_class`;
// 0 for a class no model has.
std::uint8_t SetTypeOfRasClass(std::uint8_t ras_class);

// Every functional message of the core (WELQ port) and every functional
// message on a set's stimulus port; the port-data handler app registers.
int HandleWelq(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t port);
// Adds a client unless the DN is known; null hardware id adds nothing.
void AddCoreClient(std::uint32_t dn, std::uint8_t set_type, const std::uint8_t* hwid6);
// Appends a client row, or reuses the first with DN 0 when `reuse_free`.
// -1 (and the full-table line) when no row is left.
int AppendCoreClient(std::uint32_t dn, std::uint8_t set_class, const std::uint8_t* hwid6, bool reuse_free);
// The row of the DN, or -1.
int FindCoreClient(std::uint32_t dn);
// One registration-information block, `size` bytes from its set type.
void HandleCoreRasInfo(const std::uint8_t* block, std::size_t size);
// A busy-lamp-field message of `size` bytes.
void UpdateBlfLamps(const std::uint8_t* message, std::size_t size);

// A set's DHCP mode as the logs and the set's display name it: "NONE",
// "PARTIAL" or "FULL".
const char* DhcpModeText(std::int16_t mode);

// Empty table, information not received (tests).
void ResetCoreClientsForTest();

}  // namespace kvt::vorx
