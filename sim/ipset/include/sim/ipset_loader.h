#pragma once
// A set's firmware loader, as the server's download meets it. Told to
// download (the network message 1E 1D 0E), the loader comes up and says so
// on transport channel 3 (0x80); the server's 0x00 answer makes it ask for
// blocks (0x81, block size high byte first, burst count); it keeps each block
// (0x02 and the data), asks for the next burst (0x82) after a full one, and
// takes a block shorter than its size as the end of the image. With a new
// image it can boot again and report the version the image carries.
//
// What it does wrong is scripted: it can withhold its acknowledgements
// while it loads (the server's send window fills), go silent after its 0x80,
// and reboot with the new version when the image is complete.

#include <cstdint>
#include <string>
#include <vector>

namespace kvt::sim {

using Bytes = std::vector<std::uint8_t>;

struct LoaderScript {
  bool withhold_acks = false;            // acknowledges nothing while it loads
  bool silent_after_start = false;       // sends 0x80 and then nothing more
  bool reboot_with_new_version = false;  // boots again with the image's version once complete
};

// Words "withhold-acks=0|1", "silent=0|1" and "reboot=0|1" (the control
// socket's and the command line's form) applied over *script; false with
// the word that is none of them in *bad.
bool ParseLoaderScript(const std::vector<std::string>& words, LoaderScript* script, std::string* bad);

// The seven characters after the first "FW Version Len07" of an image;
// empty when it carries none.
std::string ImageVersion(const Bytes& image);

class SetLoader {
 public:
  struct Step {
    std::vector<Bytes> send;  // payloads for channel 3, in order
    bool reboot = false;      // the image is complete and the set boots with it
    std::string version;      // the version it then reports
  };

  // The server's start message: the loader comes up.
  Step OnStart();
  // One payload the server sent on channel 3, with the set's block size
  // and burst count.
  Step OnTransfer(const Bytes& payload, std::uint16_t block_size, std::uint8_t burst);
  // Forgets the image (a boot).
  void Reset();

  const Bytes& image() const { return image_; }
  bool complete() const { return complete_; }
  bool started() const { return started_; }
  LoaderScript script;

 private:
  Bytes image_;
  int blocks_in_burst_ = 0;
  bool complete_ = false;
  bool started_ = false;
};

}  // namespace kvt::sim
