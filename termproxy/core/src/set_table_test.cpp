/*
 * Checks the phone models' characteristics and the set table against fixed expectations. One table
 * of cases drives the five characteristics functions with reported types and phases. The set table
 * tests fill rows, port entries and HighestSetIndex by hand and look at what the lookups answer.
 * The release test also runs a pipe server in the process, so that the request giving the port
 * back can be read as it arrives. The set table is global, so the tests that use its rows call
 * InitSetTable first.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <thread>

#include "outside/zbm_wire.h"
#include "outside/zebapi.h"
#include "platform/pipe.h"
#include "termproxy/firmware.h"
#include "termproxy/set_table.h"
#include "termproxy/trace.h"
#include "testsupport/temp_root.h"

namespace kvt::vorx {
namespace {

using InitFn = int (*)(SetCharacteristics*, std::uint8_t, std::uint8_t);

// The fields stand in the order of the positional initializers in kModelCases, so a new one must
// go in at the same place in each row. reported_type and phase are passed to init; the later
// fields are compared with its result.
struct ModelCase {
  const char* label;
  InitFn init;
  std::uint8_t reported_type, phase;
  // expected
  std::uint8_t setType, oamSetType, rasSetClass, stimSetMType, stimSetIType;
  const char* name;
  std::uint8_t softkeySize, mainLines, softLabelKeys, lampKeys, utilityKeys;
  std::int8_t contrast, contrastFactor;
  std::int32_t navIcon, softkeyType, key0Mode, icons, wideband, timeAndDate, downloadable;
  const FirmwareFile* file;  // null: no download file
};

const FirmwareFile* File(FirmwareFileId id) { return &FirmwareFileOf(id); }

// The phase can change the model a function yields: type 2 with phase 4 given to
// InitCharacteristicsQ6104 must come out as setType 7, oamSetType 5 and the name Q6108. The
// downloadable column and the file are independent: Q6210 has 1 with a null file, Q6150 has 0 with
// a file.
const ModelCase kModelCases[] = {
    {"q6101 phase 2", InitCharacteristicsQ6101, 4, 2, 4, 4, 4, 14, 1, "Q6101", 6, 1, 2, 2, 0, -1, 0, 2, 0, 0, 0, 0,
     0, 1, File(FirmwareFileId::kQ6101Phase2)},
    {"q6101 phase 0 has no file", InitCharacteristicsQ6101, 4, 0, 4, 4, 4, 14, 1, "Q6101", 6, 1, 2, 2, 0, -1, 0, 2,
     0, 0, 0, 0, 0, 1, nullptr},
    {"q6101 phase 1 has no file", InitCharacteristicsQ6101, 4, 1, 4, 4, 4, 14, 1, "Q6101", 6, 1, 2, 2, 0, -1, 0, 2,
     0, 0, 0, 0, 0, 1, nullptr},
    {"q6102 phase 1", InitCharacteristicsQ6102, 3, 1, 3, 3, 3, 12, 1, "Q6102", 6, 1, 4, 4, 1, 5, -2, 2, 0, 1, 0, 0,
     0, 1, File(FirmwareFileId::kQ6102)},
    {"q6102 phase 2", InitCharacteristicsQ6102, 3, 2, 3, 3, 3, 12, 1, "Q6102", 6, 1, 4, 4, 1, 5, -2, 2, 0, 1, 0, 0,
     0, 1, File(FirmwareFileId::kQ6102Phase2)},
    {"q6102 phase 3 has no file", InitCharacteristicsQ6102, 3, 3, 3, 3, 3, 12, 1, "Q6102", 6, 1, 4, 4, 1, 5, -2, 2,
     0, 1, 0, 0, 0, 1, nullptr},
    {"q6104 phase 0", InitCharacteristicsQ6104, 2, 0, 2, 1, 2, 11, 1, "Q6104", 7, 3, 6, 4, 2, -1, 0, 1, 1, 1, 1, 1,
     1, 1, File(FirmwareFileId::kQ6104)},
    {"q6104 phase 2", InitCharacteristicsQ6104, 2, 2, 2, 1, 2, 11, 1, "Q6104", 7, 3, 6, 4, 2, -1, 0, 1, 1, 1, 1, 1,
     1, 1, File(FirmwareFileId::kQ6104Phase2)},
    {"q6104 phase 4 is a q6108", InitCharacteristicsQ6104, 2, 4, 7, 5, 1, 11, 1, "Q6108", 7, 3, 6, 4, 2, -1, 0, 1,
     1, 1, 1, 1, 1, 1, File(FirmwareFileId::kQ6108Phase2)},
    {"q6104 phase 6 is a Q6210", InitCharacteristicsQ6104, 2, 6, 2, 6, 2, 11, 17, "Q6210", 7, 3, 6, 4, 2, -1, 0, 1,
     1, 1, 1, 1, 1, 1, nullptr},
    {"q6104 phase 7 is a Q6211", InitCharacteristicsQ6104, 2, 7, 2, 7, 2, 11, 17, "Q6211", 7, 3, 6, 4, 2, -1, 0, 1,
     1, 1, 1, 1, 1, 1, nullptr},
    {"another maker's q6104 (0x82)", InitCharacteristicsQ6104, 0x82, 0, 2, 1, 2, 11, 1, "Q6104", 7, 3, 6, 4, 2, -1,
     0, 1, 1, 1, 1, 1, 1, 1, File(FirmwareFileId::kQ6104)},
    {"q6108 phase 4", InitCharacteristicsQ6108, 7, 4, 7, 5, 1, 11, 1, "Q6108", 7, 3, 6, 4, 2, -1, 0, 1, 1, 1, 1, 1,
     1, 1, File(FirmwareFileId::kQ6108Phase2)},
    {"q6108 phase 2 has no file", InitCharacteristicsQ6108, 7, 2, 7, 5, 1, 11, 1, "Q6108", 7, 3, 6, 4, 2, -1, 0, 1,
     1, 1, 1, 1, 1, 1, nullptr},
    {"q6150 never downloads", InitCharacteristicsQ6150, 32, 2, 32, 2, 32, 11, 17, "Q6150", 7, 3, 6, 4, 2, -1, 0, 0,
     1, 1, 1, 1, 1, 0, File(FirmwareFileId::kQ6150)},
};

TEST(PhoneModels, EveryModelAndVariantHasItsCharacteristics) {
  for (const ModelCase& m : kModelCases) {
    SCOPED_TRACE(m.label);
    SetCharacteristics c;
    // Filled before init runs, so that the last check of the loop can show that init leaves this
    // field alone.
    std::snprintf(c.alternateDownloadFile, sizeof c.alternateDownloadFile, "%s", "kept");
    ASSERT_EQ(m.init(&c, m.reported_type, m.phase), 0);
    EXPECT_EQ(c.setType, m.setType);
    EXPECT_EQ(c.oamSetType, m.oamSetType);
    EXPECT_EQ(c.rasSetClass, m.rasSetClass);
    EXPECT_EQ(c.stimSetMType, m.stimSetMType);
    EXPECT_EQ(c.stimSetIType, m.stimSetIType);
    EXPECT_STREQ(c.pSetTypeName, m.name);
    EXPECT_EQ(c.softkeySize, m.softkeySize);
    EXPECT_EQ(c.numberOfSoftkeys, 4);
    EXPECT_EQ(c.numberOfMainDisplayLines, m.mainLines);
    EXPECT_EQ(c.numberOfSoftLabelKeys, m.softLabelKeys);
    EXPECT_EQ(c.numberOfConspicuousValueKeys, m.lampKeys);
    EXPECT_EQ(c.numberOfUtilityKeys, m.utilityKeys);
    EXPECT_EQ(c.contrastLevel, m.contrast);
    EXPECT_EQ(c.contrastAdjustmentFactor, m.contrastFactor);
    EXPECT_EQ(c.navIconType, m.navIcon);
    EXPECT_EQ(c.softkeyType, m.softkeyType);
    EXPECT_EQ(c.conspicuousKey0Mode, m.key0Mode);
    EXPECT_EQ(c.bBitmapIconDownloadSupported, m.icons);
    EXPECT_EQ(c.bWidebandCapable, m.wideband);
    EXPECT_EQ(c.bTimeAndDateField, m.timeAndDate);
    EXPECT_EQ(c.bDownloadableFirmware, m.downloadable);
    // A phase without a download file must still give two valid pointers, to empty strings, so
    // null is ruled out before either branch.
    ASSERT_NE(c.pFirmwareVersionString, nullptr);
    ASSERT_NE(c.pDownloadFilename, nullptr);
    if (m.file != nullptr) {
      EXPECT_EQ(c.pFirmwareVersionString, m.file->version);
      EXPECT_EQ(c.pDownloadFilename, m.file->path);
    } else {
      EXPECT_STREQ(c.pFirmwareVersionString, "");
      EXPECT_STREQ(c.pDownloadFilename, "");
    }
    // The file named by the remote gateway belongs to the download, not the model.
    EXPECT_STREQ(c.alternateDownloadFile, "kept");
  }
}

TEST(PhoneModels, ANullCharacteristicsPointerIsRefused) {
  for (InitFn init : {InitCharacteristicsQ6101, InitCharacteristicsQ6102, InitCharacteristicsQ6104,
                      InitCharacteristicsQ6108, InitCharacteristicsQ6150}) {
    EXPECT_EQ(init(nullptr, 2, 0), 87);
  }
}

TEST(SetTable, FormatHex16WritesFourUpperCaseDigitsInPlace) {
  // The two trailing y show that exactly four characters are written and no terminator. 0x01AB
  // keeps its leading zero.
  char out[] = "xxxxyy";
  FormatHex16(out, 0x01AB);
  EXPECT_STREQ(out, "01AByy");
  FormatHex16(out, 0xFFFF);
  EXPECT_STREQ(out, "FFFFyy");
}

TEST(SetTable, APortCountsOnlyWhileItPointsAtARowInUse) {
  InitSetTable();
  EXPECT_EQ(HighestSetIndex, -1);
  EXPECT_STREQ(SetTable[0].setCharacteristics.pSetTypeName, kUnknownSetTypeName);
  // The entry alone is not enough: SetForPort compares index 3 with HighestSetIndex, still -1
  // here, and accepts the row once that is 3.
  PortToSetVector[12] = &SetTable[3];
  EXPECT_EQ(SetForPort(12), nullptr) << "row 3 is past the highest index in use";
  HighestSetIndex = 3;
  EXPECT_EQ(SetForPort(12), &SetTable[3]);
  EXPECT_EQ(SetForPort(13), nullptr);
  EXPECT_EQ(SetForPort(101), nullptr);
  // A row outside the array has index -1, so the entry for port 14 leads nowhere although it is
  // not null.
  static SetDataBlock stray;
  PortToSetVector[14] = &stray;
  EXPECT_EQ(SetForPort(14), nullptr);
  EXPECT_EQ(SetIndexOf(&SetTable[91]), 91);
  EXPECT_EQ(SetIndexOf(&stray), -1);
  InitSetTable();
  EXPECT_EQ(SetForPort(12), nullptr);
}

// ZebManager's end of the pipe, enough to see which requests arrive.
class PipeWatcher {
 public:
  PipeWatcher() {
    pipe::ServerOptions options;
    options.log = [](std::string_view) {};
    EXPECT_EQ(pipe::Server::Create(zbmwire::kPipeName, options, &server_), err::kSuccess);
    // Accept waits up to 5000 ms on its own thread, which leaves the test's thread free to connect
    // as the client.
    accept_ = std::thread([this] { server_->Accept(5000, &connection_); });
  }
  ~PipeWatcher() {
    // Destroying a thread that is still joinable ends the process, and this one uses server_ and
    // connection_, so it is joined before the members go.
    if (accept_.joinable()) accept_.join();
  }
  // The client's next request; nothing when none came in time.
  std::optional<zbmwire::Request> Next(int timeout_ms) {
    // The accept thread writes connection_, so it is joined before the pointer is looked at;
    // otherwise the two threads would race. Later calls find it already joined and go straight to
    // the read.
    if (accept_.joinable()) accept_.join();
    if (!connection_) return std::nullopt;
    std::size_t got = 0;
    if (connection_->Read(buffer_.data(), buffer_.size(), &got, timeout_ms) != 0) return std::nullopt;
    zbmwire::Request request;
    if (zbmwire::DecodeRequest({buffer_.data(), got}, &request) != 0) return std::nullopt;
    return request;
  }

 private:
  std::unique_ptr<pipe::Server> server_;
  std::unique_ptr<pipe::Connection> connection_;
  std::thread accept_;
  std::array<std::uint8_t, zbmwire::kMaxRequest> buffer_{};
};

TEST(SetTable, ReleasingASetGivesItsStimulusPortBackAndFreesItsRow) {
  testsupport::TempRoot root;
  PipeWatcher zbm;
  ASSERT_EQ(ZebApiConnect("", [](const ZbmEvent*) { return 0; }), err::kSuccess);
  // The client's first request is taken out of the pipe here, so that the next one read is the one
  // the release causes.
  ASSERT_EQ(zbm.Next(5000)->code, zbmwire::req::kClientIdentify);

  InitSetTable();
  // Covers both rows. Were it still -1, SetForPort(12) would find nothing and GiveBackStimPort
  // would leave the entry for port 12 in place.
  HighestSetIndex = 1;
  SetTable[0].state = set_state::kOnLine;
  SetTable[0].stimPort = 12;
  PortToSetVector[12] = &SetTable[0];
  SetTable[1].state = set_state::kHwidKnown;
  // What the set is told first, as the sent-PELIVOX trace shows it.
  ResetTraceForTest();
  OpenTraceWindow();
  SetShowState(kShowShown);
  ToggleTraceSelection(kMenuTxPelivox);
  ReleaseSetIndex(0);
  EXPECT_EQ(TraceBufferText(), "US0C[0]=> 17030A\r\n"
                               "US0C[0]=> 19040006\r\n"
                               "US0C[0]=> 171D190440" + std::string(24, ' ') + "\r\n"
                               "US0C[0]=> 1E05120000\r\n");
  ResetTraceForTest();
  EXPECT_EQ(SetTable[0].state, set_state::kFree);
  EXPECT_EQ(SetTable[0].stimPort, 0);
  EXPECT_EQ(SetForPort(12), nullptr) << "data on the old port must not reach the row's next set";
  std::optional<zbmwire::Request> released = zbm.Next(5000);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->code, zbmwire::req::kSignalingChannelClose);
  std::uint16_t port = 0;
  ASSERT_EQ(zbmwire::DecodeHandle(released->payload, &port), err::kSuccess);
  EXPECT_EQ(port, 12);

  // Without a port: no request, and the row is free all the same.
  ReleaseSetIndex(1);
  EXPECT_EQ(SetTable[1].state, set_state::kFree);
  // The close request for port 12 was read above, so a request arriving within these 300 ms would
  // come from the second release.
  EXPECT_FALSE(zbm.Next(300));
  ReleaseSetIndex(92);  // out of range: nothing happens
  ZebApiDisconnect(0);
}

}  // namespace
}  // namespace kvt::vorx
