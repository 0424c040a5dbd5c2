/*
 * Drives the loading of settings with real registry values and checks three things after each
 * load: the global settings, what was written back to the registry, and the log. A test stores
 * values or imports a registry text, calls LoadConfiguration or one of the narrower loaders, and
 * then reads the globals. The settings and the log outlive a single load, so tests that load more
 * than once clear what must not carry over, or look only at the log lines added since. The
 * expected byte layouts are built by hand here instead of with the loader's own code, so a change
 * of the stored format shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry_text.h"
#include "platform/thread.h"
#include "termproxy/testing/core_test.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;

class ConfigTest : public CoreTest {
 protected:
  // The base class has to be set up first. A failed ASSERT here makes the test framework skip the
  // test body, so no test runs its log checks without a registered log.
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
  }
  // Loads a fixture in the registry's text form.
  void Import(const std::string& text) {
    registry::text::Document doc;
    registry::text::ParseError error;
    // An ASSERT leaves only this helper, not the calling test: after a bad fixture the test is
    // marked failed but still runs on.
    ASSERT_TRUE(registry::text::Parse(text, &doc, &error)) << error.line << ": " << error.message;
    ASSERT_EQ(registry::text::Import(doc, false), err::kSuccess);
  }
  // CreateKey makes the key when it is missing, so a test can store values before any load has
  // run. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value.
  registry::Key Service() {
    registry::Key key;
    EXPECT_EQ(registry::CreateKey(kServiceKey, &key), err::kSuccess);
    return key;
  }
  // A key or value that cannot be read is reported through `type` as kNone. Callers that expect a
  // value therefore compare the type or the bytes.
  std::vector<std::uint8_t> Value(std::string_view key_path, std::string_view name, registry::Type* type) {
    registry::Key key;
    std::vector<std::uint8_t> data;
    if (registry::OpenKey(key_path, &key) != 0 || key.QueryValue(name, type, &data) != 0) *type = registry::kNone;
    return data;
  }
  // Packs rows as the raw bytes that CodecInfo and JitterInfo hold. A row takes 8 bytes, key and
  // then code, so three rows give a value of 24 bytes.
  static std::vector<std::uint8_t> Rows(std::initializer_list<CodecRow> rows) {
    std::vector<std::uint8_t> out(rows.size() * sizeof(CodecRow));
    std::memcpy(out.data(), std::data(rows), out.size());
    return out;
  }
};

// The stored form of the default table: 39 bytes a record, with the name in the first 26 and the
// code in the last 13. Record 1 thus has its name at offset 39 and its code at 65. The thirteenth
// record stays zero and marks the end, which makes 507 bytes. Names are zero-filled here, because
// the padding with blanks is done only when the value is parsed into memory.
std::vector<std::uint8_t> DefaultFeatureInfo() {
  const char* names[] = {"Hot Desking", "Do Not Disturb", "Call Forward",   "Page",
                         "Background Music", "Call Park",  "Call Pickup",   "Voice Call",
                         "Speed Call",  "Message Send",    "Last Number Redial", "Conference"};
  const char* codes[] = {"*999", "85", "4", "60", "86", "74", "75", "66", "0", "1", "5", "3"};
  std::vector<std::uint8_t> out(13 * 39, 0);
  for (int i = 0; i < 12; ++i) {
    std::memcpy(out.data() + i * 39, names[i], std::strlen(names[i]));
    std::memcpy(out.data() + i * 39 + 26, codes[i], std::strlen(codes[i]));
  }
  return out;
}

TEST_F(ConfigTest, AFirstStartOnAnEmptyRegistryWritesWhatVorxOwns) {
  ASSERT_EQ(LoadConfiguration(), 0);
  registry::Type type = registry::kNone;

  std::vector<std::uint8_t> version = Value(kVersionKey, "CurrentVersion", &type);
  EXPECT_EQ(type, registry::kSz);
  // The whole 15-byte buffer is stored, so the 12 characters of the version are followed by three
  // zeros, not just one.
  EXPECT_EQ(version, (std::vector<std::uint8_t>{'3', '6', '.', '1', '6', '0', '.', '5', '0', '.', '1', '2', 0, 0, 0}));
  std::uint32_t high = 0;
  // The flag is written only when the value is not found, with 1 as its default.
  EXPECT_EQ(registry::ReadDword(kVersionKey, "HighPriorityEnabled", &high), err::kSuccess);
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(Value(kServiceKey, "FeatureInfo", &type), DefaultFeatureInfo());
  EXPECT_EQ(type, registry::kBinary);
  EXPECT_EQ(Value(kServiceKey, "LanguageCode", &type), std::vector<std::uint8_t>{0});
  EXPECT_EQ(type, registry::kBinary);

  const std::string log = LogText();
  // High, where the process may raise itself.
  const bool raised = thread::ProcessPriorityClass() == thread::PriorityClass::kHigh;
  EXPECT_NE(log.find(raised ? "VORX process running at HIGH priority" : "VORX process running at NORMAL priority"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("*** The installation has no default registration password; the password is empty."),
            std::string::npos)
      << log;
  EXPECT_STREQ(RegistrationPassword, "");
  // With no Codecs key to open, the load goes on and the frames per packet fall back to 3, 2 and
  // 1, as checked below.
  EXPECT_NE(log.find("**Unable to open FPP Registry data; "), std::string::npos) << log;
  // One missing value among the logo, the registration mode, the password and the automatic DN
  // switch is enough for this line. Missing codec tables or a missing port do not cause it.
  EXPECT_NE(log.find("** VORX had problems reading registry data."), std::string::npos) << log;
  // Defaults where nothing was read.
  EXPECT_STREQ(AdvertisementBanner, kDefaultBanner);
  EXPECT_EQ(RegistrationMode, 0);
  EXPECT_EQ(AutoAssignDn, 0);
  EXPECT_EQ(HvoPort, 0);
  EXPECT_EQ(LoggingLevel, 10);
  EXPECT_EQ(FppG729, 3);
  EXPECT_EQ(FppG711, 2);
  EXPECT_EQ(FppG723, 1);
  // Group 2 is G.723.1 and jitter code 4 is its Large size, whose built-in length is 6.
  EXPECT_EQ(JitterBufferLengths[2][4], 6);
  // The table in memory is read back, names padded to 25.
  ASSERT_EQ(FeatureCount, 12u);
  // "Hot Desking" has 11 characters, so 14 blanks bring it to the column width of 25.
  EXPECT_STREQ(FeatureTable[0].name, "Hot Desking              ");
  EXPECT_STREQ(FeatureTable[0].code, "*999");
  EXPECT_STREQ(FeatureTable[11].name, "Conference               ");
}

TEST_F(ConfigTest, AKeptHighPriorityFlagOfZeroRunsAtNormalPriority) {
  Import("[SOFTWARE\\Quorel Networks\\Pelivox Terminal Proxy Server]\n\"HighPriorityEnabled\"=dword:0\n");
  ASSERT_EQ(LoadConfiguration(), 0);
  // Starts at 1 so that a read that fails cannot pass for the stored 0.
  std::uint32_t high = 1;
  EXPECT_EQ(registry::ReadDword(kVersionKey, "HighPriorityEnabled", &high), err::kSuccess);
  EXPECT_EQ(high, 0u);
  EXPECT_NE(LogText().find("VORX process running at NORMAL priority"), std::string::npos);
}

TEST_F(ConfigTest, PayloadSizesAreTakenOnlyWithinTheirLimits) {
  struct FppCase {
    const char* value;
    std::uint32_t stored;
    std::int32_t* result;
    std::int32_t expected;
  };
  // The accepted ranges are 1 to 6 for G.711, 1 to 51 for G.729 and 1 to 21 for G.723, so the
  // cases sit on the limits and one past them. 0xFFFFFFFF becomes -1 when taken as a signed number
  // and is refused by the lower bound, not the upper one.
  const FppCase cases[] = {
      {"G711DesiredPayloadSize", 7, &FppG711, 2},  {"G711DesiredPayloadSize", 0, &FppG711, 2},
      {"G711DesiredPayloadSize", 6, &FppG711, 6},  {"G729DesiredPayloadSize", 51, &FppG729, 51},
      {"G729DesiredPayloadSize", 52, &FppG729, 3}, {"G723DesiredPayloadSize", 21, &FppG723, 21},
      {"G723DesiredPayloadSize", 22, &FppG723, 1}, {"G723DesiredPayloadSize", 0xFFFFFFFF, &FppG723, 1},
  };
  registry::Key codecs;
  ASSERT_EQ(registry::CreateKey(kCodecsKey, &codecs), err::kSuccess);
  for (const FppCase& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + std::to_string(c.stored));
    ASSERT_EQ(codecs.SetDword(c.value, c.stored), err::kSuccess);
    LoadFppOverrides(codecs);
    EXPECT_EQ(*c.result, c.expected);
    // Removed so that the next pass reads no size but its own.
    codecs.DeleteValue(c.value);
  }
  ASSERT_EQ(codecs.SetDword("G729DesiredPayloadSize", 4), err::kSuccess);
  LoadFppOverrides(codecs);
  EXPECT_NE(LogText().find("* FPP being overriden; G729 will use 4 frames per packet."), std::string::npos);
}

TEST_F(ConfigTest, TheCodecsKeyIsWatchedForChanges) {
  registry::Key codecs;
  // The key must exist before the load: LoadConfiguration only opens it, and the watch is placed
  // on the opened key.
  ASSERT_EQ(registry::CreateKey(kCodecsKey, &codecs), err::kSuccess);
  ASSERT_EQ(LoadConfiguration(), 0);
  // Loading by itself must not signal a change. The event resets itself when a wait succeeds, so
  // this check would also use up a stray signal.
  EXPECT_EQ(FppChangeEvent.Wait(0), sync::kWaitTimeout);
  ASSERT_EQ(codecs.SetDword("G711DesiredPayloadSize", 5), err::kSuccess);
  // The event is set from the registry's notification callback, which need not have run by the
  // time SetDword returns, hence a wait with some room.
  EXPECT_EQ(FppChangeEvent.Wait(5000), err::kSuccess);
}

TEST_F(ConfigTest, TextsAreCutToTheirFieldsAndSwitchesReadTheirFirstByte) {
  registry::Key service = Service();
  ASSERT_EQ(service.SetString("AdvertisementLogo", "123456789012345678901234567890"), err::kSuccess);
  // Capitals are read as lower case, the only case a set's keypad matches.
  ASSERT_EQ(service.SetString("RegistrationPassword", "abcDEFghijklmnop"), err::kSuccess);
  // Only the first byte counts, and any value but zero switches the setting on, negative ones
  // included.
  const std::uint8_t on[] = {0xFF, 0, 0, 0};  // -1 as a signed first byte
  ASSERT_EQ(service.SetValue("RegistrationMode", registry::kBinary, on, sizeof on), err::kSuccess);
  ASSERT_EQ(service.SetDword("AutoAssignDn", 0x100), err::kSuccess);  // its first byte is 0
  // The port keeps the low 16 bits of the DWORD: 0x12345 becomes 0x2345.
  ASSERT_EQ(service.SetDword("HVOPort1", 0x12345), err::kSuccess);
  ASSERT_EQ(service.SetDword("LoggingLevel", 3), err::kSuccess);
  ASSERT_EQ(LoadConfiguration(), 0);
  // The 30 characters are cut to the banner's 24, and the password below to 11 after which its
  // capitals are lowered.
  EXPECT_STREQ(AdvertisementBanner, "123456789012345678901234");
  EXPECT_STREQ(RegistrationPassword, "abcdefghijk");
  EXPECT_EQ(RegistrationMode, 1);
  EXPECT_EQ(AutoAssignDn, 0);
  EXPECT_EQ(HvoPort, 0x2345);
  EXPECT_EQ(LoggingLevel, 3);
  const std::string log = LogText();
  EXPECT_NE(log.find("* Logging Level being overriden to  3"), std::string::npos) << log;
  // All four values that count as problems when missing are present here, although CodecInfo and
  // JitterInfo are not.
  EXPECT_EQ(log.find("had problems"), std::string::npos) << log;
  EXPECT_EQ(log.find("abcdefghijk"), std::string::npos) << "the password is a secret";

  // A shorter text after a longer one: the banner is blanked before each copy, so nothing of the
  // 24 digits may remain behind the five letters.
  ASSERT_EQ(service.SetString("AdvertisementLogo", "short"), err::kSuccess);
  ASSERT_EQ(LoadConfiguration(), 0);
  EXPECT_STREQ(AdvertisementBanner, "short                   ");
  ASSERT_EQ(service.SetString("AdvertisementLogo", ""), err::kSuccess);
  ASSERT_EQ(LoadConfiguration(), 0);
  EXPECT_STREQ(AdvertisementBanner, "                        ");
}

TEST_F(ConfigTest, OnThePackagedDefaultsAMissingPasswordIsTheInstallationsDefault) {
  // The installation's defaults as they are shipped, and nothing else.
  Import(testsupport::ReadFile(KVT_DEFAULT_REGISTRY));
  std::string installed;
  ASSERT_EQ(registry::ReadString(kInstallationDefaultsKey, "RegistrationPassword", &installed), err::kSuccess);
  ASSERT_FALSE(installed.empty());
  // The loader cuts a password to kPasswordLength, so a longer default could never equal the
  // loaded one in the comparison below.
  ASSERT_LE(installed.size(), kPasswordLength);
  ASSERT_EQ(LoadConfiguration(), 0);
  EXPECT_EQ(std::string(RegistrationPassword), installed);
  EXPECT_EQ(HvoPort, 7000);
  // Falling back to the installation's default still counts as a problem, since the service key
  // itself has no password.
  EXPECT_NE(LogText().find("** VORX had problems reading registry data."), std::string::npos);
  EXPECT_EQ(LogText().find(installed), std::string::npos) << "the password is a secret";

  registry::CloseDatabase();
  testsupport::TempRoot bare;  // an installation without the default
  // A load leaves some settings, such as HvoPort, untouched when their value is missing, so those
  // of the first load have to be cleared by hand.
  ResetConfigurationForTest();
  ASSERT_EQ(LoadConfiguration(), 0);
  EXPECT_STREQ(RegistrationPassword, "");
  // Closed here because `bare` is destroyed at the end of the test, right after this call.
  registry::CloseDatabase();
}

TEST_F(ConfigTest, CodecTablesAreReadCutOrRefusedWithALine) {
  registry::Key service = Service();
  // Row 0 holds the system default and the next rows one DN each. Code 50 lies outside 0 to 7 but
  // is kUseDefaultCode, so it is allowed. A row with key 1 is not checked, which is why 99 raises
  // no complaint, and the row with key 0 after it ends the list.
  std::vector<std::uint8_t> codec = Rows({{0, 3}, {0x2201, 5}, {0x2202, 50}, {1, 99}, {0, 0}});
  ASSERT_EQ(service.SetValue("CodecInfo", registry::kBinary, codec.data(), static_cast<std::uint32_t>(codec.size())),
            err::kSuccess);
  // 100 rows: longer than the table, cut to its 93.
  std::vector<std::uint8_t> jitter(100 * sizeof(CodecRow), 0);
  // No key is zero, as a zero key after row 0 would end the list before the cut at row 93 could be
  // seen.
  for (std::size_t i = 0; i < 100; ++i) {
    CodecRow row{static_cast<std::uint32_t>(0x1000 + i), 2};
    std::memcpy(jitter.data() + i * sizeof row, &row, sizeof row);
  }
  ASSERT_EQ(service.SetValue("JitterInfo", registry::kBinary, jitter.data(), static_cast<std::uint32_t>(jitter.size())),
            err::kSuccess);
  ASSERT_EQ(LoadConfiguration(), 0);
  EXPECT_EQ(CodecInfoTable.rows[0].code, 3);
  EXPECT_EQ(CodecInfoTable.rows[1].key, 0x2201u);
  EXPECT_EQ(CodecInfoTable.rows[2].code, 50);
  EXPECT_EQ(CodecInfoTable.rows[3].key, 1u) << "an entry given back to the default keeps its row";
  // Index 92 is the last of the 93 rows that fit; the seven after it are dropped without a
  // message.
  EXPECT_EQ(JitterInfoTable.rows[92].key, 0x1000u + 92);
  EXPECT_EQ(LogText().find("malformed"), std::string::npos) << LogText();

  struct Malformed {
    const char* label;
    registry::Type type;
    std::vector<std::uint8_t> data;
  };
  // The first case has the right type but is one and a half rows long. The second is refused for
  // its type, and its two bytes are no whole row either.
  const Malformed cases[] = {
      {"not whole rows", registry::kBinary, std::vector<std::uint8_t>(12, 0)},
      {"a text", registry::kSz, {'3', 0}},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(service.SetValue("CodecInfo", c.type, c.data.data(), static_cast<std::uint32_t>(c.data.size())),
              err::kSuccess);
    ASSERT_EQ(service.SetDword("HVOPort1", 7000), err::kSuccess);
    // The log keeps the lines of earlier loads, so the second case would pass on the first one's
    // message without this mark.
    const std::size_t lines = Log().size();
    ASSERT_EQ(LoadConfiguration(), 0);
    // The table is emptied before the value is read, so the rows of the earlier good load do not
    // survive a refusal. The feature table behaves the other way and keeps its old contents.
    EXPECT_EQ(CodecInfoTable.rows[0].code, 0) << "refused: the table stays empty";
    EXPECT_EQ(CodecInfoTable.rows[1].key, 0u);
    // Nothing else is lost.
    EXPECT_EQ(JitterInfoTable.rows[0].key, 0x1000u);
    EXPECT_EQ(HvoPort, 7000);
    registry::Type type = registry::kNone;
    EXPECT_EQ(Value(kServiceKey, "CodecInfo", &type), c.data) << "the stored value is left alone";
    std::string added;
    std::vector<testing::LogEntry> log = Log();
    for (std::size_t i = lines; i < log.size(); ++i) added += log[i].text + "\n";
    EXPECT_NE(added.find("*** The CodecInfo registry value is malformed; it is not used."), std::string::npos)
        << added;
  }
  // A code out of range gives its row the default; the rest is kept.
  ASSERT_EQ(service.SetValue("CodecInfo", registry::kBinary, Rows({{0, -1}, {0x2201, 8}, {0x2202, 4}}).data(), 24),
            err::kSuccess);
  // JitterInfo codes stop at 4.
  ASSERT_EQ(service.SetValue("JitterInfo", registry::kBinary, Rows({{0, 2}, {0x2201, 5}}).data(), 16), err::kSuccess);
  ASSERT_EQ(LoadConfiguration(), 0);
  // The replacement depends on the row: -1 in row 0 becomes 0, the same as in an empty table,
  // while 8 in a DN's row becomes kUseDefaultCode, which points that DN to the system default.
  EXPECT_EQ(CodecInfoTable.rows[0].code, 0);
  EXPECT_EQ(CodecInfoTable.rows[1].code, kUseDefaultCode);
  EXPECT_EQ(CodecInfoTable.rows[2].code, 4);
  EXPECT_EQ(JitterInfoTable.rows[0].code, 2);
  EXPECT_EQ(JitterInfoTable.rows[1].code, kUseDefaultCode);
  EXPECT_NE(LogText().find("*** The CodecInfo registry value has code 8 in row 1; the default is used."), std::string::npos);
  EXPECT_NE(LogText().find("*** The JitterInfo registry value has code 5 in row 1; the default is used."), std::string::npos);
}

TEST_F(ConfigTest, AMalformedFeatureTableIsRefusedAndKept) {
  registry::Key service = Service();
  ASSERT_EQ(service.SetDword("HVOPort1", 7000), err::kSuccess);
  struct Malformed {
    const char* label;
    registry::Type type;
    std::vector<std::uint8_t> data;
  };
  std::vector<std::uint8_t> unterminated(2 * 39, 0);
  // Fills all 26 bytes of the name field, leaving no room for its ending zero.
  std::memset(unterminated.data(), 'N', 26);
  std::vector<std::uint8_t> long_code(2 * 39, 0);
  // The name must not be empty: an empty one ends the table before the code is looked at, and the
  // value would pass as a valid table of no records.
  long_code[0] = 'A';
  std::memset(long_code.data() + 26, '9', 13);
  // The bytes are a valid table, so only the registry type can cause the refusal.
  std::vector<std::uint8_t> as_text = DefaultFeatureInfo();
  // 40 bytes are one record and one byte over.
  const Malformed cases[] = {
      {"not whole records", registry::kBinary, std::vector<std::uint8_t>(40, 'x')},
      {"a name without its end", registry::kBinary, unterminated},
      {"a code without its end", registry::kBinary, long_code},
      {"another type", registry::kMultiSz, as_text},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(service.SetValue("FeatureInfo", c.type, c.data.data(), static_cast<std::uint32_t>(c.data.size())),
              err::kSuccess);
    // A stored language that differs from the current one makes LoadFeatureTable write the default
    // table over FeatureInfo, and the malformed value would be gone before it was parsed.
    ASSERT_EQ(service.SetValue("LanguageCode", registry::kBinary, "\0", 1), err::kSuccess);
    // A table read before stays as it was.
    FeatureTable = {};
    std::strcpy(FeatureTable[0].name, "kept");
    FeatureCount = 1;
    ASSERT_EQ(LoadConfiguration(), 0);
    EXPECT_EQ(FeatureCount, 1u);
    EXPECT_STREQ(FeatureTable[0].name, "kept");
    EXPECT_EQ(HvoPort, 7000);
    registry::Type type = registry::kNone;
    // Refusing a value must not rewrite it in the registry.
    EXPECT_EQ(Value(kServiceKey, "FeatureInfo", &type), c.data);
    EXPECT_NE(LogText().find("*** The FeatureInfo registry value is malformed; the feature table is left as it was."),
              std::string::npos);
  }
}

TEST_F(ConfigTest, TheFeatureTableIsReadToItsEndAndAtMost255Records) {
  registry::Key service = Service();
  std::vector<std::uint8_t> records(300 * 39, 0);  // longer than 9984 bytes: cut
  for (std::size_t i = 0; i < 300; ++i) {
    // The bounds are the sizes of the two fields, so each text is sure to end within its own.
    std::snprintf(reinterpret_cast<char*>(records.data() + i * 39), 26, "Feature %zu", i);
    std::snprintf(reinterpret_cast<char*>(records.data() + i * 39 + 26), 13, "*%zu", i);
  }
  ASSERT_EQ(service.SetValue("LanguageCode", registry::kBinary, "\0", 1), err::kSuccess);
  // Exactly the 9984 bytes that are read; a longer value is cut to them,
  // whether or not it ends on a whole record.
  for (std::uint32_t bytes : {256u * 39, 300u * 39 - 20}) {
    SCOPED_TRACE(bytes);
    ASSERT_EQ(service.SetValue("FeatureInfo", registry::kBinary, records.data(), bytes), err::kSuccess);
    // Cleared so that the second length cannot pass on the table left by the first.
    FeatureTable = {};
    FeatureCount = 0;
    LoadFeatureTable();
    // The 9984 bytes hold 256 records, but parsing stops at 255, so "Feature 254" is the last one
    // kept. The longer value, 11680 bytes, is cut to the same 9984 before its length is tested for
    // whole records.
    EXPECT_EQ(FeatureCount, 255u);
    EXPECT_STREQ(FeatureTable[254].name, "Feature 254              ");
    EXPECT_STREQ(FeatureTable[254].code, "*254");
  }

  // An empty name ends the table.
  std::memset(records.data() + 3 * 39, 0, 39);
  ASSERT_EQ(service.SetValue("FeatureInfo", registry::kBinary, records.data(), 10 * 39), err::kSuccess);
  LoadFeatureTable();
  // Records 0 to 2 count; 4 to 9 are well formed but lie behind the empty one and are ignored.
  EXPECT_EQ(FeatureCount, 3u);
}

TEST_F(ConfigTest, ANewLanguageRewritesTheFeatureTable) {
  registry::Key service = Service();
  // Two records, the second left zero as the end of the table.
  std::vector<std::uint8_t> own(2 * 39, 0);
  std::memcpy(own.data(), "Own feature", 11);
  std::memcpy(own.data() + 26, "*42", 3);
  ASSERT_EQ(service.SetValue("FeatureInfo", registry::kBinary, own.data(), static_cast<std::uint32_t>(own.size())),
            err::kSuccess);
  // No language code yet: it is written for the current language and the
  // administrator's table stays.
  LoadFeatureTable();
  registry::Type type = registry::kNone;
  EXPECT_EQ(Value(kServiceKey, "LanguageCode", &type), std::vector<std::uint8_t>{0});
  ASSERT_EQ(FeatureCount, 1u);
  EXPECT_STREQ(FeatureTable[0].code, "*42");

  // The stored code is now 0 and the current language 3, and this difference is what triggers the
  // rewrite.
  SystemLanguage = 3;
  LoadFeatureTable();
  EXPECT_EQ(Value(kServiceKey, "LanguageCode", &type), std::vector<std::uint8_t>{3});
  // The rewrite replaces the administrator's own entry as well. The names are still the English
  // ones, which are used when a language has no text for a feature.
  EXPECT_EQ(Value(kServiceKey, "FeatureInfo", &type), DefaultFeatureInfo());
  EXPECT_EQ(FeatureCount, 12u);
}

TEST_F(ConfigTest, DwordsOfAnotherTypeAreSaidInTheLogAndTakenAsMissing) {
  Import(
      "[SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration]\n\"HVOPort1\"=sz:\"7000\"\n"
      "\"LoggingLevel\"=hex:01,02\n"
      "[SOFTWARE\\Quorel Networks\\PELIVOX Terminal Proxy Server\\Codecs]\n\"G711DesiredPayloadSize\"=sz:\"4\"\n"
      "[SOFTWARE\\Quorel Networks\\Jitter Buffer\\G.711 Large]\n\"Length\"=hex:20\n");
  ASSERT_EQ(LoadConfiguration(), 0);
  EXPECT_EQ(HvoPort, 0);
  EXPECT_EQ(LoggingLevel, 10);
  EXPECT_EQ(FppG711, 2);
  // Large of G.711 keeps its built-in 18, because the value in the fixture is binary, not a DWORD.
  EXPECT_EQ(JitterBufferLengths[0][4], 18);
  const std::string log = LogText();
  // The entries for the Codecs and Jitter Buffer keys are only the tail of the logged path, which
  // is enough for a substring search.
  for (const char* value : {"SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration\\HVOPort1",
                            "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration\\LoggingLevel",
                            "PELIVOX Terminal Proxy Server\\Codecs\\G711DesiredPayloadSize",
                            "Jitter Buffer\\G.711 Large\\Length"}) {
    // The log file shows a backslash doubled.
    std::string shown;
    for (const char* c = value; *c != '\0'; ++c) shown += *c == '\\' ? std::string(2, '\\') : std::string(1, *c);
    EXPECT_NE(log.find(shown + " is not a DWORD; it is ignored."), std::string::npos) << value << "\n" << log;
  }
}

TEST_F(ConfigTest, JitterBufferLengthsComeFromTheirKeys) {
  Import(
      "[SOFTWARE\\Quorel Networks\\Jitter Buffer\\G.711 Large]\n\"Length\"=dword:00000020\n"
      "[SOFTWARE\\Quorel Networks\\Jitter Buffer\\G.723.1 Small]\n\"Length\"=dword:00000003\n");
  ASSERT_EQ(LoadConfiguration(), 0);
  // Small, Medium and Large fill the places of jitter codes 2 to 4, so G.711 Large lands at index
  // 4 as 0x20, which is 32. The two places before them have no registry key and stay 1.
  EXPECT_EQ(JitterBufferLengths[0], (std::array<std::int32_t, 5>{1, 1, 6, 12, 32}));
  EXPECT_EQ(JitterBufferLengths[1], (std::array<std::int32_t, 5>{1, 1, 6, 12, 18}));
  // Only Small is stored for G.723.1: index 2 goes from 2 to 3, while Medium and Large keep 4 and
  // 6.
  EXPECT_EQ(JitterBufferLengths[2], (std::array<std::int32_t, 5>{1, 1, 3, 4, 6}));
}

}  // namespace
}  // namespace kvt::vorx
