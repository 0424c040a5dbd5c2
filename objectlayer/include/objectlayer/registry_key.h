#pragma once
// An open registry key with change notification.

#include <string_view>

#include "objectlayer/lock.h"
#include "objectlayer/thread.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace QOL {

// The roots a key path is taken from; the platform keeps only the machine's.
enum class RegistryRoot { LocalMachine };

class RegistryKey : private NonCopyable {
 public:
  RegistryKey() = default;

  // Opens an existing key: 0, 2 when it is missing, or the registry's error.
  kvt::err::Code Init(RegistryRoot root, std::string_view subkey);
  // Arms a one-shot notification of the next change of a value or of a key
  // name anywhere in the key's subtree; it signals `event`. The event must
  // outlive the key (closing the key cancels what is armed). 6 when the key
  // or the event is not open.
  kvt::err::Code RequestChangeNotification(Event& event);

 private:
  kvt::registry::Key key_;
};

}  // namespace QOL
