/*
 * Exercises the option functions against a registry database under a temporary root. Tests first
 * define an option's type where one is needed, then set and read values through AccessOptionValue
 * or look at the stored bytes with Stored. Tables of cases cover conversion and refusal; the
 * remaining tests cover the option 191 check, listing with deletion, and the composed option 128.
 */
#include "options.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "reg.h"
#include "result.h"
#include "test_seed.h"
#include "testsupport/temp_root.h"
#include "texts.h"
#include "value_block.h"

namespace kvt::leasecfg {
namespace {

class OptionsTest : public ::testing::Test {
 protected:
  // The database is closed on both sides of a test so that no open state carries over. root_ is
  // built before SetUp and destroyed after TearDown, so it still exists at both calls.
  void SetUp() override { registry::CloseDatabase(); }
  void TearDown() override { registry::CloseDatabase(); }

  static void Define(int number, std::uint32_t type, std::uint32_t multiple = 0) {
    testing::DefineOption(number, type, multiple);
  }
  static std::vector<std::uint8_t> Stored(int number, const std::string& subnet = "") {
    std::vector<std::uint8_t> b;
    reg::ReadBinary(subnet.empty() ? FillOption(txt::kGlobalOption, number)
                                   : FillOption(txt::kSubnetOption, subnet, number),
                    "OptionValue", &b);
    return b;
  }
  static void SeedVorx() { testing::SeedVorxSettings(); }
  testsupport::TempRoot root_;
};

TEST_F(OptionsTest, ValuesTakeTheFormOfTheirDefinition) {
  Define(3, block::kAddress, 1);
  Define(15, block::kString);
  Define(23, block::kByte);
  Define(26, block::kWord);
  Define(43, block::kBinary);
  Define(44, block::kAddress, 0);
  // Cases run in order and share the registry: a refused set must read back what the case before
  // it stored, as "junk" for O44 still gives 10.0.0.7.
  struct Case {
    const char* field;
    std::string set;
    int result;
    std::string read_back;
  } cases[] = {
      {"O23", "300", kStored, "44"},
      {"O26", "70000", kStored, "4464"},
      {"O3", "10.0.0.1 junk 10.0.0.2", kStored, "10.0.0.1 10.0.0.2"},
      {"O44", "10.0.0.7 10.0.0.8", kStored, "10.0.0.7"},
      {"O44", "junk", DhcpErr(5, 5), "10.0.0.7"},
      {"O15", "lab.example", kStored, "lab.example"},
      {"O43", "0A0B0C", kStored, "0A0B0C"},
      {"O43", "ABC", DhcpErr(5, 15), "0A0B0C"},
  };
  for (const auto& c : cases) {
    // A copy, because the function takes a pointer to a string it may change.
    std::string value = c.set;
    EXPECT_EQ(AccessOptionValue("", c.field, kSetMode, &value), c.result) << c.field << " " << c.set;
    std::string out;
    EXPECT_EQ(AccessOptionValue("", c.field, kGetMode, &out), 1) << c.field;
    EXPECT_EQ(out, c.read_back) << c.field;
  }
  std::string empty;
  AccessOptionValue("", "O15", kSetMode, &empty);
  auto b = Stored(15);
  // An empty text still stores a full 24-byte block, not an empty value.
  ASSERT_EQ(b.size(), 24u);
  EXPECT_EQ(b[16], 2);  // the terminator alone
}

TEST_F(OptionsTest, RefusalsBeforeAnyKeyIsBuilt) {
  Define(6, block::kAddress, 1);
  Define(1, block::kAddress);
  // Besides bad values, the cases cover field numbers out of range, an undefined option, subnet
  // texts carrying path or quote characters, and a mode that has no handler.
  struct Case {
    std::string subnet, field, value;
    int mode, result;
  } cases[] = {
      {"", "O6", "10.0.0.1 10.0.0.2 10.0.0.3", kSetMode, DhcpErr(4, 125)},
      {"", "O6", "10.0.0", kSetMode, DhcpErr(5, 109)},
      {"", "O6", "10.0.0.256", kSetMode, DhcpErr(5, 109)},
      {"", "O1", "255.255.255.0", kSetMode, DhcpErr(4, 8)},
      {"", "O1", "", kGetMode, DhcpErr(5, 20)},
      {"", "O300", "1", kSetMode, MapSysError(2)},
      {"", "O-1", "1", kSetMode, MapSysError(2)},
      {"10.1.2.0\\..\\..", "O6", "10.0.0.1", kSetMode, DhcpErr(5, 109)},
      {"10.1.2.0\"", "O6", "10.0.0.1", kGetMode, DhcpErr(5, 109)},
      {"", "O99", "1", kSetMode, MapSysError(2)},
      {"", "O6", "10.0.0.1", kVerifyMode, DhcpErr(4, 56)},
  };
  for (const auto& c : cases) {
    std::string v = c.value;
    EXPECT_EQ(AccessOptionValue(c.subnet, c.field, c.mode, &v), c.result) << c.subnet << " " << c.field;
  }
  // The same option accepts a good address, so the refusals above come from the input and not from
  // the definition.
  std::string one = "10.0.0.1";
  EXPECT_EQ(AccessOptionValue("", "O6", kSetMode, &one), kStored);
}

TEST_F(OptionsTest, ChecksOfOption191) {
  EXPECT_EQ(CheckO191("VLAN-A:1,2."), 1);
  EXPECT_EQ(CheckO191("VLAN-A:NoNe,7."), 1);
  EXPECT_EQ(CheckO191("VLAN-A:1,x."), -1);
  EXPECT_EQ(CheckO191("VLAN-A:1,2"), -1);
  EXPECT_EQ(CheckO191("vlan-a:1,2."), -1);
  EXPECT_EQ(CheckO191("VLAN-A:1a."), -1);
  // Eleven entries, one over the limit of ten.
  EXPECT_EQ(CheckO191("VLAN-A:1,2,3,4,5,6,7,8,9,10,11."), -1);
  EXPECT_EQ(CheckO191("VLAN-A:."), -1);
}

TEST_F(OptionsTest, ListsStopBeforeANameThatDoesNotFit) {
  for (int n : {3, 15, 44}) reg::CreateKey(FillOption(txt::kGlobalOption, n));
  std::string list;
  EXPECT_EQ(GetOptList("", &list), 1);
  EXPECT_EQ(list, "O3,O15,O44");
  EXPECT_EQ(DelOption("", "O15"), kStored);
  // A second delete finds no key and has to say so, not report success again.
  EXPECT_TRUE(IsNotFound(DelOption("", "O15")));
  GetOptList("", &list);
  EXPECT_EQ(list, "O3,O44");
}

TEST_F(OptionsTest, Option128IsBuiltFromTheTerminalProxySettings) {
  Define(128, block::kString);
  SeedVorx();
  EXPECT_EQ(GetE2Info("DHCP"), 1);
  auto b = Stored(128);
  const std::string text = "Quorel-q6104-A,10.1.2.3:7000,1,1;10.1.2.3:7000,1,1.";
  ASSERT_EQ(text.size(), 51u);
  // The text has 51 characters, which with the terminator make 52 at two bytes each: 104, the
  // length at offset 16. The characters start at offset 20, so 124 bytes are used and zeros fill
  // the block up to 128.
  std::vector<std::uint8_t> expected(128, 0);
  expected[0] = 128;
  expected[4] = 5;
  expected[8] = 1;
  expected[16] = 104;
  for (std::size_t i = 0; i < text.size(); ++i) expected[20 + 2 * i] = static_cast<std::uint8_t>(text[i]);
  EXPECT_EQ(b, expected);

  // Without the settings the stored option stays and the rebuild fails.
  registry::Key vorx;
  ASSERT_EQ(registry::OpenKey(Text(txt::kVorxConfig), &vorx), 0u);
  // One missing number is enough to make GetPvoxInfo fail, which happens before anything is
  // stored.
  vorx.DeleteValue("HVOPort1");
  EXPECT_EQ(GetE2Info("DHCP"), -1);
  EXPECT_EQ(Stored(128), expected);
}

}  // namespace
}  // namespace kvt::leasecfg
