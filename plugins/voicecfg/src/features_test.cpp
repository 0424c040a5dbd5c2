// The feature table through helmhost: rows written and read back, each change
// followed by VORX's reload request.

#include <string>
#include <vector>

#include "voicecfg_fixture.h"

namespace {

using voicecfg_test::Bytes;
using voicecfg_test::Err;
using voicecfg_test::kVorx;
using voicecfg_test::Out;
using voicecfg_test::VoicecfgTest;

// Builds rows records and one zeroed terminator, with the name at byte 0 and the code at byte 26:
// Table(12) is 13 * 39 = 507 bytes, and its third row is "Feature 3" with "*43".
Bytes Table(int rows) {
  Bytes data;
  for (int i = 1; i <= rows + 1; ++i) {
    Bytes record(39, 0);
    if (i <= rows) {
      const std::string name = "Feature " + std::to_string(i);
      const std::string code = "*" + std::to_string(40 + i);
      std::copy(name.begin(), name.end(), record.begin());
      std::copy(code.begin(), code.end(), record.begin() + 26);
    }
    data.insert(data.end(), record.begin(), record.end());
  }
  return data;
}

class Features : public VoicecfgTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vorx_->ok());
    SetBinary(kVorx, "FeatureInfo", Table(12));
  }
  // A bare request: the total length 3 as a little-endian u16, then type 13, kFeatureTableUpdate.
  const Bytes kReload = {3, 0, 13};
};

TEST_F(Features, RowsAreListedAndRead) {
  std::string list;
  for (int i = 1; i <= 12; ++i) list += (i > 1 ? ",F" : "F") + std::to_string(i);
  EXPECT_EQ(Get("FList"), Out("GetPelivoxInfo", 1, list));
  EXPECT_EQ(Get("F3"), Out("GetPelivoxInfo", 1, "Feature 3,*43"));
  // One past the last row reads as an empty text with success, not as an error.
  EXPECT_EQ(Get("F13"), Out("GetPelivoxInfo", 1, ""));
  // Reading must not make VORX reload.
  EXPECT_TRUE(Told().empty());
}

TEST_F(Features, ARowIsChangedInPlaceAndVorxReloads) {
  // Keeping the row's own name is no duplicate, so a change of the code alone passes.
  EXPECT_EQ(Set("F3", "Feature 3,*7#"), Out("SetPelivoxInfo", 1, "Feature 3,*7#"));
  EXPECT_EQ(Get("F3"), Out("GetPelivoxInfo", 1, "Feature 3,*7#"));
  EXPECT_EQ(Set("F3", "Call Park,*99"), Out("SetPelivoxInfo", 1, "Call Park,*99"));
  EXPECT_EQ(Get("F3"), Out("GetPelivoxInfo", 1, "Call Park,*99"));
  EXPECT_EQ(Told(), (std::vector<Bytes>{kReload, kReload}));
  // The size is still that of 13 records, so the changes neither added nor moved a row.
  EXPECT_EQ(Value(kVorx, "FeatureInfo").size(), 507u);

  vorx_->ClearRequests();
  // In order: a name that row 4 holds, a letter in the code, a name without a letter or digit, no
  // code column, a row past the end, and a name of 26 characters, one more than fits beside its
  // NUL.
  const std::vector<std::pair<std::string, std::pair<std::string, int>>> refused = {
      {"F3", {"Feature 4,*44", Err(1, 142)}}, {"F3", {"Park,7a", Err(5, 145)}},
      {"F3", {" -- !,*1", Err(5, 144)}},      {"F3", {"Park", Err(5, 140)}},
      {"F13", {"Park,*1", Err(5, 140)}},      {"F3", {std::string(26, 'n') + ",*1", Err(5, 144)}},
  };
  for (const auto& [field, value] : refused)
    EXPECT_EQ(Set(field, value.first), Out("SetPelivoxInfo", value.second, value.first)) << value.first;
  EXPECT_TRUE(Told().empty());
  // The refused texts left the row as the last good change wrote it.
  EXPECT_EQ(Get("F3"), Out("GetPelivoxInfo", 1, "Call Park,*99"));
}

TEST_F(Features, AddAppendsBeforeTheTerminatorAndDeleteGoesByName) {
  EXPECT_EQ(Set("F#", "Intercom,*50"), Out("SetPelivoxInfo", 1, "Intercom,*50"));
  const Bytes grown = Value(kVorx, "FeatureInfo");
  ASSERT_EQ(grown.size(), 546u);
  // The added row must not displace the zeroed terminator from the end.
  EXPECT_EQ(Bytes(grown.end() - 39, grown.end()), Bytes(39, 0));
  EXPECT_EQ(Get("F13"), Out("GetPelivoxInfo", 1, "Intercom,*50"));
  EXPECT_EQ(Set("F#", "Intercom,*51"), Out("SetPelivoxInfo", Err(1, 143), "Intercom,*51"));

  EXPECT_EQ(Set("Del", "F2 Feature 2"), Out("SetPelivoxInfo", 1, "F2 Feature 2"));
  // The row after the deleted one has moved up and now answers to F2.
  EXPECT_EQ(Get("F2"), Out("GetPelivoxInfo", 1, "Feature 3,*43"));
  EXPECT_EQ(Value(kVorx, "FeatureInfo").size(), 507u);
  EXPECT_EQ(Set("Del", "F2 No Such"), Out("SetPelivoxInfo", Err(5, 146), "F2 No Such"));
  // The name exists, but 40 is beyond the 12 rows, and the number is checked before the name is
  // looked up.
  EXPECT_EQ(Set("Del", "F40 Feature 3"), Out("SetPelivoxInfo", Err(5, 147), "F40 Feature 3"));
  // Only the add and the delete that succeeded asked for a reload; the refusals sent nothing.
  EXPECT_EQ(Told(), (std::vector<Bytes>{kReload, kReload}));

  // 255 rows is the most the table takes, so a well-formed row is refused here.
  SetBinary(kVorx, "FeatureInfo", Table(255));
  EXPECT_EQ(Set("F#", "One More,*1"), Out("SetPelivoxInfo", Err(1, 141), "One More,*1"));
}

TEST(FeaturesMissing, EveryFieldFailsWithNotFoundWhenVorxNeverWroteTheTable) {
  kvt::plugintest::PluginRoot root;
  {
    // The key is made without the FeatureInfo value, so the failure comes from the missing value
    // and not from a missing key.
    kvt::registry::Key k;
    ASSERT_EQ(kvt::registry::CreateKey(voicecfg_test::kVorx, &k), 0u);
  }
  const auto run = root.Helm(
      "call VOICECFG GetPelivoxInfo VORX FList buf\n"
      "call VOICECFG SetPelivoxInfo VORX F# buf=\"Park,*1\"");
  const auto lines = run.Lines();
  ASSERT_EQ(lines.size(), 2u) << run.output;
  // The list and the add both look up the value's size first, so both end in the same code,
  // although the added row is well formed.
  for (const auto& line : lines) EXPECT_NE(line.find(" 0xF801"), std::string::npos) << line;
}

}  // namespace
