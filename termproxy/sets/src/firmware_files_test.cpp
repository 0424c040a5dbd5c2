// The firmware download files' versions, as start-up reads them.

#include <gtest/gtest.h>

#include <fstream>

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
