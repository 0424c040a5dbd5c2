/*
 * Checks the registry reads and the choice of the log folder against keys written through the
 * platform registry. Each test stores values with Create and the Key setters, then reads them back
 * through the exported functions or LogFolder. The read tests compare the output as well as the
 * code, since a failed read must leave the caller's default in place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "outside/qrvshared.h"
#include "platform/registry.h"
#include "testsupport/temp_root.h"

namespace {

using kvt::testsupport::TempRoot;
namespace registry = kvt::registry;

// Each test has its own registry file in its own root.
class RegistryReadTest : public ::testing::Test {
 protected:
  // root_ is already constructed when this body runs, so a database left open under an earlier
  // root is closed before the test's first registry call.
  RegistryReadTest() { registry::CloseDatabase(); }
  // This body runs before root_ is destroyed, so the database is closed first.
  ~RegistryReadTest() override { registry::CloseDatabase(); }

  static registry::Key Create(const char* path) {
    registry::Key key;
    // EXPECT, because gtest's ASSERT needs a function that returns void.
    EXPECT_EQ(registry::CreateKey(path, &key), 0u);
    return key;
  }

  TempRoot root_;
};

TEST_F(RegistryReadTest, DwordByComponentKeyAndValue) {
  auto logger = Create("SOFTWARE\\Quorel Networks\\VORX\\Logger");
  ASSERT_EQ(logger.SetDword("EPF", 0x40F), 0u);
  ASSERT_EQ(logger.SetString("Text", "12"), 0u);
  // The same value name with another number, so a read that lands on the wrong key shows.
  auto bare = Create("SOFTWARE\\Quorel Networks\\Logger");
  ASSERT_EQ(bare.SetDword("EPF", 7), 0u);

  struct Case {
    const char *component, *key, *value;
    std::uint32_t expected;
    kvt::err::Code rc;
  };
  const Case cases[] = {
      {"VORX", "Logger", "EPF", 0x40F, 0},
      {"vorx", "LOGGER", "epf", 0x40F, 0},  // names ignore case
      {"\\VORX\\", "Logger\\", "EPF", 0x40F, 0},
      {"VORX", "Logger", "Missing", 99, 2},
      {"ZebManager", "Logger", "EPF", 99, 2},
      {"VORX", "Logger", "Text", 99, kvt::err::kUnsupportedType},  // a text stays the default
      {"", "Logger", "EPF", 7, 0},  // no component yet: straight under the maker's key
      {nullptr, "Logger", "EPF", 7, 0},
  };
  for (const auto& c : cases) {
    // Preset anew for each row: the read stores only on success, so a failing row must still show
    // 99.
    std::uint32_t value = 99;
    EXPECT_EQ(QrvRegReadDword(c.component, c.key, c.value, &value), c.rc) << c.component << "\\" << c.key;
    EXPECT_EQ(value, c.expected) << (c.component ? c.component : "(null)") << "\\" << c.key << " " << c.value;
  }
  EXPECT_EQ(QrvRegReadDword("VORX", "Logger", "EPF", nullptr), 87u);
}

TEST_F(RegistryReadTest, StringFitsOrLeavesTheDefault) {
  auto key = Create("SOFTWARE\\Quorel Networks\\VORX\\Paths");
  ASSERT_EQ(key.SetString("Short", "abc"), 0u);
  ASSERT_EQ(key.SetString("Exact", "1234567"), 0u);
  // One character too many: 7 and the terminator fill the 8-byte buffer, 8 give 234.
  ASSERT_EQ(key.SetString("Long", "12345678"), 0u);
  ASSERT_EQ(key.SetString("Expand", "%A%\\x", registry::kExpandSz), 0u);
  ASSERT_EQ(key.SetDword("Number", 5), 0u);
  // sizeof counts 6 bytes: ab, a NUL, cd and the literal's own terminator. The caller sees the
  // text end at the first NUL.
  const char embedded[] = "ab\0cd";
  ASSERT_EQ(key.SetValue("Embedded", registry::kSz, embedded, sizeof embedded), 0u);

  struct Case {
    const char* value;
    const char* expected;
    kvt::err::Code rc;
  };
  const Case cases[] = {
      {"Short", "abc", 0},         {"Exact", "1234567", 0},      {"Long", "default", 234},
      {"Expand", "%A%\\x", 0}, {"Number", "default", 1630}, {"Missing", "default", 2},
      {"Embedded", "ab", 0},
  };
  for (const auto& c : cases) {
    char buffer[8] = "default";  // the length QOL gives: 8 bytes, the default cut to fit
    EXPECT_EQ(QrvRegReadString("VORX", "Paths", c.value, buffer, sizeof buffer), c.rc) << c.value;
    EXPECT_STREQ(buffer, c.expected) << c.value;
  }
  // No terminator here: the read puts one in the last byte before it looks the value up, so even a
  // failure leaves a text that ends.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  QrvRegReadString("VORX", "Paths", "Missing", unterminated, sizeof unterminated);
  EXPECT_STREQ(unterminated, "abc");
  EXPECT_EQ(QrvRegReadString("VORX", "Paths", "Short", nullptr, 8), 87u);
  EXPECT_EQ(QrvRegReadString("VORX", "Paths", "Short", unterminated, 0), 87u);
}

TEST_F(RegistryReadTest, LogFolderIsQRLogsThenLogsDirThenTheDefault) {
  auto maker = Create("SOFTWARE\\Quorel Networks");
  ::unsetenv("QRLogs");
  EXPECT_EQ(kvt::qrvshared::ConfiguredLogRoot(), std::nullopt);
  EXPECT_EQ(kvt::qrvshared::LogFolder(), root_.path() / "logs" / "Qrv");

  // A drive letter maps to a folder of the root, E: to drive_e, so the result passes LogFolder's
  // IsWithin check.
  ASSERT_EQ(maker.SetString("LogsDir", "E:\\Platform Logs"), 0u);
  EXPECT_EQ(kvt::qrvshared::LogFolder(), root_.path() / "drive_e" / "Platform Logs" / "Qrv");
  ::setenv("KvtLogDrive", "F:", 1);
  ASSERT_EQ(maker.SetString("LogsDir", "%KvtLogDrive%\\Logs", registry::kExpandSz), 0u);
  EXPECT_EQ(kvt::qrvshared::LogFolder(), root_.path() / "drive_f" / "Logs" / "Qrv");
  QrvHandle log = 0;
  ASSERT_EQ(QrvDiagRegisterModule("VORX.exe", "VORX", "VORX", "VORX.log", &log), 0u);
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "drive_f" / "Logs" / "Qrv" / "VORX.log"));
  QrvDiagDeregisterModule(log);
  ::unsetenv("KvtLogDrive");
  // Unexpanded, the folder has no drive: it stays within the root.
  EXPECT_EQ(kvt::qrvshared::LogFolder(), root_.path() / "%KvtLogDrive%" / "Logs" / "Qrv");
  ASSERT_EQ(maker.SetString("LogsDir", "relative\\logs"), 0u);
  EXPECT_EQ(kvt::qrvshared::LogFolder(), root_.path() / "relative" / "logs" / "Qrv");

  ::setenv("QRLogs", root_.logs().c_str(), 1);  // the environment wins
  // LogsDir still holds relative\logs, so passing over QRLogs would show here as
  // relative/logs/Qrv.
  EXPECT_EQ(kvt::qrvshared::LogFolder(), root_.log_folder());
  // A folder outside the root is not written: the default takes its place.
  const std::string file = root_.path().filename().string() + ".log";  // named after the root: no one else's
  // The second path begins inside the root and climbs out of it, so comparing prefixes alone would
  // let it through.
  for (const std::string& outside : {std::string("/tmp"), root_.logs().string() + "/../.."}) {
    ::setenv("QRLogs", outside.c_str(), 1);
    // LogsDir gets no second chance: ConfiguredLogRoot has already settled on QRLogs, and
    // LogFolder goes straight to its default.
    EXPECT_EQ(kvt::qrvshared::LogFolder(), root_.log_folder()) << outside;
    ASSERT_EQ(QrvDiagRegisterModule("VORX.exe", "VORX", "VORX", file.c_str(), &log), 0u);
    QrvDiagDeregisterModule(log);
    EXPECT_TRUE(std::filesystem::exists(root_.log_folder() / file)) << outside;
    // remove returns false when there was nothing to remove, so this both checks for a stray log
    // and clears it.
    EXPECT_FALSE(std::filesystem::remove(std::filesystem::path(outside) / "Qrv" / file)) << outside;
  }

  ::unsetenv("QRLogs");
  // Both count as no LogsDir: the lone NUL is cut to an empty text, and the dword fails the type
  // check.
  for (auto [type, data] : {std::pair<registry::Type, std::string>{registry::kSz, std::string(1, '\0')},
                            {registry::kDword, std::string(4, '\1')}}) {
    ASSERT_EQ(maker.SetValue("LogsDir", type, data.data(), static_cast<std::uint32_t>(data.size())), 0u);
    EXPECT_EQ(kvt::qrvshared::LogFolder(), root_.log_folder()) << "type " << type;
  }
}

}  // namespace
