/*
 * Keeps registry values in memory so that they can be read without going to the registry. The
 * integer, bool and string constructors first set the default and then call Attach, which adds the
 * setting to the registry's clients and reads the value at once. Refresh reads it anew and swaps
 * it in by an atomic store or under a mutex, because the watcher thread may do this while others
 * read.
 */
#include "objectlayer/registry.h"

namespace QOL {

RegistrySetting::RegistrySetting(std::string component_override, std::string key, std::string value_name)
    : component_(std::move(component_override)), key_(std::move(key)), value_name_(std::move(value_name)) {}

RegistrySetting::~RegistrySetting() { Detach(); }

// Must be called from the concrete constructor once its fields are set, because Refresh is the
// derived class's. The setting is added before the first read, so a change between the two steps
// is still announced to it.
void RegistrySetting::Attach() {
  Registry::Instance().AddClient(this);
  attached_ = true;
  Refresh();
}

void RegistrySetting::Detach() {
  // Makes a second call, or one before Attach, do nothing.
  if (!attached_) return;
  attached_ = false;
  // Waits for a refresh that is calling this setting.
  Registry::Instance().RemoveClient(this);
}

// A component given to the constructor is used as it stands. With an empty one the registry's
// current component is asked for at each read, so such a setting follows SetComponent.
std::uint32_t RegistrySetting::ReadDword(std::uint32_t default_value) const {
  if (!component_.empty()) return Registry::GetDword(component_, key_, value_name_, default_value);
  return Registry::Instance().GetComponentDword(key_, value_name_, default_value);
}

std::string RegistrySetting::ReadString(std::string_view default_value, std::uint16_t max_length) const {
  if (!component_.empty()) return Registry::GetString(component_, key_, value_name_, default_value, max_length);
  return Registry::Instance().GetComponentString(key_, value_name_, default_value, max_length);
}

IntegerRegistrySetting::IntegerRegistrySetting(std::string key, std::string value_name, std::uint32_t default_value)
    : IntegerRegistrySetting({}, std::move(key), std::move(value_name), default_value) {}

IntegerRegistrySetting::IntegerRegistrySetting(std::string component, std::string key, std::string value_name,
                                               std::uint32_t default_value)
    : RegistrySetting(std::move(component), std::move(key), std::move(value_name)),
      default_(default_value),
      current_(default_value) {
  Attach();
}

// Falls back on the constructor's default and not on the value last read.
void IntegerRegistrySetting::Refresh() { current_.store(ReadDword(default_), std::memory_order_release); }

BoolRegistrySetting::BoolRegistrySetting(std::string key, std::string value_name, bool default_value,
                                         std::uint32_t mask)
    : BoolRegistrySetting({}, std::move(key), std::move(value_name), default_value, mask) {}

// The default is turned into a word that passes through the same mask test as a stored value. With
// mask 4, true becomes 4 and false becomes 0. With mask 6 a stored 2 is enough for true, as one
// matching bit decides.
BoolRegistrySetting::BoolRegistrySetting(std::string component, std::string key, std::string value_name,
                                         bool default_value, std::uint32_t mask)
    : RegistrySetting(std::move(component), std::move(key), std::move(value_name)),
      mask_(mask),
      default_word_(default_value ? mask : 0),
      current_(default_value) {
  Attach();
}

void BoolRegistrySetting::Refresh() {
  current_.store((ReadDword(default_word_) & mask_) != 0, std::memory_order_release);
}

StringRegistrySetting::StringRegistrySetting(std::string key, std::string value_name, std::string default_value,
                                             std::uint16_t max_length)
    : StringRegistrySetting({}, std::move(key), std::move(value_name), std::move(default_value), max_length) {}

// current_ copies default_, so default_ has to be initialized before it.
StringRegistrySetting::StringRegistrySetting(std::string component, std::string key, std::string value_name,
                                             std::string default_value, std::uint16_t max_length)
    : RegistrySetting(std::move(component), std::move(key), std::move(value_name)),
      default_(std::move(default_value)),
      max_length_(max_length),
      current_(default_) {
  Attach();
}

void StringRegistrySetting::Refresh() {
  // Read before the mutex is taken, so that Value waits only for the swap and not for the
  // registry.
  std::string value = ReadString(default_, max_length_);
  std::lock_guard<std::mutex> guard(mutex_);
  current_ = std::move(value);
}

// Returns a copy, because a refresh may replace the string as soon as the mutex is released.
std::string StringRegistrySetting::Value() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return current_;
}

}  // namespace QOL
