#include "handles.h"

#include <atomic>

namespace kvt::qrvshared {

QrvHandle NextHandle() {
  static std::atomic<QrvHandle> next{0};
  QrvHandle handle = 0;
  while (handle == 0) handle = ++next;  // 0 is "no handle", also after a wrap
  return handle;
}

}  // namespace kvt::qrvshared
