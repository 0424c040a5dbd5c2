/*
 * Opens a key and sets an Event when it changes. The callback holds the event's raw pointer, so
 * the event must outlive the pending notification.
 */
#include "objectlayer/registry_key.h"

namespace QOL {
namespace err = kvt::err;

err::Code RegistryKey::Init(RegistryRoot /*root*/, std::string_view subkey) {
  key_.Close();
  return kvt::registry::OpenKey(subkey, &key_);
}

err::Code RegistryKey::RequestChangeNotification(Event& event) {
  kvt::sync::Event* raw = event.Raw();
  if (!key_.IsOpen() || raw == nullptr) return err::kInvalidHandle;
  return key_.NotifyChange(true, kvt::registry::kNotifyAll, [raw] { raw->Set(); });
}

}  // namespace QOL
