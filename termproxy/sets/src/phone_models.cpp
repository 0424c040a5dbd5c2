// The constants of the five phone models and their variants by firmware
// phase, and the download file each model and phase uses.

#include "termproxy/sets/firmware_files.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {
namespace {

// A real empty text, so that the characteristics' text pointers are not null even without a file.
constexpr const char* kNoText = "";

// Points the characteristics at a download file's texts, or at empty texts
// when the model and phase take none.
void UseFirmwareFile(SetCharacteristics* c, const FirmwareFile* file) {
  // These point into the file's own entry and copy nothing, so a version read later by
  // ReadFirmwareVersion shows in characteristics filled earlier.
  c->pFirmwareVersionString = file != nullptr ? file->version : kNoText;
  c->pDownloadFilename = file != nullptr ? file->path : kNoText;
}

// The rows below are filled by position, and neighbours often share a type, so a member moved or
// added here shifts values without an error. In kQ6102, for instance, the pair 5, -2 lands in
// contrastLevel and contrastAdjustmentFactor.
struct ModelConstants {
  std::uint8_t setType, oamSetType, rasSetClass, stimSetMType, stimSetIType;
  const char* name;
  std::uint8_t softkeySize, numberOfSoftkeys, numberOfMainDisplayLines, numberOfSoftLabelKeys,
      numberOfConspicuousValueKeys, numberOfUtilityKeys;
  std::int8_t contrastLevel, contrastAdjustmentFactor;
  std::int32_t navIconType, softkeyType, conspicuousKey0Mode, bBitmapIconDownloadSupported, bWidebandCapable,
      bTimeAndDateField, bDownloadableFirmware;
};

// The zero softkeyType here and in kQ6102 makes SetServiceSoftkeys put its text on the second line
// instead of on keys.
constexpr ModelConstants kQ6101 = {4, 4, 4, 14, 1, "Q6101", 6, 4, 1, 2, 2, 0, -1, 0, 2, 0, 0, 0, 0, 0, 1};
constexpr ModelConstants kQ6102 = {3, 3, 3, 12, 1, "Q6102", 6, 4, 1, 4, 4, 1, 5, -2, 2, 0, 1, 0, 0, 0, 1};
constexpr ModelConstants kQ6104 = {2, 1, 2, 11, 1, "Q6104", 7, 4, 3, 6, 4, 2, -1, 0, 1, 1, 1, 1, 1, 1, 1};
// Differs from kQ6104 only in the first three numbers and the name.
constexpr ModelConstants kQ6108 = {7, 5, 1, 11, 1, "Q6108", 7, 4, 3, 6, 4, 2, -1, 0, 1, 1, 1, 1, 1, 1, 1};
constexpr ModelConstants kQ6150 = {32, 2, 32, 11, 17, "Q6150", 7, 4, 3, 6, 4, 2, -1, 0, 0, 1, 1, 1, 1, 1, 0};

// Every field but the alternate download file, which belongs to the
// download in progress and is left alone.
void Fill(SetCharacteristics* c, const ModelConstants& m, const FirmwareFile* file) {
  // A constant added to ModelConstants reaches the characteristics only if it is copied here as
  // well.
  c->setType = m.setType;
  c->oamSetType = m.oamSetType;
  c->rasSetClass = m.rasSetClass;
  c->stimSetMType = m.stimSetMType;
  c->stimSetIType = m.stimSetIType;
  c->pSetTypeName = m.name;
  UseFirmwareFile(c, file);
  c->softkeySize = m.softkeySize;
  c->numberOfSoftkeys = m.numberOfSoftkeys;
  c->numberOfMainDisplayLines = m.numberOfMainDisplayLines;
  c->numberOfSoftLabelKeys = m.numberOfSoftLabelKeys;
  c->numberOfConspicuousValueKeys = m.numberOfConspicuousValueKeys;
  c->numberOfUtilityKeys = m.numberOfUtilityKeys;
  c->contrastLevel = m.contrastLevel;
  c->contrastAdjustmentFactor = m.contrastAdjustmentFactor;
  c->navIconType = m.navIconType;
  c->softkeyType = m.softkeyType;
  c->conspicuousKey0Mode = m.conspicuousKey0Mode;
  c->bBitmapIconDownloadSupported = m.bBitmapIconDownloadSupported;
  c->bWidebandCapable = m.bWidebandCapable;
  c->bTimeAndDateField = m.bTimeAndDateField;
  c->bDownloadableFirmware = m.bDownloadableFirmware;
}

}  // namespace

// Null is refused with 87 and nothing is written; the other models do the same. The constants do
// not depend on the phase, only the file does.
int InitCharacteristicsQ6101(SetCharacteristics* c, std::uint8_t, std::uint8_t phase) {
  if (c == nullptr) return 87;
  Fill(c, kQ6101, phase == 2 ? &FirmwareFileOf(FirmwareFileId::kQ6101Phase2) : nullptr);
  return 0;
}

int InitCharacteristicsQ6102(SetCharacteristics* c, std::uint8_t, std::uint8_t phase) {
  if (c == nullptr) return 87;
  // Phases 0 and 1 share a file and 2 has its own; with another phase the pointer stays null and
  // Fill sets empty texts.
  const FirmwareFile* file = nullptr;
  if (phase == 0 || phase == 1) file = &FirmwareFileOf(FirmwareFileId::kQ6102);
  if (phase == 2) file = &FirmwareFileOf(FirmwareFileId::kQ6102Phase2);
  Fill(c, kQ6102, file);
  return 0;
}

// The reported type does not affect the result; it is only handed on for phase 4.
int InitCharacteristicsQ6104(SetCharacteristics* c, std::uint8_t reported_type, std::uint8_t phase) {
  if (c == nullptr) return 87;
  // A phase-4 q6104 is a q6108 in every respect.
  if (phase == 4) return InitCharacteristicsQ6108(c, reported_type, phase);
  const FirmwareFile* file = nullptr;
  if (phase == 0 || phase == 1) file = &FirmwareFileOf(FirmwareFileId::kQ6104);
  if (phase == 2) file = &FirmwareFileOf(FirmwareFileId::kQ6104Phase2);
  Fill(c, kQ6104, file);
  // Must follow Fill, which writes these same fields. Phase 6 becomes a Q6210 with oamSetType 6,
  // phase 7 a Q6211 with 7, while setType stays 2 for both.
  if (phase == 6 || phase == 7) {
    c->pSetTypeName = phase == 6 ? "Q6210" : "Q6211";
    c->oamSetType = phase == 6 ? 6 : 7;
    c->stimSetIType = 17;
  }
  return 0;
}

// The file hangs on phase 4, although its entry is named for phase 2.
int InitCharacteristicsQ6108(SetCharacteristics* c, std::uint8_t, std::uint8_t phase) {
  if (c == nullptr) return 87;
  Fill(c, kQ6108, phase == 4 ? &FirmwareFileOf(FirmwareFileId::kQ6108Phase2) : nullptr);
  return 0;
}

int InitCharacteristicsQ6150(SetCharacteristics* c, std::uint8_t, std::uint8_t) {
  if (c == nullptr) return 87;
  // The entry is given for any phase, but ReadFirmwareVersion has no case for set type 32 and so
  // does not fill it.
  Fill(c, kQ6150, &FirmwareFileOf(FirmwareFileId::kQ6150));
  return 0;
}

}  // namespace kvt::vorx
