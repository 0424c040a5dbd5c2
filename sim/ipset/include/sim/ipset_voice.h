#pragma once
// The voice side of an emulated set: the server's audio-stream messages
// open and close its streams; an open transmit stream sends RTP (the
// payload type and frames per packet it was given) from the set's voice
// port to the far address and port it was told, and whatever arrives on
// the voice port is counted.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kvt::sim {

struct VoiceReport {
  bool transmitting = false;
  bool receiving = false;
  int payload_type = -1;  // of the transmit stream; -1 before the first open
  int frames_per_packet = 0;
  std::uint32_t far_address = 0;  // network order
  std::uint16_t far_port = 0;
  std::uint64_t rtp_sent = 0;
  std::uint64_t rtp_received = 0;  // RTP version 2 datagrams at the voice port
  int last_received_payload_type = -1;
  int transmit_opens = 0, transmit_closes = 0;
  int receive_opens = 0, receive_closes = 0;
  // The spacing of the latest RTP arrivals, in microseconds, oldest first.
  std::vector<std::int64_t> receive_gaps_us;

  // The median of those gaps: what one packet time is, whatever a loaded
  // machine did to a few of them; 0 before two arrivals.
  std::int64_t MedianReceiveGapUs() const;

  // "tx=open pt=0 fpp=2 far=10.0.0.11:51002 sent=N rx=open received=M ..."
  std::string Describe() const;
};

class SetVoice {
 public:
  using Clock = std::chrono::steady_clock;

  // One PELIVOX message towards the set; anything but a stream message is
  // left alone.
  void OnMessage(const std::uint8_t* message, std::size_t length, Clock::time_point now);
  // A datagram that arrived at the voice port.
  void OnVoiceDatagram(const std::vector<std::uint8_t>& datagram, Clock::time_point now = Clock::now());
  // Sends the packets due by `now` from the voice socket `fd`.
  void Tick(int fd, Clock::time_point now);
  // When the next packet is due; max when nothing is sent.
  Clock::time_point NextDue() const;
  const VoiceReport& report() const { return report_; }
  // A boot ends every stream; the counts start again.
  void Reset();

 private:
  void OpenTransmit(const std::uint8_t* m, Clock::time_point now);

  VoiceReport report_;
  Clock::time_point next_send_ = Clock::time_point::max();
  Clock::time_point last_arrival_{};
  std::uint16_t sequence_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint32_t ssrc_ = 0;
};

}  // namespace kvt::sim
