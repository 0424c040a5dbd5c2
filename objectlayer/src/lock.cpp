#include "objectlayer/lock.h"

namespace QOL {

WindowsCriticalSection::WindowsCriticalSection() : owned_(true), section_(&storage_) {}

WindowsCriticalSection::WindowsCriticalSection(kvt::sync::RecursiveLock* section)
    : owned_(section == nullptr), section_(section != nullptr ? section : &storage_) {}

NullCriticalSection& NullCriticalSection::Instance() {
  // Left alive at exit: the framework's global lock may point here while
  // other threads still run.
  static NullCriticalSection* const instance = new NullCriticalSection;
  return *instance;
}

}  // namespace QOL
