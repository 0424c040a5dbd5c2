// The services menu and hot desking are not built: no set is in them.

#include "termproxy/config/services.h"

namespace kvt::vorx {

void SwitchServicesModeOff(int) {}
void ShowUpdatingServicesMenu(int) {}
const char* FeatureNameInLanguage(int, int) { return nullptr; }
void SendPxqSetReleased(int) {}
void CancelHotDesking(int) {}
void AuditPxqApplications() {}
void EndPxqSession(int, const std::uint8_t*) {}

}  // namespace kvt::vorx
