#pragma once
// PELIVOX IP sets as the server meets them, for tests and the run command.
// Each set speaks the reliable-UDP transport from the set's side: it starts
// with a reset frame, learns its numbering from the server's negative
// acknowledgement, acknowledges the server's frames (again for duplicates,
// once per gap with a negative acknowledgement) and resends its own window
// from the frame a negative acknowledgement names or after a time-out. On
// top it plays the set: a datagram prefix (0xFF until it knows its index,
// then 0 with the index), the resume connect, the hello with its hardware id
// when asked, the basic reports, the network reports, the port-mapping
// discovery from its RTP and RTCP ports, and the firmware transfer on
// channel 3. Every datagram it receives is recorded with its time.
//
// Misbehaviours are switched at run time: loss either way, no
// acknowledgements, duplicates, runts, a gap in its numbering, and a second
// identity on another port (Twin). Many sets run in one farm, one thread.

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "sim/ipset_loader.h"
#include "sim/ipset_screen.h"
#include "sim/ipset_voice.h"

namespace kvt::sim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct IpSetOptions {
  std::string name;
  std::string address = "127.0.0.1";  // the set's own IPv4 address
  std::uint16_t port = 0;             // its transport port; 0: any free one
  std::string server_address = "127.0.0.1";
  std::uint16_t server_port = 7000;
  std::array<std::uint8_t, 10> hwid = {0x00, 0x01, 0x02, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x02};
  std::uint8_t set_type = 2;           // as the type report carries it
  std::string fw_version = "0602B70";  // seven characters
  std::uint8_t static_eeprom = 1;
  std::uint8_t dynamic_eeprom = 1;
  std::string netmask = "255.255.255.0";
  std::string gateway = "0.0.0.0";
  std::uint8_t dhcp_mode = 0;
  std::string private_address;      // reported by port-mapping discovery; empty: its own address
  // Behind a NAT at `address`: its voice ports are the ports the server
  // numbers, at its private address (a local one; empty: one the farm gives
  // out, 127.x.y.n on a loopback network of the farm's own), and the server
  // and far ends outside its private network (the address ANDed with
  // `netmask`) reach them through mappings at `address`, whose ports the
  // server learns from the port-mapping discovery. Sets that share one
  // address then never share a voice port, as with real sets behind one NAT.
  bool nat = false;
  bool play = true;                 // answers the server's requests as a set does
  bool restart_on_reset = true;     // a reset message makes it connect again
  int index = -1;                   // a set index it knows already
  std::uint16_t block_size = 1024;  // firmware transfer
  std::uint8_t burst = 8;
  int retransmit_ms = 1000;
  int window = 32;
  bool loader = false;  // its firmware loader plays even without `play`
};

struct Misbehaviour {
  double loss_in = 0;       // share of arriving datagrams it ignores
  double loss_out = 0;      // share of its datagrams that never leave
  bool no_acks = false;     // sends no acknowledgement of any kind
  bool duplicates = false;  // sends every data frame twice
  bool runts = false;       // sends a 4-byte runt ahead of every frame
  bool quiet = false;       // queues no data frame of its own; acknowledgements still go out
};

struct ReceivedDatagram {
  Clock::time_point time;
  std::string socket;  // "transport", "rtp" or "rtcp"
  sockaddr_in from{};
  Bytes bytes;
  bool dropped = false;  // ignored as lost
};

struct DeliveredPayload {
  Clock::time_point time;
  std::uint8_t channel = 0;
  Bytes payload;
};

// One PELIVOX message with the monotonic time its datagram was delivered.
struct TimedMessage {
  Clock::time_point time;
  Bytes message;
};

class IpSetFarm;

// One set. Its calls may come from any thread; it lives until its farm
// removes it.
class IpSet {
 public:
  const std::string& name() const { return options_.name; }
  const IpSetOptions& options() const { return options_; }
  // The transport socket's own address (port in network order).
  sockaddr_in address() const;
  int index() const;
  // The server's negative acknowledgement of the reset has come.
  bool connected() const;

  // Starts again: a new reset frame carrying the resume connect (with
  // play), the index forgotten unless the options give one.
  void Boot();
  // A reliable datagram of the prefix and these PELIVOX messages.
  void SendMessages(const Bytes& messages);
  // A reliable datagram of exactly this payload.
  void SendPayload(const Bytes& payload, std::uint8_t channel = 1);
  // Exactly these bytes from the transport socket.
  void SendRaw(const Bytes& datagram);
  // The next data frame is numbered one higher than it should be.
  void SkipSequence();

  // The keypad: a key code 0-0x3F pressed, released, or both in turn.
  void PressKey(std::uint8_t key);
  void ReleaseKey(std::uint8_t key);
  void Key(std::uint8_t key);
  // What the set shows now, and a wait for it (under the farm's lock after
  // every datagram).
  SetScreen screen() const;
  // Its RTP streams and what they sent and received (sim/ipset_voice.h).
  VoiceReport voice() const;
  // Where its RTP socket is bound (behind a NAT: its private address);
  // zero before the port-mapping request opened it.
  sockaddr_in voice_address() const;

  void SetMisbehaviour(const Misbehaviour& m);
  Misbehaviour misbehaviour() const;

  std::vector<ReceivedDatagram> Received(std::size_t from = 0) const;
  std::vector<DeliveredPayload> Delivered(std::size_t from = 0) const;
  std::size_t delivered_count() const;
  // Drops what Received and Delivered hold (their indexes start again at 0),
  // so that a set on line for hours keeps its memory flat.
  void ForgetHistory();
  // The PELIVOX messages delivered on channel 1, split by their length bytes.
  std::vector<Bytes> Messages() const;
  std::vector<TimedMessage> TimedMessages() const;
  std::size_t unacknowledged() const;
  Bytes firmware() const;  // the blocks' data received so far
  bool firmware_complete() const;
  // The loader's misbehaviour (sim/ipset_loader.h), switched at run time.
  void SetLoaderScript(const LoaderScript& script);
  LoaderScript loader_script() const;
  // The firmware version it reports: a reboot with a new image changes it.
  std::string fw_version() const;

  IpSet(IpSetFarm& farm, IpSetOptions options);
  ~IpSet();
  IpSet(const IpSet&) = delete;
  IpSet& operator=(const IpSet&) = delete;

 private:
  friend class IpSetFarm;
  struct Frame {
    std::uint32_t sequence = 0;
    std::uint8_t channel = 1;
    Bytes payload;
    bool sent = false;
  };

  err::Code Open();
  void CloseSockets();
  // All below run with the farm's lock held.
  void BootLocked();
  void QueueLocked(const Bytes& payload, std::uint8_t channel);
  void SendFramesLocked();
  void TransmitLocked(Frame& frame);
  void SendDatagramLocked(int fd, const sockaddr_in& to, const Bytes& datagram, bool reliable_frame = false);
  void SendControlLocked(std::uint8_t type, std::uint32_t sequence, std::uint8_t channel);
  void OnDatagramLocked(int fd, const sockaddr_in& from, const Bytes& datagram);
  void OnDataLocked(std::uint32_t sequence, std::uint8_t channel, const Bytes& payload);
  void DeliverLocked(std::uint8_t channel, const Bytes& payload);
  void PlayMessageLocked(const std::uint8_t* message, std::size_t length, Bytes* answer, bool* reboot);
  // The loader takes the start message and channel 3 (loader.cpp); true
  // when nothing else is to play the datagram.
  bool PlayLoaderLocked(std::uint8_t channel, const Bytes& payload);
  bool WithholdsAckLocked() const;
  void PortMappingLocked(std::uint16_t port, std::uint16_t server_port, std::uint32_t server_address);
  // The socket of a voice port and, behind a NAT, its mapping; false when
  // the port cannot be had.
  bool OpenVoicePortLocked(std::uint16_t port, int* fd, int* mapped_fd);
  // Where its RTP goes out: behind a NAT, through the mapping unless the far
  // end is in its private network.
  int VoiceSendSocketLocked() const;
  void OnTimerLocked(Clock::time_point now);
  Bytes PrefixLocked() const;
  Clock::time_point NextDueLocked() const;

  IpSetFarm& farm_;
  IpSetOptions options_;
  Misbehaviour misbehaviour_;
  int fd_ = -1;
  int rtp_fd_ = -1;
  int rtcp_fd_ = -1;
  int rtp_mapped_fd_ = -1;  // behind a NAT: the mappings of the two
  int rtcp_mapped_fd_ = -1;
  sockaddr_in local_{};
  sockaddr_in server_{};
  int index_ = -1;
  // Transport, sending side.
  std::uint32_t next_sequence_ = 0xFFFFFFFF;  // until the server numbers us
  bool skip_next_ = false;
  std::deque<Frame> frames_;  // unacknowledged, oldest first
  Clock::time_point last_send_{};
  // Transport, receiving side.
  bool have_expected_ = false;
  std::uint32_t expected_ = 0;
  std::uint32_t last_nacked_ = 0xFFFFFFFF;
  SetLoader loader_;
  std::vector<ReceivedDatagram> received_;
  std::vector<DeliveredPayload> delivered_;
  SetScreen screen_;
  SetVoice voice_;
};

class IpSetFarm {
 public:
  explicit IpSetFarm(std::uint32_t seed = 1);
  ~IpSetFarm();
  IpSetFarm(const IpSetFarm&) = delete;
  IpSetFarm& operator=(const IpSetFarm&) = delete;

  // A set with its sockets open, not yet booted; null with *error when its
  // socket cannot be made or the name is taken.
  IpSet* Add(const IpSetOptions& options, err::Code* error = nullptr);
  // A second identity of `set`: its hardware id and index, another port.
  IpSet* Twin(IpSet& set, const std::string& name, std::uint16_t port = 0, err::Code* error = nullptr);
  IpSet* Find(const std::string& name);
  void Remove(const std::string& name);
  std::vector<IpSet*> Sets();

  // Waits until `ready` holds; it is tested under the farm's lock after
  // every datagram and call.
  bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

 private:
  friend class IpSet;
  // The next private address on the farm's loopback network, dotted.
  std::string NextPrivateAddressLocked();
  void Loop();
  void Wake();
  void Changed() { changed_.notify_all(); }
  double Chance();

  // Recursive, so that a WaitUntil condition may call the sets' getters.
  mutable std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::unique_ptr<IpSet>> sets_;
  std::uint64_t generation_ = 0;  // changes whenever a socket opens or a set goes
  std::uint32_t private_network_ = 0;  // 127.x.y.0 in host order
  std::uint32_t private_hosts_ = 0;    // given out on it so far
  std::mt19937 random_;
  int wake_fd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

// "10.1.2.3" as an address in network order; 0 when it is not one.
std::uint32_t ParseAddress(const std::string& text);
// Hex digits (blanks allowed) into bytes; false on anything else.
bool ParseHex(const std::string& text, Bytes* out);
std::string Hex(const Bytes& bytes);

}  // namespace kvt::sim
