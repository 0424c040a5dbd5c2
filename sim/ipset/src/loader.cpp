// The set's firmware loader, and the set's side of it in the farm.

#include <algorithm>
#include <string_view>

#include "sim/ipset.h"
#include "sim/ipset_loader.h"

namespace kvt::sim {
namespace {

// Plays the receiving end of a firmware transfer: it announces itself, asks for blocks in bursts
// and gathers the image until a short block ends it. SetLoader touches no socket; it returns Steps
// with the messages to send and a possible reboot, and PlayLoaderLocked feeds it by channel and
// carries the Steps out. OnStart has to come first, since OnTransfer ignores its input until then.
// The public IpSet methods take the farm's mutex, while the Locked ones take none and rely on the
// caller holding it.
constexpr std::uint8_t kFirmwareChannel = 3;
constexpr std::uint8_t kLoaderUp = 0x80;
constexpr std::uint8_t kStartTransfer = 0x81;
constexpr std::uint8_t kNextBurst = 0x82;
constexpr std::uint8_t kLoaderUpAnswer = 0x00;
constexpr std::uint8_t kBlock = 0x02;
constexpr std::string_view kVersionMark = "FW Version Len07";
constexpr std::size_t kVersionLength = 7;

}  // namespace

// Words take effect one by one, so when a bad word stops the parse, the flags set by the words
// before it stay changed in script.
bool ParseLoaderScript(const std::vector<std::string>& words, LoaderScript* script, std::string* bad) {
  for (const std::string& word : words) {
    const auto eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    bool* flag = key == "withhold-acks" ? &script->withhold_acks
                 : key == "silent"      ? &script->silent_after_start
                 : key == "reboot"      ? &script->reboot_with_new_version
                                        : nullptr;
    // A word without '=' has an empty value and is refused here too, as is an empty word.
    if (flag == nullptr || (value != "0" && value != "1")) {
      *bad = word;
      return false;
    }
    *flag = value == "1";
  }
  return true;
}

// Looks only at the first mark and returns the seven bytes after it, or an empty string when the
// mark is missing or fewer bytes follow.
std::string ImageVersion(const Bytes& image) {
  const auto at = std::search(image.begin(), image.end(), kVersionMark.begin(), kVersionMark.end());
  if (at == image.end()) return {};
  const std::size_t start = static_cast<std::size_t>(at - image.begin()) + kVersionMark.size();
  if (image.size() < start + kVersionLength) return {};
  return std::string(image.begin() + static_cast<std::ptrdiff_t>(start),
                     image.begin() + static_cast<std::ptrdiff_t>(start + kVersionLength));
}

SetLoader::Step SetLoader::OnStart() {
  Reset();
  started_ = true;
  return {{{kLoaderUp}}, false, {}};
}

SetLoader::Step SetLoader::OnTransfer(const Bytes& payload, std::uint16_t block_size, std::uint8_t burst) {
  Step step;
  if (payload.empty() || !started_ || complete_) return step;
  if (payload[0] == kLoaderUpAnswer) {
    if (!script.silent_after_start) {
      // The block size goes out high byte first: 1024 becomes 0x04, 0x00.
      step.send.push_back({kStartTransfer, static_cast<std::uint8_t>(block_size >> 8),
                           static_cast<std::uint8_t>(block_size), burst});
    }
    return step;
  }
  if (payload[0] != kBlock) return step;
  image_.insert(image_.end(), payload.begin() + 1, payload.end());
  // The type byte does not count as data. With blocks of 4, an image of 9 bytes arrives as 4, 4,
  // 1; one of 8 bytes needs a further block holding the type byte alone to end it.
  if (payload.size() - 1 < block_size) {
    complete_ = true;
    if (script.reboot_with_new_version) {
      step.version = ImageVersion(image_);
      step.reboot = !step.version.empty();
    }
  } else if (++blocks_in_burst_ >= std::max<int>(burst, 1)) {
    blocks_in_burst_ = 0;
    if (!script.silent_after_start) step.send.push_back({kNextBurst});
  }
  return step;
}

// The script survives, so a scripted behaviour lasts over repeated starts.
void SetLoader::Reset() {
  image_.clear();
  blocks_in_burst_ = 0;
  complete_ = false;
  started_ = false;
}

// ---- The set's side ------------------------------------------------------------

Bytes IpSet::firmware() const {
  std::lock_guard lock(farm_.mutex_);
  return loader_.image();
}

bool IpSet::firmware_complete() const {
  std::lock_guard lock(farm_.mutex_);
  return loader_.complete();
}

void IpSet::SetLoaderScript(const LoaderScript& script) {
  std::lock_guard lock(farm_.mutex_);
  loader_.script = script;
}

LoaderScript IpSet::loader_script() const {
  std::lock_guard lock(farm_.mutex_);
  return loader_.script;
}

std::string IpSet::fw_version() const {
  std::lock_guard lock(farm_.mutex_);
  return options_.fw_version;
}

// Acknowledgements count for every frame before them, whatever the
// channel: a loader that withholds them withholds all while it loads.
bool IpSet::WithholdsAckLocked() const {
  return loader_.script.withhold_acks && loader_.started() && !loader_.complete();
}

bool IpSet::PlayLoaderLocked(std::uint8_t channel, const Bytes& payload) {
  if (!options_.play && !options_.loader) return false;
  SetLoader::Step step;
  if (channel == kFirmwareChannel) {
    step = loader_.OnTransfer(payload, options_.block_size, options_.burst);
  } else if (channel == 1) {
    bool start = false;
    // The second byte of a message is its whole length, counted from its first byte. A length
    // below 2 ends the walk, since a zero would keep it in place forever.
    for (std::size_t at = 0; at + 3 <= payload.size() && payload[at + 1] >= 2; at += payload[at + 1]) {
      if (payload[at] == 0x1E && payload[at + 2] == 0x0E) start = true;
    }
    if (!start) return false;
    step = loader_.OnStart();
  } else {
    return false;
  }
  for (const Bytes& send : step.send) QueueLocked(send, kFirmwareChannel);
  if (step.reboot) {
    // The version has to be in the options before the boot, so that the set comes up with the new
    // one.
    options_.fw_version = step.version;
    BootLocked();
  }
  // A datagram with the start message may carry other messages for the set.
  return channel == kFirmwareChannel || !options_.play;
}

}  // namespace kvt::sim
