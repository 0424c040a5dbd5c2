/*
 * Takes the place of the installed library while a FakeLibrary object lives, recording messages
 * and answering with scripted results. A result set for an Fn wins over the default, which mostly
 * depends on whether Initialize has succeeded. The destructor puts back what the constructor
 * displaced, so nested fakes must be destroyed in reverse order of creation.
 */
#include "outside/baxti_fake.h"

namespace kvt::baxti {

FakeLibrary::FakeLibrary() : previous_(Install(this)) {}

FakeLibrary::~FakeLibrary() { Install(previous_); }

std::int32_t FakeLibrary::Initialize(const std::string& application, const std::string& /*client*/,
                                     const Tables& tables) {
  std::lock_guard lock(mu_);
  // A scripted BAXTI_OK wins even when already initialised, and the new name and tables then
  // replace the old. Other results leave the state untouched.
  const std::int32_t result =
      Scripted(Fn::kInitialize).value_or(initialised_ ? BAXTI_E_ALREADY_INITIALISED : 0);
  if (result == BAXTI_OK) {
    initialised_ = true;
    application_ = application;
    callbacks_ = Callbacks(tables, nullptr);
  }
  return result;
}

std::int32_t FakeLibrary::Terminate() {
  std::lock_guard lock(mu_);
  const bool was = initialised_;
  // Cleared before the script is consulted, so a scripted error still leaves the fake
  // uninitialised.
  initialised_ = false;
  callbacks_ = Callbacks();
  return Scripted(Fn::kTerminate).value_or(was ? BAXTI_OK : BAXTI_E_NOT_INITIALISED);
}

std::int32_t FakeLibrary::Handle(const Message& message) {
  std::lock_guard lock(mu_);
  // Recorded before the result is chosen, so refused messages are kept too.
  messages_.push_back(message);
  return Scripted(message.fn).value_or(initialised_ ? BAXTI_OK : BAXTI_E_NOT_INITIALISED);
}

std::int32_t FakeLibrary::SelectCodec(const CapSet& set_a, const CapSet& set_b, CapEntry* entry_a,
                                      CapEntry* entry_b) {
  // A scripted result returns early and leaves entry_a and entry_b unwritten.
  if (auto result = ScriptedLocked(Fn::kSelectCodec)) return *result;
  return Library::SelectCodec(set_a, set_b, entry_a, entry_b);
}

std::int32_t FakeLibrary::IsCodecSupported(const CapSet& set, std::int32_t codec,
                                           std::int32_t frames_per_packet, std::int32_t reserved) {
  if (auto result = ScriptedLocked(Fn::kIsCodecSupported)) return *result;
  return Library::IsCodecSupported(set, codec, frames_per_packet, reserved);
}

void FakeLibrary::SetResult(Fn fn, std::int32_t result) {
  std::lock_guard lock(mu_);
  // Stays in force until overwritten or cleared; at() throws std::out_of_range for an Fn beyond
  // the table.
  results_.at(static_cast<std::size_t>(fn)) = result;
}

void FakeLibrary::ClearResults() {
  std::lock_guard lock(mu_);
  results_.fill(std::nullopt);
}

// The caller must hold mu_; ScriptedLocked is for callers that don't.
std::optional<std::int32_t> FakeLibrary::Scripted(Fn fn) const {
  const auto index = static_cast<std::size_t>(fn);
  return index < results_.size() ? results_[index] : std::nullopt;
}

std::optional<std::int32_t> FakeLibrary::ScriptedLocked(Fn fn) const {
  std::lock_guard lock(mu_);
  return Scripted(fn);
}

bool FakeLibrary::initialised() const {
  std::lock_guard lock(mu_);
  return initialised_;
}

std::string FakeLibrary::application() const {
  std::lock_guard lock(mu_);
  return application_;
}

std::vector<Message> FakeLibrary::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

}  // namespace kvt::baxti
