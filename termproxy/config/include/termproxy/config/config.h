#pragma once
// VORX's settings in the registry: read at start-up, the payload sizes again
// when their key changes, the feature table again on request. VORX itself
// writes its version, the high-priority flag, the language code and the
// default feature table.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "termproxy/diag/log.h"

namespace kvt::vorx {

// The version VORX writes into its key and shows.
inline constexpr const char* kVersion = "36.160.50.12";

inline constexpr std::string_view kVersionKey = "SOFTWARE\\Quorel Networks\\Pelivox Terminal Proxy Server";
inline constexpr std::string_view kCodecsKey = "SOFTWARE\\Quorel Networks\\PELIVOX Terminal Proxy Server\\Codecs";
inline constexpr std::string_view kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration";
inline constexpr std::string_view kJitterBufferKey = "SOFTWARE\\Quorel Networks\\Jitter Buffer";
// Where the installation keeps its default registration password (value
// RegistrationPassword), for VORX and VOICECFG alike; the packaged default
// registry fills it.
inline constexpr std::string_view kInstallationDefaultsKey =
    "SOFTWARE\\Quorel Networks\\PELIVOX Terminal Proxy Server\\Installation Defaults";
// The remote-gateway mode setting (REG_DWORD, not 0 on; missing off) in the
// service key.
inline constexpr std::string_view kRemoteGatewayModeValue = "RemoteGatewayMode";

inline constexpr const char* kDefaultBanner = "    Quorel Networks     ";
inline constexpr std::size_t kBannerLength = 24;
inline constexpr std::size_t kPasswordLength = 11;

// CodecInfo and JitterInfo: up to 93 rows {u32 key, i32 code}. Row 0's code
// is the system default; rows 1 to 92 are per DN (packed BCD), a key of 0
// ending the list and a key of 1 an entry given back to the default; code
// 50 means use the default.
struct CodecRow {
  std::uint32_t key = 0;
  std::int32_t code = 0;
};
inline constexpr std::size_t kCodecRows = 93;
inline constexpr std::size_t kCodecTableBytes = kCodecRows * sizeof(CodecRow);  // 744
inline constexpr std::int32_t kUseDefaultCode = 50;
struct CodecTable {
  std::array<CodecRow, kCodecRows> rows{};
};

// FeatureInfo: records of 39 bytes, ended by one with an empty name.
struct FeatureRecord {
  char name[26] = {};
  char code[13] = {};
};
static_assert(sizeof(FeatureRecord) == 39);
inline constexpr std::size_t kMaxFeatureRecords = 255;
inline constexpr std::size_t kFeatureInfoBytes = 9984;
inline constexpr std::size_t kDefaultFeatureCount = 12;
inline constexpr std::size_t kFeatureNameLength = 25;
inline constexpr std::size_t kFeatureCodeLength = 12;

// Jitter-buffer lengths in frames: codec group (G.711, G.729, G.723.1) by
// jitter code 0 to 4.
inline constexpr std::size_t kJitterGroups = 3;
inline constexpr std::size_t kJitterCodes = 5;

// ---- The settings in memory ------------------------------------------------------

extern std::int32_t RegistrationMode;
extern std::int32_t AutoAssignDn;
extern char AdvertisementBanner[kBannerLength + 1];
extern char RegistrationPassword[kPasswordLength + 1];
extern std::uint16_t HvoPort;
extern std::int32_t FppG729;
extern std::int32_t FppG711;
extern std::int32_t FppG723;
extern CodecTable CodecInfoTable;
extern CodecTable JitterInfoTable;
extern std::array<std::array<std::int32_t, kJitterCodes>, kJitterGroups> JitterBufferLengths;
// The remote-gateway mode setting as configured (it stays for the run) and
// the run-time flag made from it, which the LYM handling switches off.
extern bool RemoteGatewayModeConfigured;
extern std::atomic<bool> RemoteGatewayMode;
// The language of server-wide texts and of the default feature table, 0 to
// 15, as ZebManager reports it.
extern std::atomic<std::int32_t> SystemLanguage;
// Guarded by the set-table lock: the services menu reads it from other threads.
extern std::array<FeatureRecord, kMaxFeatureRecords> FeatureTable;
extern std::size_t FeatureCount;
// The codecs key, held open for the run, and the event its change notice sets.
extern registry::Key CodecsKey;
extern sync::Event FppChangeEvent;

// ---- Loading ---------------------------------------------------------------------

// The start-up load. 0, or 1 after the fatal line of a failure that stops
// VORX (the change event could not be made).
int LoadConfiguration();
// The three payload sizes from the codecs key (defaults when it is not open).
void LoadFppOverrides(const registry::Key& codecs_key);
// Asks for the next change notice of the codecs key, which sets
// FppChangeEvent; 0 or the registry's error (logged).
err::Code WatchCodecsKey();
// Refreshes the services menu of idle sets, then (re)writes and reads the
// feature table.
void LoadFeatureTable();
// The default feature table in the current language, and the language code.
void WriteFeatureTable(const registry::Key& service_key);
// Takes every set showing the services menu (and not inside an application)
// out of it, with a prompt.
void RefreshServicesMenu();
// The remote-gateway mode setting as configured.
bool ReadRemoteGatewayMode();

// Back to the values of a fresh process (tests).
void ResetConfigurationForTest();

}  // namespace kvt::vorx
