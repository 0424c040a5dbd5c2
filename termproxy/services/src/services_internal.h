#pragma once
// What the services' source files call of one another.

#include <cstddef>
#include <cstdint>
#include <string>

#include "termproxy/services/services.h"

namespace kvt::vorx::svc {

// Services menu.
void SetServicesMode(int set_index, int mode);
// The phone screen back without the two release keys to the core (a set
// in a call whose application went keeps its call).
void LeaveServicesScreen(int set_index, bool release_keys);
void EnterServicesMenu(int set_index);
bool IsMenuKey(const std::uint8_t* message, const SetDataBlock& row);
void HandleServicesKey(int set_index, const std::uint8_t* message);
void ShowUpdatingServicesMenu(int set_index);
const char* FeatureNameInLanguage(int language, int feature_index);
// The error tone of a menu key that cannot move.
void ErrorTone(int set_index);

// Feature-code applications.
void InvokePxqFeature(int set_index, int feature);
void OnPxqRequest(int instance, const std::uint8_t* message, std::size_t length);
void OnPxqClientClosed(int instance);
void AuditPxqApplications();
void EndPxqSession(int set_index, const std::uint8_t* request);
void EndPxqSessions(int slot);
void SendPxqKeyEvent(int set_index, int key);
void SendPxqDisplayBlock(int set_index, const std::uint8_t* message);
void SendPxqIndicatorBlock(int set_index, int up, int down, int right, int left);
void NotifyHotDeskApp(int set_index);
void ClearHotDeskPassword(std::uint32_t dn);

// Administration and hot desking.
void ChangeCodec(std::int32_t dn, std::int32_t codec);
void ChangeJitterBuffer(std::int32_t dn, std::int32_t value);
void AnnounceCodecChange(std::int32_t dn, std::int32_t requested, std::int32_t codec, bool by_administrator);
int DeregisterSets(int count, const char* strings, std::size_t size);
int CheckHotDeskRequest(const std::uint8_t* head, std::uint32_t dn_a, std::uint32_t dn_b);
void StartHotDesking(int home_index, int visited_index);
void CancelHotDesking(int home_index);

// The row of a set index in use, or null.
SetDataBlock* RowInUse(int set_index);
bool OnLineOrInCall(const SetDataBlock& row);
// A fixed-width text field as a string, without what follows its end.
std::string FieldText(const char* field, std::size_t width);

}  // namespace kvt::vorx::svc
