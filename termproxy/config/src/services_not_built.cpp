// The services menu and hot desking are not built: no set is in them.

#include "termproxy/config/services.h"

namespace kvt::vorx {

bool IsMenuKey(const std::uint8_t*, const SetDataBlock&) { return false; }
void HandleServicesKey(int, const std::uint8_t*) {}
void AnnounceCodecChange(std::int32_t, std::int32_t, std::int32_t, bool) {}
void SwitchServicesModeOff(int) {}
void ShowUpdatingServicesMenu(int) {}
const char* FeatureNameInLanguage(int, int) { return nullptr; }
void SendPxqSetReleased(int) {}
void EnterServicesMenu(int) {}
void InvokePxqFeature(int, int) {}
void SendPxqDisplayBlock(int, const std::uint8_t*) {}
void SendPxqIndicatorBlock(int, int, int, int, int) {}
void CancelHotDesking(int) {}
void AuditPxqApplications() {}
void EndPxqSession(int, const std::uint8_t*) {}

namespace {
constexpr int kNotAvailable = 50;
}  // namespace

int DeregisterSets(int, const char*, std::size_t) { return kNotAvailable; }
int ChangeCodec(std::int32_t, std::int32_t) { return kNotAvailable; }
int ChangeJitterBuffer(std::int32_t, std::int32_t) { return kNotAvailable; }
// -1 rather than 50, the same answer services.cpp gives when no check is registered.
int CheckHotDeskRequest(const std::uint8_t*) { return -1; }
int ClearHotDeskPassword(std::int32_t) { return kNotAvailable; }
int OnPxqRequest(int, const std::uint8_t*, std::size_t) { return kNotAvailable; }
void OnOamInstanceClosed(int) {}

}  // namespace kvt::vorx
