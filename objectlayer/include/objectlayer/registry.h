#pragma once
// Configuration values read through the shared platform library and kept
// current while the program runs: the process-wide registry object with its
// clients and watcher thread, and the integer, flag and text settings.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "objectlayer/lifetime.h"
#include "objectlayer/lock.h"
#include "objectlayer/thread.h"

namespace QOL {

class RegistryClient {
 public:
  virtual ~RegistryClient() = default;
  // Something under the watched key changed.
  virtual void RegistryChanged() = 0;
};

// Values live under SOFTWARE\Quorel Networks\<component>\<key>. A watcher
// thread, started with the registry, waits for any change under
// SOFTWARE\Quorel Networks and then makes every client read its value again.
// Reached only through Instance().
class Registry : private NonCopyable {
 public:
  static Registry& Instance() { return Singleton<Registry>::Instance(); }

  // A 32-bit value, or the default when there is none.
  static std::uint32_t GetDword(std::string_view component, std::string_view key, std::string_view value_name,
                                std::uint32_t default_value);
  std::uint32_t GetComponentDword(std::string_view key, std::string_view value_name,
                                  std::uint32_t default_value) const;
  // A text of fewer than max_length bytes, or the default (cut to fit) when
  // there is none or it does not fit.
  static std::string GetString(std::string_view component, std::string_view key, std::string_view value_name,
                               std::string_view default_value, std::uint16_t max_length);
  std::string GetComponentString(std::string_view key, std::string_view value_name, std::string_view default_value,
                                 std::uint16_t max_length) const;

  // Clients are borrowed and called in the order added. A client added or
  // removed while the clients refresh waits until they are done.
  void AddClient(RegistryClient* client);
  void RemoveClient(RegistryClient* client);

  // Calls every client's RegistryChanged under the lock (when set), each in
  // a guard. An exception out of one stops the loop, is written to the
  // registry's log as "Registry:: Caught ..." and gives false.
  bool RefreshClients();

  // Stores the component and reads every setting again. An empty name
  // throws the assertion "::strlen( component ) > 0" (file Registry, line
  // 275) and keeps the component.
  void SetComponent(std::string_view component);
  std::string Component() const;

  // The lock taken around refreshes and the watcher's reports; borrowed.
  void SetLock(CriticalSection* lock);
  bool HasLock() const;

  // The watcher thread's exit code (259 while it watches).
  WaitResult WatcherExitCode() const { return watcher_.GetExitCode(); }

 private:
  friend class Singleton<Registry>;
  struct Shared;

  Registry();
  ~Registry();

  void StartWatcherThread();
  void StopWatcherThread();
  static std::uint32_t Watch(void* shared);

  // What the watcher thread uses, kept alive by it as well, so that a
  // watcher that had to be let go never touches freed memory.
  std::shared_ptr<Shared> shared_;
  Thread watcher_;
};

// A value that the registry keeps current.
class RegistrySetting : public RegistryClient {
 public:
  RegistrySetting(const RegistrySetting&) = delete;
  RegistrySetting& operator=(const RegistrySetting&) = delete;
  ~RegistrySetting() override;

  void RegistryChanged() final { Refresh(); }
  virtual void Refresh() = 0;

 protected:
  // An empty override reads under the registry's component.
  RegistrySetting(std::string component_override, std::string key, std::string value_name);

  // The concrete settings call Attach at the end of their constructors and
  // Detach first in their destructors, so the watcher never refreshes a
  // setting that is not whole. Attach adds the setting to the registry's
  // clients (creating the registry on first use) and reads the value.
  void Attach();
  void Detach();

  std::uint32_t ReadDword(std::uint32_t default_value) const;
  std::string ReadString(std::string_view default_value, std::uint16_t max_length) const;

 private:
  std::string component_;
  std::string key_;
  std::string value_name_;
  bool attached_ = false;
};

class IntegerRegistrySetting final : public RegistrySetting {
 public:
  IntegerRegistrySetting(std::string key, std::string value_name, std::uint32_t default_value);
  IntegerRegistrySetting(std::string component, std::string key, std::string value_name,
                         std::uint32_t default_value);
  ~IntegerRegistrySetting() override { Detach(); }

  void Refresh() override;
  std::uint32_t Value() const { return current_.load(std::memory_order_acquire); }

 private:
  std::uint32_t default_;
  std::atomic<std::uint32_t> current_;
};

// True when the stored 32-bit value has any bit of the mask set.
class BoolRegistrySetting final : public RegistrySetting {
 public:
  BoolRegistrySetting(std::string key, std::string value_name, bool default_value, std::uint32_t mask);
  BoolRegistrySetting(std::string component, std::string key, std::string value_name, bool default_value,
                      std::uint32_t mask);
  ~BoolRegistrySetting() override { Detach(); }

  void Refresh() override;
  bool Value() const { return current_.load(std::memory_order_acquire); }

 private:
  std::uint32_t mask_;
  std::uint32_t default_word_;  // the mask when the default is true, else 0
  std::atomic<bool> current_;
};

class StringRegistrySetting final : public RegistrySetting {
 public:
  StringRegistrySetting(std::string key, std::string value_name, std::string default_value,
                        std::uint16_t max_length);
  StringRegistrySetting(std::string component, std::string key, std::string value_name, std::string default_value,
                        std::uint16_t max_length);
  ~StringRegistrySetting() override { Detach(); }

  void Refresh() override;
  std::string Value() const;

 private:
  std::string default_;
  std::uint16_t max_length_;
  mutable std::mutex mutex_;  // guards current_
  std::string current_;
};

}  // namespace QOL
