#pragma once
// The services menu, the PXQ applications and hot desking, not built yet:
// until they are, no set shows the menu or visits another, and the feature
// names have no translations.

#include <cstddef>
#include <cstdint>

#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// True when `message` (a set's PELIVOX message, manager first) is a key
// that the services screen takes; press and release alike.
bool IsMenuKey(const std::uint8_t* message, const SetDataBlock& row);
// One key of the services screen (a press).
void HandleServicesKey(int set_index, const std::uint8_t* message);
// A codec change for the set with the DN (0: every set), by the
// administrator or by the set's user.
void AnnounceCodecChange(std::int32_t dn, std::int32_t requested, std::int32_t codec, bool by_administrator);
// Leaves the services screen of a set.
void SwitchServicesModeOff(int set_index);
// " Updating services menu " in the set's language, as a two-second prompt.
void ShowUpdatingServicesMenu(int set_index);
// A feature's name in a display language, or null when the language texts
// have none (the English name is used then). Index 0 to 11 in the order of
// the default feature table.
const char* FeatureNameInLanguage(int language, int feature_index);
// Opens the services menu (the core asked for it).
void EnterServicesMenu(int set_index);
// The core reports that the set dialled feature `feature` ("*9" and it).
void InvokePxqFeature(int set_index, int feature);
// The core changed the display of a monitored set: the stored display
// message from its length byte, and the navigation arrows.
void SendPxqDisplayBlock(int set_index, const std::uint8_t* message);
void SendPxqIndicatorBlock(int set_index, int up, int down, int right, int left);
// The set's feature-code application learns that the set went away.
void SendPxqSetReleased(int set_index);
// Hot desking ends for the home set `home_set_index`.
void CancelHotDesking(int home_set_index);
// The feature-code applications: the audit every 5 s, and the end of a
// set's session (with the application's request, or none).
void AuditPxqApplications();
void EndPxqSession(int set_index, const std::uint8_t* request);

// What the OAM pipe asks of administration, hot desking and the PXQ
// applications. Each answers 0 done or 50 not available; DNs are packed.
// `count` zero-ended DN strings in `size` bytes (count 0: every set).
int DeregisterSets(int count, const char* strings, std::size_t size);
int ChangeCodec(std::int32_t dn, std::int32_t code);
int ChangeJitterBuffer(std::int32_t dn, std::int32_t code);
// The 12-byte hot-desking request: its result code (0 to 255), or -1 when
// hot desking is not available.
int CheckHotDeskRequest(const std::uint8_t* request);
int ClearHotDeskPassword(std::int32_t dn);
// A PXQ application's message on OAM pipe instance `instance`.
int OnPxqRequest(int instance, const std::uint8_t* message, std::size_t length);
// The OAM pipe instance is gone.
void OnOamInstanceClosed(int instance);

}  // namespace kvt::vorx
