// The set's RTP streams as the server's audio-stream messages open them.

#include "sim/ipset_voice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

namespace kvt::sim {
namespace {

// Keeps the state of one set's voice streams and paces its outgoing RTP. OnMessage opens and
// closes the streams, OnVoiceDatagram records arrivals and the gaps between them, and Tick sends
// one packet of silence when it is due. There is no timer here: the caller passes in the time,
// sleeps until NextDue and calls Tick with its socket. The counters gather in report_, which Reset
// clears.
constexpr std::size_t kOpenLength = 26;  // 16 1A 30 ...
constexpr std::size_t kRtpHeader = 12;
constexpr std::size_t kGapsKept = 256;

struct FrameShape {
  std::size_t bytes;   // one frame's payload
  int milliseconds;    // one frame's duration
  std::uint32_t samples;
};

// What one codec frame is for the payload types the sets speak.
FrameShape ShapeOf(int payload_type) {
  switch (payload_type) {
    case 18: return {10, 10, 80};   // G.729
    case 4: return {24, 30, 240};   // G.723.1
    default: return {80, 10, 80};   // G.711
  }
}

// Takes the address as it lies in memory, first octet first, which is how report_ keeps it.
std::string Dotted(std::uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = network_order;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

std::string VoiceReport::Describe() const {
  char line[256];
  std::snprintf(line, sizeof line,
                "tx=%s pt=%d fpp=%d far=%s:%u sent=%llu rx=%s received=%llu received-pt=%d opens=%d/%d "
                "closes=%d/%d",
                transmitting ? "open" : "closed", payload_type, frames_per_packet, Dotted(far_address).c_str(),
                far_port, static_cast<unsigned long long>(rtp_sent), receiving ? "open" : "closed",
                static_cast<unsigned long long>(rtp_received), last_received_payload_type, transmit_opens,
                receive_opens, transmit_closes, receive_closes);
  return line;
}

std::int64_t VoiceReport::MedianReceiveGapUs() const {
  if (receive_gaps_us.empty()) return 0;
  // Sorting works on a copy, so the recorded gaps stay in order of arrival. For an even count the
  // upper of the two middle values is returned: of four gaps, the third smallest.
  std::vector<std::int64_t> sorted = receive_gaps_us;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  return *middle;
}

void SetVoice::OnMessage(const std::uint8_t* m, std::size_t length, Clock::time_point now) {
  if (length < 5 || m[0] != 0x16) return;
  const std::uint8_t command = m[2];
  if (command == 0x30 && length >= kOpenLength) {
    // Byte 3 marks the transmit stream, byte 4 the receive stream.
    if (m[3] == 0xFF) OpenTransmit(m, now);
    if (m[4] == 0xFF) {
      report_.receiving = true;
      ++report_.receive_opens;
    }
  } else if (command == 0x31) {
    // A close with both marks zero ends both streams. Streams that are not open are skipped, so a
    // repeated close is not counted twice.
    const bool both = m[3] == 0 && m[4] == 0;
    if ((m[3] == 0xFF || both) && report_.transmitting) {
      report_.transmitting = false;
      ++report_.transmit_closes;
      next_send_ = Clock::time_point::max();
    }
    if ((m[4] == 0xFF || both) && report_.receiving) {
      report_.receiving = false;
      ++report_.receive_closes;
    }
  }
}

void SetVoice::OpenTransmit(const std::uint8_t* m, Clock::time_point now) {
  report_.transmitting = true;
  ++report_.transmit_opens;
  // The top bit is cleared because an RTP payload type has seven bits; in the packet that bit is
  // the marker.
  report_.payload_type = m[6] & 0x7F;
  report_.frames_per_packet = m[7] == 0 ? 1 : m[7];
  report_.far_port = static_cast<std::uint16_t>(m[18] << 8 | m[19]);
  std::uint32_t far = 0;
  std::memcpy(&far, m + 22, 4);  // first octet first, as the address lies in memory
  report_.far_address = far;
  // Zero means not chosen yet, and setting the lowest bit keeps a random value from being zero.
  // Later opens keep the same source identifier.
  if (ssrc_ == 0) ssrc_ = std::random_device{}() | 1u;
  next_send_ = now;
}

void SetVoice::OnVoiceDatagram(const std::vector<std::uint8_t>& d, Clock::time_point now) {
  // The top two bits of the first byte hold the RTP version, which has to be 2.
  if (d.size() < kRtpHeader || (d[0] >> 6) != 2) return;
  // The first datagram has no predecessor to measure from. Once 256 gaps are held, the oldest
  // makes room for the newest.
  if (report_.rtp_received > 0) {
    std::vector<std::int64_t>& gaps = report_.receive_gaps_us;
    if (gaps.size() == kGapsKept) gaps.erase(gaps.begin());
    gaps.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - last_arrival_).count());
  }
  last_arrival_ = now;
  ++report_.rtp_received;
  report_.last_received_payload_type = d[1] & 0x7F;
}

SetVoice::Clock::time_point SetVoice::NextDue() const { return report_.transmitting ? next_send_ : Clock::time_point::max(); }

void SetVoice::Tick(int fd, Clock::time_point now) {
  if (!report_.transmitting || fd < 0 || now < next_send_) return;
  const FrameShape shape = ShapeOf(report_.payload_type);
  // With payload type 18 and two frames per packet, a packet covers 20 ms, has 12 + 20 bytes and
  // moves the timestamp on by 160.
  const auto interval = std::chrono::milliseconds(shape.milliseconds * report_.frames_per_packet);
  std::uint8_t header[kRtpHeader] = {0x80, static_cast<std::uint8_t>(report_.payload_type),
                                     static_cast<std::uint8_t>(sequence_ >> 8), static_cast<std::uint8_t>(sequence_)};
  for (int i = 0; i < 4; ++i) {
    header[4 + i] = static_cast<std::uint8_t>(timestamp_ >> (24 - 8 * i));
    header[8 + i] = static_cast<std::uint8_t>(ssrc_ >> (24 - 8 * i));
  }
  std::vector<std::uint8_t> packet(header, header + kRtpHeader);
  packet.resize(kRtpHeader + shape.bytes * static_cast<std::size_t>(report_.frames_per_packet),
                report_.payload_type == 0 ? 0xFF : 0xD5);  // silence
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = report_.far_address;
  to.sin_port = htons(report_.far_port);
  if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(packet.size()))
    ++report_.rtp_sent;
  // Sequence and timestamp advance even when the send failed, so the far end sees a lost packet
  // rather than a pause in the numbering.
  ++sequence_;
  timestamp_ += shape.samples * static_cast<std::uint32_t>(report_.frames_per_packet);
  next_send_ += interval;
  // A set that fell far behind (a stalled loop) keeps its pace rather than bursting.
  if (next_send_ + interval < now) next_send_ = now + interval;
}

// The source identifier, sequence and timestamp carry on into the next stream. Clearing the
// received count also means the next datagram records no gap across the reset.
void SetVoice::Reset() {
  report_ = VoiceReport{};
  next_send_ = Clock::time_point::max();
}

}  // namespace kvt::sim
