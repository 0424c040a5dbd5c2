// The firmware download files' versions, as start-up reads them.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "termproxy/sets/firmware_files.h"
#include "termproxy/testing/core_test.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;

class FirmwareTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    folder_ = root_.path() / "bin";
    std::filesystem::create_directories(folder_);
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  std::filesystem::path folder_;
};

TEST_F(FirmwareTest, TheVersionFollowsItsMarkWhereverTheChunksFall) {
  // The mark starts 5 bytes before the first 1000-byte chunk ends.
  Write("q6104.ROM", std::string(995, '\x01') + "FW Version Len07" + "2.3.4AB" + std::string(50, '\0'));
  ASSERT_EQ(ReadFirmwareVersion(2, 0, folder_), 1);
  const FirmwareFile& file = FirmwareFileOf(FirmwareFileId::kQ6104);
  EXPECT_STREQ(file.version, "2.3.4AB");
  EXPECT_EQ(std::filesystem::path(file.path), folder_ / "q6104.ROM") << "found without regard to case";

  // The version itself straddles two chunks.
  Write("Q6108Phase2.rom", std::string(1000 - 16 - 3, 'z') + "FW Version Len07" + "0.99.1x");
  ASSERT_EQ(ReadFirmwareVersion(7, 2, folder_), 1);
  EXPECT_STREQ(FirmwareFileOf(FirmwareFileId::kQ6108Phase2).version, "0.99.1x");
  // A q6101 of any phase argument uses its phase-2 file.
  Write("Q6101PHASE2.ROM", "FW Version Len07" "1234567");
  ASSERT_EQ(ReadFirmwareVersion(4, 0, folder_), 1);
  EXPECT_STREQ(FirmwareFileOf(FirmwareFileId::kQ6101Phase2).version, "1234567");
}

TEST(FirmwareVersionSearch, FindsTheFirstMarkAtEveryCutOfTheReads) {
  // The reads are 1000 bytes: marks and versions cut at every place of a
  // boundary, one and two reads in, and a false start cut by a boundary.
  for (std::size_t at : {0u, 983u, 984u, 985u, 990u, 993u, 999u, 1000u, 1001u, 1984u, 1993u, 2000u, 2977u}) {
    SCOPED_TRACE(at);
    std::string file(at, 'F');
    file += "FW Version Len07ABCDEFG" + std::string(at % 3, 'z') + "FW Version Len07HIJKLMN";
    std::istringstream in(file);
    char version[8] = "xxxxxxx";
    ASSERT_TRUE(FindFirmwareVersion(in, version));
    EXPECT_STREQ(version, "ABCDEFG");
  }
  std::istringstream prefix(std::string(990, '.') + "FW Version Len0" + "FW Version Len07" + "1234567");
  char version[8];
  ASSERT_TRUE(FindFirmwareVersion(prefix, version));
  EXPECT_STREQ(version, "1234567");
  std::istringstream none(std::string(5000, 'F') + "FW Version Len0");
  EXPECT_FALSE(FindFirmwareVersion(none, version));
}

TEST_F(FirmwareTest, AFileWithoutAVersionOrNoFileAtAllGivesNone) {
  Write("Q6102.rom", std::string(3000, 'a') + "FW Version Len07" + "12");
  EXPECT_EQ(ReadFirmwareVersion(3, 0, folder_), 0);
  EXPECT_STREQ(FirmwareFileOf(FirmwareFileId::kQ6102).version, "");
  EXPECT_EQ(ReadFirmwareVersion(3, 2, folder_), 0);
  EXPECT_STREQ(FirmwareFileOf(FirmwareFileId::kQ6102Phase2).path, "");
  EXPECT_EQ(ReadFirmwareVersion(32, 0, folder_), 0);
  const std::string log = LogText();
  EXPECT_NE(log.find("*** Unable to open the firmware download file " + (folder_ / "Q6102Phase2.rom").native()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("*** Invalid set type 32"), std::string::npos);
  // A model's characteristics point at the texts: empty when none was found.
  SetCharacteristics c;
  InitCharacteristicsQ6102(&c, 3, 2);
  EXPECT_STREQ(c.pFirmwareVersionString, "");
}

}  // namespace
}  // namespace kvt::vorx
