// The set list row by row and the per-DN codec and jitter settings, through
// helmhost with the fake OAM server serving the sets.

#include <string>
#include <vector>

#include "voicecfg_fixture.h"

namespace {

using voicecfg_test::Bytes;
using voicecfg_test::Err;
using voicecfg_test::kVorx;
using voicecfg_test::Out;
using voicecfg_test::VoicecfgTest;
using voicecfgtest::MakeRecord;

// Builds a codec or jitter table as the registry holds it: eight bytes a row, key then code, both
// little-endian. {0x2221, 5} becomes 21 22 00 00 05 00 00 00, and comparing whole tables checks
// row order too.
Bytes Rows(std::initializer_list<std::pair<std::uint32_t, std::int32_t>> rows) {
  Bytes data;
  for (auto [key, code] : rows) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(key >> (8 * i)));
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(code) >> (8 * i)));
  }
  return data;
}

// Builds a 12-byte request: its length as a 16-bit word, the type, a 1, then the DN and the code,
// little-endian. Type 7 carries a codec and type 9 a jitter setting; DN 1 stands for the default
// and DN 0 for all sets.
Bytes DnValue(std::uint8_t type, std::uint32_t dn, std::int32_t code) {
  Bytes request = {12, 0, type, 1};
  for (int i = 0; i < 4; ++i) request.push_back(static_cast<std::uint8_t>(dn >> (8 * i)));
  for (int i = 0; i < 4; ++i) request.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(code) >> (8 * i)));
  return request;
}

class SetRows : public VoicecfgTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vorx_->ok());
    MakeVorxKey();
    // The records are not in DN order: sorting puts 2, 0x2221 and 0x3000 at T1, T2 and T3. A DN's
    // hex digits are its text, so 0x2221 shows as 2221.
    vorx_->SetSets({MakeRecord(0x3000, 5, 1, "10.0.0.30", "2.0", 5, 2, 3),
                    MakeRecord(0x2221, 4, 1, "10.0.0.21", "1.2.3", 0, 0, 1),
                    MakeRecord(2, 7, 0, "0.0.0.0", "", 0, 0, 0)});
  }
};

TEST_F(SetRows, RowsAreSortedByDnAndShowTheDefaultWhereTheDnHasNoRowOfItsOwn) {
  EXPECT_EQ(Get("TList1"), Out("GetPelivoxInfo", 5, "T1,T2,T3"));
  EXPECT_EQ(Get("T1"), Out("GetPelivoxInfo", 1, " ,Offline,Unknown,N/A,Default,N/A,Default,N/A"));
  EXPECT_EQ(Get("T2"), Out("GetPelivoxInfo", 1, "2221,Online,q6104,10.0.0.21,Default,1.2.3,Default,4"));
  // G.729 and SMALL come from codec 5 and jitter 2 in the set's record, since the codec table
  // holds only the default row.
  EXPECT_EQ(Get("T3"), Out("GetPelivoxInfo", 1, "3000,Online,q6102,10.0.0.30,G.729,2.0,SMALL,5"));
  EXPECT_EQ(Get("T0"), Out("GetPelivoxInfo", Err(6, 55), ""));
  EXPECT_EQ(Get("T4"), Out("GetPelivoxInfo", Err(6, 55), ""));
  // The first read of the codec table made its default row.
  EXPECT_EQ(Value(kVorx, "CodecInfo"), Rows({{1, 0}}));
}

TEST_F(SetRows, ACodecChangeIsStoredFirstThenSentAndDefaultRemovesTheRow) {
  EXPECT_EQ(Set("T2", "2221,Online,q6104,10.0.0.21,G.729,1.2.3,Default,4"),
            Out("SetPelivoxInfo", 1, "2221,Online,q6104,10.0.0.21,G.729,1.2.3,Default,4"));
  EXPECT_EQ(Value(kVorx, "CodecInfo"), Rows({{1, 0}, {0x2221, 5}}));
  EXPECT_EQ(vorx_->Requests().back(), DnValue(7, 0x2221, 5));

  vorx_->ClearRequests();
  EXPECT_EQ(Set("2221", "2221,,,,Default,,LARGE,"), Out("SetPelivoxInfo", 1, "2221,,,,Default,,LARGE,"));
  EXPECT_EQ(Value(kVorx, "CodecInfo"), Rows({{1, 0}}));
  EXPECT_EQ(Value(kVorx, "JitterInfo"), Rows({{1, 0}, {0x2221, 4}}));
  auto requests = vorx_->Requests();
  ASSERT_GE(requests.size(), 2u);
  // Default drops the table row but is sent as code 50, and the codec request goes out before the
  // jitter one.
  EXPECT_EQ(requests[requests.size() - 2], DnValue(7, 0x2221, 50));
  EXPECT_EQ(requests.back(), DnValue(9, 0x2221, 4));

  // Refused rows change nothing and send nothing.
  vorx_->ClearRequests();
  // A missing or empty jitter column gives the same error as an unknown name, and All is refused
  // when it carries G.729.
  const std::vector<std::pair<std::string, int>> refused = {
      {"IGNORE,,,,G.729,,Default,", Err(16, 79)}, {" 2221,,,,G.729,,Default,", Err(16, 79)},
      {"zz,,,,G.729,,Default,", Err(5, 75)},       {"2221,,,,G.728,,Default,", Err(5, 76)},
      {"2221,,,,G.729,,HUGE,", Err(5, 138)},       {"2221,,,,G.729", Err(5, 138)},
      {"2221,,,,G.729,,,", Err(5, 138)},           {"2221,,,,,,Default,", Err(5, 76)},
      {"All,,,,G.729,,Default,", Err(5, 77)},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(Set("T2", text), Out("SetPelivoxInfo", error, text)) << text;
  // Requests() is checked rather than Told(), so not even a set-list read may have gone out.
  EXPECT_TRUE(vorx_->Requests().empty());
  EXPECT_EQ(Value(kVorx, "CodecInfo"), Rows({{1, 0}}));
}

TEST_F(SetRows, ATableFullAsVorxReadsItTakesNoFurtherDn) {
  Bytes full = Rows({{1, 0}});
  // 92 rows after the default one make 93 rows, or 744 bytes; DN 2221 has no row yet and would
  // need a 94th.
  for (std::uint32_t dn = 0x5000; dn < 0x5000 + 92; ++dn) {
    const Bytes row = Rows({{dn, 5}});
    full.insert(full.end(), row.begin(), row.end());
  }
  SetBinary(kVorx, "CodecInfo", full);
  EXPECT_EQ(Set("2221", "2221,,,,G.729,,Default,"), Out("SetPelivoxInfo", Err(16, 78), "2221,,,,G.729,,Default,"));
  EXPECT_EQ(Value(kVorx, "CodecInfo"), full);
  EXPECT_TRUE(Told().empty());
}

TEST_F(SetRows, TheAllRowShowsTheCommonStateAndReturnsEverySetToTheDefaults) {
  // A threshold of 3 with three sets is enough for the extra All row, T4.
  root_.WriteSubsysCfg("[VORX]\nThreshold4All=3\n");
  SetBinary(kVorx, "CodecInfo", Rows({{1, 3}, {0x2221, 5}, {0x3000, 6}}));
  SetBinary(kVorx, "JitterInfo", Rows({{1, 2}}));
  EXPECT_EQ(Get("TList1"), Out("GetPelivoxInfo", 5, "T1,T2,T3,T4"));
  // Codecs 5 and 6 differ, so the All row shows Unknown; no DN has a jitter row, so that column
  // shows Default.
  EXPECT_EQ(Get("T4"), Out("GetPelivoxInfo", 1, "All,N/A,N/A,N/A,Unknown,N/A,Default,N/A"));
  EXPECT_EQ(Set("T4", "All,,,,Default,,Default,"), Out("SetPelivoxInfo", 1, "All,,,,Default,,Default,"));
  EXPECT_EQ(Value(kVorx, "CodecInfo"), Rows({{1, 3}}));
  EXPECT_EQ(Value(kVorx, "JitterInfo"), Rows({{1, 2}}));
  EXPECT_EQ(vorx_->Requests().end()[-2], DnValue(7, 0, 50));
  EXPECT_EQ(vorx_->Requests().back(), DnValue(9, 0, 50));
}

TEST_F(SetRows, TheDefaultsChangeOnlyWhenTheyDiffer) {
  EXPECT_EQ(Get("DefCodec"), Out("GetPelivoxInfo", 1, "AUTO"));
  // The name is matched without regard to case: "g.729" goes out as code 5 and reads back as
  // "G.729".
  EXPECT_EQ(Set("DefCodec", "g.729"), Out("SetPelivoxInfo", 1, "g.729"));
  EXPECT_EQ(vorx_->Requests().back(), DnValue(7, 1, 5));
  EXPECT_EQ(Get("DefCodec"), Out("GetPelivoxInfo", 1, "G.729"));
  vorx_->ClearRequests();
  EXPECT_EQ(Set("DefCodec", "G.729"), Out("SetPelivoxInfo", 1, "G.729"));
  EXPECT_EQ(Set("DefCodec", "Default"), Out("SetPelivoxInfo", 1, "Default"));
  EXPECT_EQ(Set("DefCodec", "G.728"), Out("SetPelivoxInfo", Err(6, 62), "G.728"));
  // Covers the three calls above: an equal value and Default succeed without a request, and the
  // unknown codec fails without one.
  EXPECT_TRUE(vorx_->Requests().empty());
  EXPECT_EQ(Set("DfltJitBuf", "LARGE"), Out("SetPelivoxInfo", 1, "LARGE"));
  EXPECT_EQ(vorx_->Requests().back(), DnValue(9, 1, 4));
  EXPECT_EQ(Get("DfltJitBuf"), Out("GetPelivoxInfo", 1, "LARGE"));
}

TEST_F(SetRows, DeregistrationDownloadAndHotDeskReset) {
  SetBinary(kVorx, "CodecInfo", Rows({{1, 0}, {0x2221, 5}}));
  struct Case {
    std::string field, text;
    int result;
    std::vector<Bytes> told;
  };
  // The cases run in order on one registry. The first also removes the codec row of 2221, hence
  // its second request; 3000 has no row and gets none. "x,All" returns an error although its
  // request is sent. A DN sent as text takes four header bytes, the digits and a NUL: nine bytes
  // for 2221.
  const std::vector<Case> cases = {
      {"DeReg", "2221,2221", 1, {{9, 0, 5, 1, '2', '2', '2', '1', 0}, DnValue(7, 0x2221, 50)}},
      {"DeReg", "x,All", Err(5, 75), {{4, 0, 5, 0}}},
      {"DeReg", "2221, ", Err(16, 130), {}},
      {"DeregDnVal", "3000", 1, {{9, 0, 5, 1, '3', '0', '0', '0', 0}}},
      {"DnLd", "T3,All", Err(16, 50), {}},
      {"DnLd", "T3,", Err(16, 131), {}},
      {"DnLd", "9999,9999", Err(6, 58), {}},
      {"DnLd", "T2,2221", 1, {{9, 0, 3, 1, '2', '2', '2', '1', 0}}},
      {"RHDP", "nocomma", -1, {}},
      {"RHDP", "T2,2221", 1, {DnValue(14, 0x2221, 1)}},
  };
  for (const Case& c : cases) {
    vorx_->ClearRequests();
    EXPECT_EQ(Set(c.field, c.text), Out("SetPelivoxInfo", c.result, c.text)) << c.field << " " << c.text;
    EXPECT_EQ(Told(), c.told) << c.field << " " << c.text;
  }
  EXPECT_EQ(Value(kVorx, "CodecInfo"), Rows({{1, 0}}));
}

TEST_F(SetRows, ListsOfThirtyAndAFailedLoad) {
  std::vector<voicecfgtest::Record> sets;
  for (int i = 0; i < 45; ++i) sets.push_back(MakeRecord(0x4000 + i, i, 1, "10.0.1.1", "", 0, 0, 1));
  vorx_->SetSets(sets);
  std::string second;
  // A list holds 30 rows, so 45 sets leave T31 to T45 for the second; the third is empty but still
  // returns 5.
  for (int row = 31; row <= 45; ++row) second += (row > 31 ? ",T" : "T") + std::to_string(row);
  EXPECT_EQ(Get("TList2"), Out("GetPelivoxInfo", 5, second));
  EXPECT_EQ(Get("TList3"), Out("GetPelivoxInfo", 5, ""));
  // Destroying the fake takes the pipe away, so the sets can't be loaded: the list comes back
  // empty with result 5, while a single row returns the error.
  vorx_.reset();
  EXPECT_EQ(Get("TList1"), Out("GetPelivoxInfo", 5, ""));
  EXPECT_EQ(Get("T1"), Out("GetPelivoxInfo", ZDR_ERR_MAP_SYSERROR(2, 27, 20), ""));
}

}  // namespace
