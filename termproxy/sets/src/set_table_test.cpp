/*
 * Checks the model initialisers against a second table of expected values, then the port lookup
 * and the tracing of state changes. One loop calls each row's initialiser and compares the result
 * field by field. The set-table tests work on the global table, so they begin with InitSetTable;
 * the trace test also clears the trace and puts the logging level back.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "termproxy/diag/log.h"
#include "termproxy/diag/trace.h"
#include "termproxy/sets/firmware_files.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {
namespace {

using InitFn = int (*)(SetCharacteristics*, std::uint8_t, std::uint8_t);

// Every model and variant, typed a second time apart from phone_models.cpp:
// kept as the independent check of that table, whose values the features
// read one at a time.

struct ModelCase {
  const char* label;
  // The initialisers share one signature, which lets a single loop run them all.
  InitFn init;
  // The inputs of the call; the members after them are expected results. A reported type can
  // differ from the expected setType, as 2 and 7 do for the phase-4 q6104.
  std::uint8_t reported_type, phase;
  // expected
  std::uint8_t setType, oamSetType, rasSetClass, stimSetMType, stimSetIType;
  const char* name;
  // There is no column for the number of soft keys, which is 4 for each model, so these rows do
  // not line up with those of ModelConstants.
  std::uint8_t softkeySize, mainLines, softLabelKeys, lampKeys, utilityKeys;
  std::int8_t contrast, contrastFactor;
  std::int32_t navIcon, softkeyType, key0Mode, icons, wideband, timeAndDate, downloadable;
  // Compared by address, not by its texts.
  const FirmwareFile* file;  // null: no download file
};

// Only the address is used, so no firmware file needs to have been read.
const FirmwareFile* File(FirmwareFileId id) { return &FirmwareFileOf(id); }

// Filled by position: in the first row 4, 2 are the reported type and phase, and 4, 4, 4, 14, 1
// the five expected type numbers. Rows marked as having no file keep the model's other constants,
// which shows that such a phase changes the two texts alone.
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
    // Names the row in a failure message, since all rows fail at the same source lines.
    SCOPED_TRACE(m.label);
    SetCharacteristics c;
    // Written before the initialiser runs, so that the last check of the loop can show it was left
    // alone.
    std::snprintf(c.alternateDownloadFile, sizeof c.alternateDownloadFile, "%s", "kept");
    // A refusal ends the test here, as the fields would hold nothing worth comparing.
    ASSERT_EQ(m.init(&c, m.reported_type, m.phase), 0);
    EXPECT_EQ(c.setType, m.setType);
    EXPECT_EQ(c.oamSetType, m.oamSetType);
    EXPECT_EQ(c.rasSetClass, m.rasSetClass);
    EXPECT_EQ(c.stimSetMType, m.stimSetMType);
    EXPECT_EQ(c.stimSetIType, m.stimSetIType);
    EXPECT_STREQ(c.pSetTypeName, m.name);
    EXPECT_EQ(c.softkeySize, m.softkeySize);
    // A literal, because the expected table has no column for it.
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
    // Users of the characteristics may read both texts without a null check; a model without a
    // file has empty ones.
    ASSERT_NE(c.pFirmwareVersionString, nullptr);
    ASSERT_NE(c.pDownloadFilename, nullptr);
    if (m.file != nullptr) {
      // Compares pointers. Unread files all have the same empty texts, so comparing the contents
      // would not notice a wrong file.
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
    // Type 2 and phase 0 serve for all models, as null is refused before either is looked at.
    EXPECT_EQ(init(nullptr, 2, 0), 87);
  }
}

TEST(SetTable, APortCountsOnlyWhileItPointsAtARowInUse) {
  InitSetTable();
  // The index of an empty table; with it no row counts as in use, not even row 0.
  EXPECT_EQ(HighestSetIndex, -1);
  EXPECT_STREQ(SetTable[0].setCharacteristics.pSetTypeName, kUnknownSetTypeName);
  // The entry alone is not enough: row 3 lies above the index of -1 until that is raised below.
  PortToSetVector[12] = &SetTable[3];
  EXPECT_EQ(SetForPort(12), nullptr) << "row 3 is past the highest index in use";
  HighestSetIndex = 3;
  EXPECT_EQ(SetForPort(12), &SetTable[3]);
  // Port 13 has no entry, and a null entry is no row.
  EXPECT_EQ(SetForPort(13), nullptr);
  EXPECT_EQ(SetForPort(101), nullptr);
  static SetDataBlock stray;
  // Not null, yet outside the table, so only the range check in SetIndexOf can turn it away.
  PortToSetVector[14] = &stray;
  EXPECT_EQ(SetForPort(14), nullptr);
  EXPECT_EQ(SetIndexOf(&SetTable[91]), 91);
  EXPECT_EQ(SetIndexOf(&stray), -1);
  // Empties the vector and lowers the index again; either would be enough to make port 12 lead
  // nowhere.
  InitSetTable();
  EXPECT_EQ(SetForPort(12), nullptr);
}

TEST(SetTable, AStateChangeIsTracedOnceAndOnlyAtTheStateTraceLevel) {
  // Clears what earlier tests traced, since the whole buffer is compared below.
  ResetTraceForTest();
  OpenTraceWindow();
  // Puts the rows into state 0, from which the first traced line starts.
  InitSetTable();
  HighestSetIndex = 4;
  SetRowState(SetTable[4], set_state::kHello);
  // The second kHello finds the state already there, so the text below has two lines for three
  // calls.
  SetRowState(SetTable[4], set_state::kHello);  // no change, no line
  SetRowState(SetTable[4], set_state::kHwidKnown);
  EXPECT_EQ(SetTable[4].state, set_state::kHwidKnown);
  EXPECT_EQ(TraceBufferText(), "* Set index 4 state 0 -> 1\r\n* Set index 4 state 1 -> 2\r\n");
  // The level is global, so it is saved here and restored right after the call.
  const std::int32_t level = LoggingLevel;
  // One below the level of state lines is enough to silence them.
  LoggingLevel = kStateTraceLevel - 1;
  SetRowState(SetTable[4], set_state::kFree);
  LoggingLevel = level;
  // The state is stored although no line is traced; only the trace depends on the level.
  EXPECT_EQ(SetTable[4].state, set_state::kFree);
  EXPECT_EQ(TraceBufferText(), "* Set index 4 state 0 -> 1\r\n* Set index 4 state 1 -> 2\r\n");
  ResetTraceForTest();
}

}  // namespace
}  // namespace kvt::vorx
