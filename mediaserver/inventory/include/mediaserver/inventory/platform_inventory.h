#pragma once
// The platform description that request 0x02 answers with (mainboard,
// processor, disk size, cards, boot time, default gateway), the adapter,
// modem and disk notices it can ask for, the default-gateway watch, and the
// release text of the switch configuration.
//
// The hardware comes from the system's proc/ and sys/ under a root prefix
// ("/" normally, a fixture in tests); the release and mainboard values from
// the registry key of the platform services; the card list from the outside
// slot-scan tool SlotSurvey.
//
// Each text function fills `buffer` (NUL-terminated, cut to `size`) and
// returns 0, or an error and leaves the buffer empty.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "mediaserver/server/client.h"
#include "platform/clock.h"

namespace kvt::zbm {

inline constexpr const char* kPlatformServicesKey = "SOFTWARE\\Quorel Networks\\Platform Services";

// Where proc/ and sys/ are read; "/" unless a test sets another.
void InventorySetSystemRoot(const std::filesystem::path& root);
// Forgets the kept release text, the platform block and the last gateway
// sent (tests).
void InventoryReset();

// `Rls ID`, `Release` and `Version`, shortened, at most 23 characters, read
// once for the run: the first call returns the registry's error (opening the
// key or reading `Version`), every later one the kept text and 0.
int ReleaseText(char* buffer, std::size_t size);

// The platform block: six NUL-terminated texts (mainboard, processor, disk
// size, cards, boot time, default gateway; "Unknown" for each that fails),
// then one more NUL. Built once; later calls refresh the gateway only.
// `size` is the room on entry and the block's length on return.
int PlatformInfoText(char* buffer, std::uint16_t* size);

int MainboardText(char* buffer, std::size_t size);
int CpuText(char* buffer, std::size_t size);
int DiskSizeText(char* buffer, std::size_t size);
int PciCardsText(char* buffer, std::size_t size);
int BootTimeText(char* buffer, std::size_t size);

// The default gateway's address, or "None"; when it differs from the last
// one sent, notice 0x2061 tells the platform watchers.
int IpAddressWatch(char* buffer, std::size_t size);

// One notice 0x2051 to the client per Ethernet adapter, modem or disk.
int NicInfoSend(ClientRecord* client);
int ModemInfoSend(ClientRecord* client);
int ScsiInfoSend(ClientRecord* client);

// Runs SlotSurvey (in the folder of QRCurrent, "\Velmora\") with
// "Profile.txt" and waits for it at most 1,000 ms of `clock`; it writes the
// profile into the run folder, where PciCardsText reads it.
int SlotSurveyRun(clock::Clock& clock = clock::Default());
std::filesystem::path SlotSurveyProgram();
std::filesystem::path SlotSurveyProfile();

// The texts of the inventory as pure functions of what was read.
std::string CpuNameText(std::string_view vendor, std::string_view identifier, std::uint32_t mhz);
std::string SizeText(std::uint64_t bytes);
std::string CardsText(std::string_view profile);

}  // namespace kvt::zbm
