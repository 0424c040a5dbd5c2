// Every field of the terminal-proxy record through helmhost against the real
// registry, with the fake OAM server as VORX: get, good and bad values, set,
// what is stored and what VORX is told.

#include <string>
#include <vector>

#include "voicecfg_fixture.h"

namespace {

using voicecfg_test::Bytes;
using voicecfg_test::Err;
using voicecfg_test::kCodecs;
using voicecfg_test::kVorx;
using voicecfg_test::Out;
using voicecfg_test::VoicecfgTest;

// The rows run in order against one registry, so a row's expected value can rest on an earlier
// row: after Logo is set to 24 characters, the two refused Logo rows still expect that text. Move
// or insert a row only after checking the later rows for the same field.
struct FieldCase {
  std::string field;
  std::string value;       // set this value; empty: get only
  int result;              // of the set, or of the get
  std::string shown;       // what a get shows afterwards
  // Each request starts with its whole length, low byte first, then the request type, and texts
  // end in a zero. {9, 0, 2, 1, 'z', 'u', 'q', 'o', 0} is nine bytes: type 2, the switch at 1, and
  // the password with its terminator.
  std::vector<Bytes> told; // the requests VORX receives from the set
};

class PelivoxFields : public VoicecfgTest {};

TEST_F(PelivoxFields, EveryFieldGetsSetsAndRefusesAsItShould) {
  ASSERT_TRUE(vorx_->ok());
  MakeVorxKey();
  // The password is put under the installation key and not under VORX's own, yet the row that
  // turns RegMode on expects it in the request. That covers the fallback from one key to the
  // other.
  SetString(voicecfg_test::kInstallation, "RegistrationPassword", "zuqo");
  root_.WriteSubsysCfg("[PELIVOX]\nDescr=PELIVOX terminal proxy\n");
  const std::string logo24 = "Main Lobby Phones 123456";
  // Most rows sit on a limit: a logo of 24 characters passes and 25 fails, an id of 32 passes and
  // 33 fails, a G729 size of 510 passes and 520 fails. An accepted value may still be rounded, as
  // G711 65 reads back as 60. LogFile shows that a set can return an error although the value is
  // stored and VORX has been told.
  const std::vector<FieldCase> cases = {
      {"RegMode", "", 1, "OFF", {}},
      {"regmode", "on", 1, "ON", {{9, 0, 2, 1, 'z', 'u', 'q', 'o', 0}}},
      {"RegMode", "maybe", Err(5, 10), "ON", {}},
      {"RegMode", "OFF", 1, "OFF", {{4, 0, 2, 0}}},
      {"AutoAssignDn", "ON", 1, "ON", {{4, 0, 8, 1}}},
      {"AutoAssignDn", "1", Err(5, 15), "ON", {}},
      {"Logo", "", 1, "    Quorel Networks", {}},
      {"Logo", logo24, 1, logo24, {{28, 0, 1, 'M', 'a', 'i', 'n', ' ', 'L', 'o', 'b', 'b', 'y', ' ', 'P', 'h', 'o', 'n',
                                     'e', 's', ' ', '1', '2', '3', '4', '5', '6', 0}}},
      {"Logo", logo24 + "7", Err(5, 12), logo24, {}},
      {"Logo", "a-b", Err(5, 12), logo24, {}},
      {"LogFile", "vorx.log", Err(21, 201), "vorx.log", {{12, 0, 4, 'v', 'o', 'r', 'x', '.', 'l', 'o', 'g', 0}}},
      {"HVOAddr1", "10.1.2.3", 1, "10.1.2.3", {}},
      {"HVOPort1", "", 1, "7000", {}},
      {"HVOPort1", "0", Err(5, 13), "7000", {}},
      {"HVOPort1", "port", Err(5, 13), "7000", {}},
      {"HVOPort1", "70000", Err(5, 13), "7000", {}},
      {"HVOPort1", "7100", 1, "7100", {}},
      {"HVORetry1", "0", Err(5, 14), "1", {}},
      {"HVORetry1", "4", 1, "4", {}},
      {"HVOAction1", "-2", Err(5, 132), "1", {}},
      {"HVOAction1", "2", 1, "2", {}},
      {"HVOIdStr", "", 1, "Quorel-q6104-A", {}},
      {"HVOIdStr", std::string(33, 'i'), Err(5, 128), "Quorel-q6104-A", {}},
      {"HVOIdStr", std::string(32, 'i'), 1, std::string(32, 'i'), {}},
      {"DesiredG729PayloadSize", "", 1, "30", {}},
      {"DesiredG729PayloadSize", "520", Err(5, 13), "30", {}},
      {"DesiredG729PayloadSize", "510", 1, "510", {}},
      {"DesiredG723PayloadSize", "90", 1, "90", {}},
      {"DesiredG723PayloadSize", "29", Err(5, 13), "90", {}},
      {"DesiredG711PayloadSize", "70", Err(5, 13), "20", {}},
      {"DesiredG711PayloadSize", "65", 1, "60", {}},
      {"Descr", "", 1, "PELIVOX terminal proxy", {}},
      {"Name", "", 1, "VORX", {}},
      {"Ver", "", 1, "N/A", {}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    // Without this a row would also see the requests of the rows before it, and the exact
    // comparison with told would fail.
    vorx_->ClearRequests();
    if (!c.value.empty()) {
      // The set answers with the value as it was given, even when it is refused or rounded, so
      // what was really kept has to come from the get below.
      EXPECT_EQ(Set(c.field, c.value), Out("SetPelivoxInfo", c.result, c.value));
      // The requests are compared before the get runs, so whatever is found here came from the set
      // alone.
      EXPECT_EQ(vorx_->Requests(), c.told);
      EXPECT_EQ(Get(c.field), Out("GetPelivoxInfo", 1, c.shown));
    } else {
      EXPECT_EQ(Get(c.field), Out("GetPelivoxInfo", c.result, c.shown));
      EXPECT_TRUE(vorx_->Requests().empty());
    }
  }
  // What a get wrote, and what it left alone.
  EXPECT_EQ(Dword(kVorx, "HVOPort1"), 7100);
  EXPECT_EQ(Dword(kVorx, "RegistrationMode"), 0);
  // Payload sizes are stored as counts of a codec's own step, not as milliseconds: G723 90 is
  // stored as 3, a step of 30, and G711 65 is stored as 6, a step of 10, which is why it shows as
  // 60.
  EXPECT_EQ(Dword(kCodecs, "G723DesiredPayloadSize"), 3);
  EXPECT_EQ(Dword(kCodecs, "G711DesiredPayloadSize"), 6);
  EXPECT_EQ(Text(kVorx, "HVOAddress1"), "10.1.2.3");
}

TEST_F(PelivoxFields, AMissingPortReadsAsTheDefaultAndStaysMissingUntilASet) {
  MakeVorxKey();
  EXPECT_EQ(Get("HVOPort1"), Out("GetPelivoxInfo", 1, "7000"));
  // The get answers 7000 without writing it. Reading the registry directly still gives -1 here,
  // not the default.
  EXPECT_EQ(Dword(kVorx, "HVOPort1"), -1);
}

TEST_F(PelivoxFields, TheRegistrationPasswordIsStoredAsTypedAndNeverShownOrTraced) {
  ASSERT_TRUE(vorx_->ok());
  MakeVorxKey();
  root_.SetDebugValue("helmhost", 0x100000);
  // Registration has to be on for the first half of this test, because a new password is sent to
  // VORX only in that mode.
  SetDword(kVorx, "RegistrationMode", 1);
  SetString(voicecfg_test::kInstallation, "RegistrationPassword", "zuqo");
  // The get shows the mask whatever the password is, and it also copies the installation password
  // into VORX's own key, as the next check proves.
  EXPECT_EQ(Get("RegPasswd"), Out("GetPelivoxInfo", 1, "********"));
  EXPECT_EQ(Text(kVorx, "RegistrationPassword"), "zuqo");

  EXPECT_EQ(Set("RegPasswd", "Secret12"), Out("SetPelivoxInfo", 1, "Secret12"));
  EXPECT_EQ(Text(kVorx, "RegistrationPassword"), "Secret12");
  // This must be an ASSERT: the next line indexes the first request, which would be out of range
  // if none had arrived.
  ASSERT_EQ(vorx_->Requests().size(), 1u);
  EXPECT_EQ(vorx_->Requests()[0], (Bytes{13, 0, 2, 1, 'S', 'e', 'c', 'r', 'e', 't', '1', '2', 0}));

  // The mask sent back keeps the stored password and tells VORX nothing.
  vorx_->ClearRequests();
  EXPECT_EQ(Set("RegPasswd", "********"), Out("SetPelivoxInfo", 1, "********"));
  EXPECT_EQ(Text(kVorx, "RegistrationPassword"), "Secret12");
  EXPECT_TRUE(vorx_->Requests().empty());

  // Three ways to be refused: eleven characters, a hyphen, and a space. Ten letters are accepted
  // further down, so the length limit is ten.
  for (const char* bad : {"abcdefghijk", "ab-c", "ab cd"}) {
    EXPECT_EQ(Set("RegPasswd", bad), Out("SetPelivoxInfo", Err(5, 11), bad));
  }
  EXPECT_EQ(Text(kVorx, "RegistrationPassword"), "Secret12");
  EXPECT_TRUE(vorx_->Requests().empty());

  // With registration off a new password is stored and nothing is sent.
  SetDword(kVorx, "RegistrationMode", 0);
  EXPECT_EQ(Set("RegPasswd", "abcdefghij"), Out("SetPelivoxInfo", 1, "abcdefghij"));
  EXPECT_TRUE(vorx_->Requests().empty());

  const std::string trace = root_.Trace();
  // This shows that tracing really was on. With an empty trace the three searches for passwords
  // below would pass without proving anything.
  EXPECT_NE(trace.find("open"), std::string::npos);
  EXPECT_EQ(trace.find("Secret12"), std::string::npos);
  EXPECT_EQ(trace.find("abcdefghij"), std::string::npos);
  EXPECT_EQ(trace.find("zuqo"), std::string::npos);
}

TEST_F(PelivoxFields, SwitchesOfOneByteAsThePackagedDefaultsHoldThemReadAsVorxReadsThem) {
  ASSERT_TRUE(vorx_->ok());
  MakeVorxKey();
  SetBinary(kVorx, "RegistrationMode", {1});
  SetBinary(kVorx, "AutoAssignDn", {0});
  EXPECT_EQ(Get("RegMode"), Out("GetPelivoxInfo", 1, "ON"));
  EXPECT_EQ(Get("AutoAssignDn"), Out("GetPelivoxInfo", 1, "OFF"));
  // The request carries a 1 ahead of the password, so the set path, too, takes the one-byte
  // RegistrationMode as on and not just the get.
  EXPECT_EQ(Set("RegPasswd", "Cab"), Out("SetPelivoxInfo", 1, "Cab"));
  ASSERT_EQ(vorx_->Requests().size(), 1u);
  EXPECT_EQ(vorx_->Requests()[0], (Bytes{8, 0, 2, 1, 'C', 'a', 'b', 0}));
}

TEST_F(PelivoxFields, AStoppedVorxLeavesTheValueStoredAndReportsTheConnect) {
  MakeVorxKey();
  // Destroying the fake server leaves nothing to connect to, so the set fails after its registry
  // write. The caller gets the connect error while the new logo stays stored.
  vorx_.reset();
  EXPECT_EQ(Set("Logo", "Closed"), Out("SetPelivoxInfo", ZDR_ERR_MAP_SYSERROR(2, 27, 20), "Closed"));
  EXPECT_EQ(Text(kVorx, "AdvertisementLogo"), "Closed");
}

TEST_F(PelivoxFields, ReSyncTakesThePublishedAddressOrAnInterfacesAndAnswersOneEitherWay) {
  MakeVorxKey();
  SetString(kVorx, "HVOAddress1", "10.9.9.9");
  EXPECT_EQ(Set("ReSync", "IPChanged"), Out("SetPelivoxInfo", 1, "IPChanged"));
  EXPECT_EQ(Text(kVorx, "HVOAddress1"), "10.9.9.9");
  SetDword("SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration", "PublishedIpAddress", 0x0A000005);
  EXPECT_EQ(Set("ReSync", "IPChanged"), Out("SetPelivoxInfo", 1, "IPChanged"));
  EXPECT_EQ(Text(kVorx, "HVOAddress1"), "10.0.0.5");
  EXPECT_EQ(Set("ReSync", "IP-NOSUCH"), Out("SetPelivoxInfo", 1, "IP-NOSUCH"));
  EXPECT_EQ(Text(kVorx, "HVOAddress1"), "10.0.0.5");
}

TEST_F(PelivoxFields, TheServiceStateGoesThroughTheServiceHelpers) {
  ::setenv("KVT_SERVICE_CONTROL", "fake", 1);
  EXPECT_EQ(Get("servicestatus"), Out("GetPelivoxInfo", 5, "Disabled"));
  EXPECT_EQ(Set("servicestatus", "Enabled"), Out("SetPelivoxInfo", 5, "Enabled"));
  EXPECT_EQ(Get("servicestatus"), Out("GetPelivoxInfo", 5, "Enabled"));
  // Only the exact word pauses; any other goes to the state set, which refuses it.
  const std::string lower = Set("servicestatus", "paused");
  // The check is that the answer is not 5, the result of the accepted calls above. It leaves open
  // which error comes back, and prints the whole answer on failure.
  EXPECT_EQ(lower.find(" = 5 "), std::string::npos) << lower;
  ::unsetenv("KVT_SERVICE_CONTROL");
}

TEST_F(PelivoxFields, TheRecordsOtherExportsAndUnknownFields) {
  // The expected code has its top bit set, so it is written as unsigned and cast to the negative
  // int that the export returns.
  EXPECT_EQ(Call("SetProc1", "Anything"), Out("SetProc1", static_cast<int>(0xF81B0402u), ""));
  EXPECT_EQ(Get("NoSuchField"), Out("GetPelivoxInfo", Err(4, 5), ""));
  EXPECT_EQ(Get("T01"), Out("GetPelivoxInfo", Err(4, 5), ""));
  EXPECT_EQ(Call("ApplyPelivoxInfo", "Logo"), Out("ApplyPelivoxInfo", 1, ""));
}

}  // namespace
