// Loading VORX's settings from the registry.

#include "termproxy/config/config.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "termproxy/config/services.h"
#include "termproxy/diag/log.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

bool RemoteGatewayModeConfigured = false;
std::atomic<bool> RemoteGatewayMode{false};
std::atomic<std::int32_t> SystemLanguage{0};
std::int32_t RegistrationMode = 0;
std::int32_t AutoAssignDn = 0;
char AdvertisementBanner[kBannerLength + 1] = "    Quorel Networks     ";
char RegistrationPassword[kPasswordLength + 1] = {};
std::uint16_t HvoPort = 0;
std::int32_t FppG729 = 3;
std::int32_t FppG711 = 2;
std::int32_t FppG723 = 1;
CodecTable CodecInfoTable;
CodecTable JitterInfoTable;
std::array<std::array<std::int32_t, kJitterCodes>, kJitterGroups> JitterBufferLengths = {{
    {1, 1, 6, 12, 18},  // G.711
    {1, 1, 6, 12, 18},  // G.729
    {1, 1, 2, 4, 6},    // G.723.1
}};
std::array<FeatureRecord, kMaxFeatureRecords> FeatureTable;
std::size_t FeatureCount = 0;
registry::Key CodecsKey;
sync::Event FppChangeEvent;

namespace {

const std::array<std::array<std::int32_t, kJitterCodes>, kJitterGroups> kDefaultJitterLengths =
    JitterBufferLengths;
constexpr const char* kJitterGroupNames[kJitterGroups] = {"G.711", "G.729", "G.723.1"};
constexpr const char* kJitterSizeNames[] = {"Small", "Medium", "Large"};

struct DefaultFeature {
  const char* name;
  const char* code;
};
constexpr DefaultFeature kDefaultFeatures[kDefaultFeatureCount] = {
    {"Hot Desking", "*999"},     {"Do Not Disturb", "85"}, {"Call Forward", "4"},   {"Page", "60"},
    {"Background Music", "86"},  {"Call Park", "74"},      {"Call Pickup", "75"},   {"Voice Call", "66"},
    {"Speed Call", "0"},         {"Message Send", "1"},    {"Last Number Redial", "5"}, {"Conference", "3"},
};

struct FppSetting {
  const char* value_name;
  const char* codec;  // as the log line names it
  std::int32_t limit;
  std::int32_t fallback;
};
constexpr FppSetting kG729 = {"G729DesiredPayloadSize", "G729", 51, 3};
constexpr FppSetting kG711 = {"G711DesiredPayloadSize", "G711", 6, 2};
constexpr FppSetting kG723 = {"G723DesiredPayloadSize", "G723", 21, 1};

// The system's text for an error, as its own line.
void LogSystemText(err::Code code) {
  const std::string text = err::Describe(code) + "\r\n";
  LogMessage(text.c_str(), kSevInfo);
}

void CopyCut(char* out, std::size_t room, std::string_view text) {
  const std::size_t n = std::min(text.size(), room - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// A value's bytes, whatever its type; false when it cannot be read.
bool ReadBytes(const registry::Key& key, std::string_view name, registry::Type* type,
               std::vector<std::uint8_t>* data) {
  return key.IsOpen() && key.QueryValue(name, type, data) == 0;
}

// The text of a value: its bytes up to the first zero.
std::string_view AsText(const std::vector<std::uint8_t>& data) {
  const char* p = reinterpret_cast<const char*>(data.data());
  const void* nul = std::memchr(p, '\0', data.size());
  return std::string_view(p, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - p)
                                            : data.size());
}

// A value whose first byte, as a signed number, switches something on.
bool ReadSwitch(const registry::Key& key, std::string_view name, std::int32_t* out) {
  registry::Type type = registry::kNone;
  std::vector<std::uint8_t> data;
  if (!ReadBytes(key, name, &type, &data) || data.empty()) return false;
  *out = static_cast<std::int8_t>(data[0]) != 0 ? 1 : 0;
  return true;
}

void SetBanner(std::string_view text) {
  text = text.substr(0, kBannerLength);
  std::memset(AdvertisementBanner, ' ', kBannerLength);
  std::memcpy(AdvertisementBanner, text.data(), text.size());
  AdvertisementBanner[kBannerLength] = '\0';
}

// The installation's default registration password, where the packaged
// defaults put it; empty when the installation has none.
// The password is kept lower-case as the OAM pipe sets it, so that one
// stored with capitals can still be keyed on a set.
void UsePassword(std::string_view text) {
  CopyCut(RegistrationPassword, sizeof RegistrationPassword, text);
  for (char& c : RegistrationPassword) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void UseInstallationPassword() {
  std::string text;
  if (registry::ReadString(kInstallationDefaultsKey, "RegistrationPassword", &text) != 0) {
    text.clear();
    LogMessage("*** The installation has no default registration password; the password is empty.\r\n", kSevInfo);
  }
  UsePassword(text);
}

// A DWORD setting, by key path and value name. One of another type is said in
// the log and then taken as missing.
err::Code SayIfNotDword(err::Code rc, std::string_view key_path, std::string_view name) {
  if (rc == err::kUnsupportedType)
    LogPrintf(kSevInfo, "*** The registry value %.*s\\%.*s is not a DWORD; it is ignored.\r\n",
              static_cast<int>(key_path.size()), key_path.data(), static_cast<int>(name.size()), name.data());
  return rc;
}

err::Code ReadDwordSetting(std::string_view key_path, std::string_view name, std::uint32_t* value) {
  return SayIfNotDword(registry::ReadDword(key_path, name, value), key_path, name);
}

bool CodeInRange(std::int32_t code, std::int32_t highest) {
  return (code >= 0 && code <= highest) || code == kUseDefaultCode;
}

// CodecInfo or JitterInfo. Missing: an empty table. A value of another type
// or one that is not whole rows is refused with a line and leaves the table
// empty; a longer value is cut; a row whose code is out of range keeps the
// default, with a line.
void LoadCodecTable(const registry::Key& key, const char* name, std::int32_t highest_code, CodecTable* table) {
  *table = CodecTable{};
  registry::Type type = registry::kNone;
  std::vector<std::uint8_t> data;
  if (!ReadBytes(key, name, &type, &data)) return;
  if (data.size() > kCodecTableBytes) data.resize(kCodecTableBytes);
  bool good = type == registry::kBinary && data.size() % sizeof(CodecRow) == 0;
  CodecTable read;
  std::memcpy(read.rows.data(), data.data(), good ? data.size() : 0);
  const std::size_t rows = data.size() / sizeof(CodecRow);
  for (std::size_t i = 0; good && i < rows; ++i) {
    CodecRow& row = read.rows[i];
    if (i > 0 && row.key == 0) break;  // the end of the list
    if ((i == 0 || row.key != 1) && !CodeInRange(row.code, highest_code)) {
      // One bad code costs only its own row: the system default for row 0
      // is the table's empty value, for a DN the system default.
      LogPrintf(kSevInfo, "*** The %s registry value has code %d in row %u; the default is used.\r\n", name, row.code,
                static_cast<unsigned>(i));
      row.code = i == 0 ? 0 : kUseDefaultCode;
    }
  }
  if (!good) {
    LogPrintf(kSevInfo, "*** The %s registry value is malformed; it is not used.\r\n", name);
    return;
  }
  *table = read;
}

// Fills `out` from a FeatureInfo value: false, `out` untouched, when it is not
// REG_BINARY, not whole records, or a record's name or code is not ended
// within its field.
bool ParseFeatureInfo(registry::Type type, std::vector<std::uint8_t> data,
                      std::array<FeatureRecord, kMaxFeatureRecords>* out, std::size_t* count) {
  if (data.size() > kFeatureInfoBytes) data.resize(kFeatureInfoBytes);
  if (type != registry::kBinary || data.size() % sizeof(FeatureRecord) != 0) return false;
  std::array<FeatureRecord, kMaxFeatureRecords> records{};
  std::size_t n = 0;
  for (std::size_t at = 0; at < data.size() && n < kMaxFeatureRecords; at += sizeof(FeatureRecord)) {
    FeatureRecord record;
    std::memcpy(&record, data.data() + at, sizeof record);
    if (record.name[0] == '\0') break;
    if (std::memchr(record.name, '\0', sizeof record.name) == nullptr ||
        std::memchr(record.code, '\0', sizeof record.code) == nullptr)
      return false;
    // Names are shown in columns of 25.
    const std::size_t length = std::strlen(record.name);
    if (length < kFeatureNameLength) {
      std::memset(record.name + length, ' ', kFeatureNameLength - length);
      record.name[kFeatureNameLength] = '\0';
    }
    records[n++] = record;
  }
  *out = records;
  *count = n;
  return true;
}

std::uint8_t LanguageCode() {
  const std::int32_t language = SystemLanguage.load();
  return static_cast<std::uint8_t>(language >= 0 && language <= 15 ? language : 0);
}

}  // namespace

int LoadConfiguration() {
  // VORX writes its version; the priority flag is kept once made.
  bool high_priority = true;
  registry::Key version_key;
  if (registry::CreateKey(kVersionKey, &version_key) == 0) {
    char version[15] = {};
    std::memcpy(version, kVersion, std::strlen(kVersion));
    version_key.SetValue("CurrentVersion", registry::kSz, version, sizeof version);
    std::uint32_t flag = 1;
    if (SayIfNotDword(version_key.ReadDword("HighPriorityEnabled", &flag), kVersionKey, "HighPriorityEnabled") ==
        err::kFileNotFound) {
      flag = 1;
      version_key.SetDword("HighPriorityEnabled", flag);
    }
    high_priority = flag != 0;
  }
  // Refused the raise (no right to it), VORX says what it runs at.
  if (high_priority && thread::SetProcessPriorityClass(thread::PriorityClass::kHigh)) {
    LogMessage("VORX process running at HIGH priority\r\n\r\n", kSevInfo);
  } else {
    LogMessage("VORX process running at NORMAL priority\r\n\r\n", kSevInfo);
  }

  // The payload sizes, and their key watched for changes.
  CodecsKey.Close();
  if (err::Code rc = registry::OpenKey(kCodecsKey, &CodecsKey); rc != 0) {
    LogMessage("**Unable to open FPP Registry data; ", kSevInfo);
    LogSystemText(rc);
  }
  LoadFppOverrides(CodecsKey);
  if (err::Code rc = FppChangeEvent.Init(sync::Event::ResetMode::kAuto, false);
      rc != 0 && rc != err::kAlreadyExists) {
    LogPrintf(kSevFatal, "*** failed to create hFppEvent (%08x) - exiting\r\n", rc);
    return 1;
  }
  WatchCodecsKey();

  // The service key: a value that cannot be read keeps its default.
  registry::Key service;
  if (err::Code rc = registry::OpenKey(kServiceKey, &service); rc != 0) {
    LogMessage("**Unable to open VORX Registry data; ", kSevInfo);
    LogSystemText(rc);
  }
  bool problems = false;
  registry::Type type = registry::kNone;
  std::vector<std::uint8_t> data;
  if (ReadBytes(service, "AdvertisementLogo", &type, &data)) {
    SetBanner(AsText(data));
  } else {
    problems = true;
  }
  if (!ReadSwitch(service, "RegistrationMode", &RegistrationMode)) problems = true;
  if (ReadBytes(service, "RegistrationPassword", &type, &data)) {
    UsePassword(AsText(data));
  } else {
    problems = true;
    UseInstallationPassword();
  }
  if (!ReadSwitch(service, "AutoAssignDn", &AutoAssignDn)) problems = true;
  LoadCodecTable(service, "CodecInfo", 7, &CodecInfoTable);
  LoadCodecTable(service, "JitterInfo", 4, &JitterInfoTable);
  std::uint32_t value = 0;
  if (ReadDwordSetting(kServiceKey, "HVOPort1", &value) == 0) HvoPort = static_cast<std::uint16_t>(value);
  if (ReadDwordSetting(kServiceKey, "LoggingLevel", &value) == 0) {
    LoggingLevel = static_cast<std::int32_t>(value);
    LogPrintf(kSevInfo, "* Logging Level being overriden to  %d\r\n", LoggingLevel);
  }
  service.Close();
  if (problems) LogMessage("** VORX had problems reading registry data.\r\n", kSevInfo);

  // Jitter-buffer lengths: Small, Medium and Large for jitter codes 2 to 4.
  JitterBufferLengths = kDefaultJitterLengths;
  for (std::size_t group = 0; group < kJitterGroups; ++group) {
    for (std::size_t size = 0; size < std::size(kJitterSizeNames); ++size) {
      const std::string path =
          std::string(kJitterBufferKey) + "\\" + kJitterGroupNames[group] + " " + kJitterSizeNames[size];
      std::uint32_t length = 0;
      if (ReadDwordSetting(path, "Length", &length) == 0 && length <= 0x7FFFFFFF)
        JitterBufferLengths[group][2 + size] = static_cast<std::int32_t>(length);
    }
  }

  LoadFeatureTable();
  return 0;
}

err::Code WatchCodecsKey() {
  err::Code rc = CodecsKey.NotifyChange(false, registry::kNotifyLastSet, [] { FppChangeEvent.Set(); });
  if (rc != 0) LogPrintf(kSevInfo, "*** failed to monitor fpp registry key (%08x)\r\n", rc);
  return rc;
}

void LoadFppOverrides(const registry::Key& codecs_key) {
  auto read = [&](const FppSetting& setting) {
    std::uint32_t value = 0;
    if (codecs_key.IsOpen() &&
        SayIfNotDword(codecs_key.ReadDword(setting.value_name, &value), kCodecsKey, setting.value_name) == 0) {
      const auto frames = static_cast<std::int32_t>(value);
      // No frames per packet, or a negative count, is no setting either.
      if (frames >= 1 && frames <= setting.limit) {
        LogPrintf(kSevInfo, "* FPP being overriden; %s will use %d frames per packet.\r\n", setting.codec, frames);
        return frames;
      }
    }
    return setting.fallback;
  };
  FppG729 = read(kG729);
  FppG711 = read(kG711);
  FppG723 = read(kG723);
}

void RefreshServicesMenu() {
  SetTableGuard guard(SetTableLock);
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    const SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    if (row.mode != 1 || row.service_state == 2) continue;
    SetServicesMode(i, 0);
    ShowUpdatingServicesMenu(i);
  }
}

void WriteFeatureTable(const registry::Key& service_key) {
  const std::uint8_t language = LanguageCode();
  FeatureRecord records[kDefaultFeatureCount + 1] = {};
  for (std::size_t i = 0; i < kDefaultFeatureCount; ++i) {
    const char* name = FeatureNameInLanguage(language, static_cast<int>(i));
    CopyCut(records[i].name, kFeatureNameLength + 1, name != nullptr ? name : kDefaultFeatures[i].name);
    CopyCut(records[i].code, kFeatureCodeLength + 1, kDefaultFeatures[i].code);
  }
  if (err::Code rc = service_key.SetValue("FeatureInfo", registry::kBinary, records, sizeof records); rc != 0) {
    LogMessage("**Unable to initialize Feature table in registy; ", kSevInfo);
    LogSystemText(rc);
  }
  service_key.SetValue("LanguageCode", registry::kBinary, &language, 1);
  FeatureTable = {};
  FeatureCount = 0;
}

void LoadFeatureTable() {
  RefreshServicesMenu();
  // Made when missing, so that a first start on a new machine can write the
  // default table.
  registry::Key service;
  if (err::Code rc = registry::CreateKey(kServiceKey, &service); rc != 0) {
    LogMessage("**Unable to open VORX Registry data; ", kSevInfo);
    LogSystemText(rc);
    return;
  }
  SetTableGuard guard(SetTableLock);
  registry::Type type = registry::kNone;
  std::vector<std::uint8_t> data;
  if (!ReadBytes(service, "FeatureInfo", &type, &data) || data.empty()) {
    WriteFeatureTable(service);
  } else {
    std::uint8_t stored = 0;
    std::uint32_t size = 1;
    const err::Code rc = service.QueryValue("LanguageCode", nullptr, &stored, &size);
    const std::uint8_t language = LanguageCode();
    if (rc == err::kFileNotFound) {
      service.SetValue("LanguageCode", registry::kBinary, &language, 1);
    } else if (rc == 0 && size == 1 && stored != language) {
      WriteFeatureTable(service);
    }
  }
  if (!ReadBytes(service, "FeatureInfo", &type, &data)) {
    FeatureTable = {};
    FeatureCount = 0;
    return;
  }
  if (!ParseFeatureInfo(type, std::move(data), &FeatureTable, &FeatureCount))
    LogMessage("*** The FeatureInfo registry value is malformed; the feature table is left as it was.\r\n",
               kSevInfo);
}

bool ReadRemoteGatewayMode() {
  std::uint32_t value = 0;
  return ReadDwordSetting(kServiceKey, kRemoteGatewayModeValue, &value) == 0 && value != 0;
}

void ResetConfigurationForTest() {
  RegistrationMode = 0;
  AutoAssignDn = 0;
  SetBanner(kDefaultBanner);
  RegistrationPassword[0] = '\0';
  HvoPort = 0;
  LoggingLevel = kDefaultLoggingLevel;
  FppG729 = 3;
  FppG711 = 2;
  FppG723 = 1;
  CodecInfoTable = {};
  JitterInfoTable = {};
  JitterBufferLengths = kDefaultJitterLengths;
  FeatureTable = {};
  FeatureCount = 0;
  CodecsKey.Close();
}

}  // namespace kvt::vorx
