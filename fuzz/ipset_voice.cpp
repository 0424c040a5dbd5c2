// An emulated set's voice side under any script of the server's audio
// messages (stream opens 16 1A 30 ..., closes 16 05 31 ...), arriving
// datagrams, the passing of time and reboots. Each step reads a kind byte:
//   0: a message, its length byte then its bytes;
//   1: a datagram at the voice port, likewise;
//   2: the clock moves on by the next byte in milliseconds, then the set
//      sends what is due;
//   3: a reboot.
// The packets go to a socket of another family, so that nothing leaves the
// machine whatever far end a message names.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "sim/ipset_voice.h"

namespace {

using kvt::sim::SetVoice;
using kvt::sim::VoiceReport;

int Socket() {
  static const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  return fd;
}

std::vector<std::uint8_t> Bytes(FuzzInput& in) {
  std::vector<std::uint8_t> out(in.U8());
  for (std::uint8_t& b : out) b = in.U8();
  return out;
}

void Check(const VoiceReport& r, std::uint64_t arrivals_since_boot) {
  if (r.transmit_closes > r.transmit_opens || r.receive_closes > r.receive_opens) __builtin_trap();
  if (r.transmitting && (r.frames_per_packet < 1 || r.payload_type < 0 || r.payload_type > 127)) __builtin_trap();
  const std::size_t gaps = arrivals_since_boot == 0 ? 0 : std::min<std::uint64_t>(arrivals_since_boot - 1, 256);
  if (r.receive_gaps_us.size() != gaps || r.rtp_received != arrivals_since_boot) __builtin_trap();
  const std::int64_t median = r.MedianReceiveGapUs();
  if (!r.receive_gaps_us.empty() &&
      std::find(r.receive_gaps_us.begin(), r.receive_gaps_us.end(), median) == r.receive_gaps_us.end())
    __builtin_trap();
  if (r.Describe().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  SetVoice voice;
  SetVoice::Clock::time_point now = SetVoice::Clock::time_point{} + std::chrono::hours(1);
  std::uint64_t arrivals = 0;
  for (int steps = 0; steps < 512 && !in.empty(); ++steps) {
    switch (in.U8() % 4) {
      case 0: {
        const std::vector<std::uint8_t> m = Bytes(in);
        voice.OnMessage(m.data(), m.size(), now);
        break;
      }
      case 1: {
        const std::vector<std::uint8_t> d = Bytes(in);
        const std::uint64_t before = voice.report().rtp_received;
        voice.OnVoiceDatagram(d, now);
        arrivals += voice.report().rtp_received - before;
        break;
      }
      case 2: {
        now += std::chrono::milliseconds(in.U8());
        const SetVoice::Clock::time_point due = voice.NextDue();
        voice.Tick(Socket(), now);
        // A packet that was due moves the next one on: the set never stalls
        // its loop sending the same packet time again.
        if (due <= now && voice.NextDue() <= due) __builtin_trap();
        break;
      }
      default:
        voice.Reset();
        arrivals = 0;
        break;
    }
    if (!voice.report().transmitting && voice.NextDue() != SetVoice::Clock::time_point::max()) __builtin_trap();
    Check(voice.report(), arrivals);
  }
  return 0;
}
