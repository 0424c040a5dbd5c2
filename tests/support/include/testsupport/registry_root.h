#pragma once
// A TempRoot whose registry is its own: the process's registry connection
// is closed when the root is made and when it goes, so no test reads the
// database of the test before. Link kvt_registry to use it.

#include "platform/registry.h"
#include "testsupport/temp_root.h"

namespace kvt::testsupport {

class RegistryRoot : public TempRoot {
 public:
  RegistryRoot() { registry::CloseDatabase(); }
  ~RegistryRoot() { registry::CloseDatabase(); }
};

}  // namespace kvt::testsupport
