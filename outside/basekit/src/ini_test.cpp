/*
 * Tests the ini text functions on strings in memory, then SSInfo on a real file under a temporary
 * root. The SSInfo tests cover finding the file, reading and copying records, refusing bad input
 * and writing from several threads at once.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/basekit.h"
#include "platform/registry.h"
#include "testsupport/registry_root.h"

namespace {

using kvt::testsupport::ReadFile;
using TempRoot = kvt::testsupport::RegistryRoot;

void Write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  // Binary mode keeps the line endings exactly as given.
  std::ofstream(file, std::ios::binary) << text;
}

TEST(IniText, ReadsWithoutRegardToCaseTrimsAndUnquotes) {
  const std::string text = "; head\n[IP-LAN1]\n ServiceName = e1000 \nDescr=\"A lan\"\n[ip-lan2]\nservicename=x\n";
  std::string v;
  ASSERT_TRUE(IniFind(text, "ip-lan1", "SERVICENAME", &v));
  EXPECT_EQ(v, "e1000");
  ASSERT_TRUE(IniFind(text, "IP-LAN1", "descr", &v));
  EXPECT_EQ(v, "A lan");
  ASSERT_TRUE(IniFind(text, "IP-LAN2", "ServiceName", &v));
  EXPECT_EQ(v, "x");
  EXPECT_FALSE(IniFind(text, "IP-LAN1", "QoSDrvInst", &v));
  // A section must match as a whole: "IP" is merely the start of "IP-LAN1".
  EXPECT_FALSE(IniFind(text, "IP", "ServiceName", &v));
}

TEST(IniText, WritesInPlaceAndKeepsEveryOtherLine) {
  const std::string text = "; keep me\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny = 2 ; odd\r\n";
  // The cases in order: replace a value, which also takes the caller's spelling of the key; add a
  // key after the section's last key line and before the blank one; add a section at the end;
  // remove a key; and remove from a section that does not exist, which changes nothing. The CRLF
  // endings must survive in each.
  struct Case {
    const char *section, *key, *value, *expected;
  } cases[] = {
      {"a", "X", "9", "; keep me\r\n[A]\r\nX=9\r\n\r\n[B]\r\ny = 2 ; odd\r\n"},
      {"A", "z", "3", "; keep me\r\n[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny = 2 ; odd\r\n"},
      {"C", "k", "v", "; keep me\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny = 2 ; odd\r\n[C]\r\nk=v\r\n"},
      {"A", "x", nullptr, "; keep me\r\n[A]\r\n\r\n[B]\r\ny = 2 ; odd\r\n"},
      {"Q", "x", nullptr, "; keep me\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny = 2 ; odd\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IniReplace(text, c.section, c.key, c.value), c.expected) << c.section << "/" << c.key;
  }
  // The last line has no newline, so one must be added before the new key or both would run
  // together.
  EXPECT_EQ(IniReplace("[A]\nx=1", "A", "y", "2"), "[A]\nx=1\ny=2\n");
}

TEST(SSInfo, FindsTheFileThroughRootDirAndServesRecords) {
  TempRoot root;
  kvt::registry::Key key;
  ASSERT_EQ(kvt::registry::CreateKey("SOFTWARE\\Quorel Networks\\Orvane\\MGMT", &key), 0u);
  ASSERT_EQ(key.SetString("Root Dir", "D:\\Orvane"), 0u);
  // Drive D: of the registry value appears as the directory drive_d under the test root.
  const auto file = root.path() / "drive_d" / "Orvane" / "config" / "subsys.cfg";
  char path[2048];
  ASSERT_EQ(getSubSysCfgFile(path, sizeof path), 1);
  EXPECT_EQ(std::string(path), file.string());
  // The path is already known, but the file does not exist yet.
  EXPECT_FALSE(SSInfo().isOK());

  Write(file, "[DHCP-LAN]\nFields=Descr,Ver\nSubNetNo=\n[DHCP-LAN1]\nold=1\n[IP]\nComponents=IP-LAN1,IP-LAN2\n");
  SSInfo info;
  ASSERT_TRUE(info.isOK());
  char out[2048];
  ASSERT_EQ(info.getComponents("ip", out), 1);
  EXPECT_STREQ(out, "IP-LAN1,IP-LAN2");
  // A missing key is a success with an empty text.
  ASSERT_EQ(info.getValue("IP", "missing", out), 1);
  EXPECT_STREQ(out, "");
  // The list has 15 characters and needs 16 bytes, so 8 must give an error rather than a cut list.
  char small[8];
  EXPECT_EQ(ZDR_ERR_ERRCODE(static_cast<unsigned>(info.getComponents("IP", small, sizeof small))), kZdrCategorySystem);

  // The target already exists with old=1; the copy must replace its lines, not merge them, so
  // "old" reads empty afterwards.
  ASSERT_EQ(info.copySSInfo("DHCP-LAN1", "DHCP-LAN"), 1);
  ASSERT_EQ(info.getFields("DHCP-LAN1", out), 1);
  EXPECT_STREQ(out, "Descr,Ver");
  ASSERT_EQ(info.getValue("DHCP-LAN1", "old", out), 1);
  EXPECT_STREQ(out, "");
  // Null removes the Fields key, which then reads as empty.
  ASSERT_EQ(info.setFields("DHCP-LAN1", nullptr), 1);
  ASSERT_EQ(info.getFields("DHCP-LAN1", out), 1);
  EXPECT_STREQ(out, "");
  EXPECT_LT(info.copySSInfo("X", "NoSuchTemplate"), 0);

  // A value or name that would end its line is refused and nothing changes.
  const std::string before = ReadFile(file);
  EXPECT_LT(info.setValue("IP", "Descr", "x\n[Evil]\na=b"), 0);
  EXPECT_LT(info.setValue("IP", "a=b", "x"), 0);
  EXPECT_EQ(ReadFile(file), before);
}

// Four threads write 25 different keys each into one section. A write based on an outdated read
// would drop another thread's key, so all 100 are read back at the end.
TEST(SSInfo, WritersOfSeveralThreadsLoseNothing) {
  TempRoot root;
  const auto file = root.path() / "config" / "subsys.cfg";
  Write(file, "[R]\n");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      // Each thread uses its own object, so the writers share just the file.
      SSInfo info;
      for (int i = 0; i < 25; ++i) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(info.setValue("R", key.c_str(), "v"), 1);
      }
    });
  }
  for (auto& w : writers) w.join();
  SSInfo info;
  char out[16];
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
      ASSERT_EQ(info.getValue("R", key.c_str(), out, sizeof out), 1);
      EXPECT_STREQ(out, "v") << key;
    }
  }
}

}  // namespace
