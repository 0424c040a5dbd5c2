#pragma once
// A BAXTI for unit tests of the framework: it answers nothing on its own,
// returns scripted results, keeps the messages it got, and lets the test
// deliver callbacks itself, on the test's own thread, through the tables
// that BAXTI_Initialize registered.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outside/baxti_library.h"

namespace kvt::baxti {

class FakeLibrary final : public Library {
 public:
  // Installs itself in place of the emulator for its lifetime.
  FakeLibrary();
  ~FakeLibrary() override;
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  std::int32_t Initialize(const std::string& application, const std::string& client,
                          const Tables& tables) override;
  std::int32_t Terminate() override;
  std::int32_t Handle(const Message& message) override;
  std::int32_t SelectCodec(const CapSet& set_a, const CapSet& set_b, CapEntry* entry_a,
                           CapEntry* entry_b) override;
  std::int32_t IsCodecSupported(const CapSet& set, std::int32_t codec, std::int32_t frames_per_packet,
                                std::int32_t reserved) override;

  // Every later call of `fn` returns `result`. Unscripted messages return 0
  // (21 before Initialize), and the codec functions choose for real; a
  // scripted SelectCodec writes no entry.
  void SetResult(Fn fn, std::int32_t result);
  void ClearResults();

  bool initialised() const;
  std::string application() const;
  std::vector<Message> messages() const;
  // Delivers on the caller's thread; nothing before Initialize.
  Callbacks& callbacks() { return callbacks_; }

 private:
  std::optional<std::int32_t> Scripted(Fn fn) const;  // under mu_
  std::optional<std::int32_t> ScriptedLocked(Fn fn) const;

  mutable std::mutex mu_;
  Library* previous_ = nullptr;
  bool initialised_ = false;
  std::string application_;
  std::array<std::optional<std::int32_t>, static_cast<std::size_t>(Fn::kCount)> results_{};
  std::vector<Message> messages_;
  Callbacks callbacks_;
};

}  // namespace kvt::baxti
