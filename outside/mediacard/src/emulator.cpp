// The media card's drivers in user space. KX64 and jitter channels only keep
// their configuration; RTP and UDP channels are real UDP sockets, so a peer
// on the network sees the packets a call would carry.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/mediacard.h"
#include "platform/bytes.h"

namespace kvt::mediacard {

namespace {

constexpr std::size_t kDeviceCount = 4;
constexpr std::array<const char*, kDeviceCount> kDeviceNames = {"MT_KX64", "MT_RTP", "MT_UDP", "MT_JITTER"};
constexpr std::size_t kRtpDevice = 1, kUdpDevice = 2;
constexpr std::size_t kRtpHeaderSize = 12;
constexpr err::Code kSharingViolation = 32;

// Bytes per 10-ms frame and the RTP payload type, by the task's codec.
struct Codec {
  std::uint32_t task_type;
  std::size_t frame_bytes;
  std::uint8_t payload_type;
  std::uint8_t silence;
};
constexpr std::array<Codec, 4> kCodecs = {{
    {0x2, 80, 0, 0xFF},   // mu-law
    {0x4, 80, 8, 0xD5},   // A-law
    {0x10, 10, 18, 0x00},
    {0x8, 24, 4, 0x00},
}};
const Codec& CodecOf(std::uint32_t task_type) {
  for (const Codec& c : kCodecs)
    if (c.task_type == task_type) return c;
  // An unknown task type is sent as mu-law.
  return kCodecs[0];
}

// A network channel's counters: four pairs of bytes then packets.
struct Counters {
  // Pair p sits at words 2p (bytes) and 2p + 1 (packets), so pair 3 is words 6 and 7. The
  // statistics request copies them out in this order. The counts wrap at 32 bits.
  std::array<std::uint32_t, 8> words{};
  void Add(std::size_t pair, std::size_t bytes) {
    words[pair * 2] += static_cast<std::uint32_t>(bytes);
    words[pair * 2 + 1] += 1;
  }
};

// One allocated channel. id, rtp and fd are set before the worker starts and stay as they are, so
// the worker reads them without the lock; the fields below mu are shared between the worker and
// the requests. Channels of the other two devices have neither socket nor worker.
struct Channel {
  std::uint16_t id = 0;
  bool rtp = false;
  int fd = -1;
  std::thread worker;
  std::atomic<bool> stop{false};

  std::mutex mu;  // what follows
  std::uint32_t task_type = 0;
  std::uint32_t remote_address = 0;  // network order
  std::uint16_t remote_port = 0;
  std::uint16_t frames = 1;
  bool sending = false, receiving = false;
  Counters counters;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;

  // The worker polls fd, so it must be joined before the socket is closed. The join takes about 10
  // ms at most, the longest that Run waits in one turn.
  ~Channel() {
    stop = true;
    if (worker.joinable()) worker.join();
    if (fd >= 0) ::close(fd);
  }

  // The worker's loop: send if a packet is due, then wait up to 10 ms for one to arrive. The lock
  // is dropped while waiting, so new flags or settings get in and take effect on the next turn.
  void Run() {
    using Steady = std::chrono::steady_clock;
    Steady::time_point next_send = Steady::now();
    std::vector<std::uint8_t> buffer(2048);
    while (!stop) {
      int wait_ms = 10;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (sending) {
          const auto now = Steady::now();
          if (now >= next_send) {
            SendLocked();
            // Stepping from the due time, not from now, keeps the average pace. With 2 frames, a
            // packet due at 100 ms and sent at 103 is followed by one at 120. If the thread wakes
            // only at 130, the next is due at 130 at once, and the missed ones are not sent in a
            // burst.
            next_send = std::max(next_send + std::chrono::milliseconds(frames * 10), now);
          }
          wait_ms = static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(next_send - Steady::now()).count());
          // A negative timeout would make poll wait without end, and one above 10 would delay the
          // stop and changes of the flags.
          wait_ms = std::clamp(wait_ms, 0, 10);
        } else {
          // Follows the clock while sending is off, so turning it on sends the first packet
          // straight away.
          next_send = Steady::now();
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0 || (p.revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 0) continue;
      std::lock_guard<std::mutex> lock(mu);
      // Only the sender's address is compared, not its port. Packets from elsewhere are read and
      // dropped uncounted.
      if (!receiving || from.sin_addr.s_addr != remote_address) continue;
      counters.Add(0, static_cast<std::size_t>(n));  // from the network
      counters.Add(3, static_cast<std::size_t>(n));  // passed on towards the DSP
    }
  }

  // The caller holds mu. Without a remote address and port nothing goes out, though Run's schedule
  // still moves on.
  void SendLocked() {
    if (remote_address == 0 || remote_port == 0) return;
    const Codec& codec = CodecOf(task_type);
    std::vector<std::uint8_t> packet;
    if (rtp) {
      packet.resize(kRtpHeaderSize);
      // RTP version 2 with no padding, extension or contributing sources; the marker bit in the
      // next byte stays clear.
      packet[0] = 0x80;
      packet[1] = codec.payload_type;
      bytes::WriteBe16(&packet[2], sequence++);
      bytes::WriteBe32(&packet[4], timestamp);
      // The stream's source identifier. Ids below 394 fit in the low bits, which are zero in the
      // constant, so channels differ: id 5 gives 0x4B565405.
      bytes::WriteBe32(&packet[8], 0x4B565400u | id);
      // The RTP clock runs at 8 kHz, 80 ticks per 10 ms whatever the codec's byte count: 2 frames
      // add 160.
      timestamp += static_cast<std::uint32_t>(frames) * 80;
    }
    packet.insert(packet.end(), codec.frame_bytes * frames, codec.silence);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = remote_address;
    to.sin_port = htons(remote_port);
    const std::size_t payload = packet.size() - (rtp ? kRtpHeaderSize : 0);
    // Must not block, as mu is held. A failed send is not counted, but its sequence number is used
    // up, so the receiver sees a gap. For 2 mu-law frames over RTP, pair 2 gains 160 bytes and
    // pair 1 gains 172.
    if (::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
      counters.Add(2, payload);  // from the DSP side
      counters.Add(1, packet.size());
    }
  }
};

struct Device {
  Handle handle = kInvalidHandle;
  std::uint32_t local_address = 0;
  std::uint16_t next_id = 0;
  std::map<std::uint16_t, std::unique_ptr<Channel>> channels;
};

class Emulator final : public IDeviceIo {
 public:
  Emulator(std::string_view journal, std::string_view faults) {
    // Appends, so lines of earlier runs stay. If the file cannot be opened, journal_ is null and
    // Journal writes nothing.
    if (!journal.empty()) journal_ = std::fopen(std::string(journal).c_str(), "a");
    ParseFaults(faults);
  }
  ~Emulator() override {
    for (Device& d : devices_) d.channels.clear();
    if (journal_ != nullptr) std::fclose(journal_);
  }

  err::Code Open(std::string_view path, Handle* handle) override {
    if (handle == nullptr) return err::kInvalidParameter;
    *handle = kInvalidHandle;
    constexpr std::string_view kPrefix = "\\\\.\\";
    std::lock_guard<std::mutex> lock(mu_);
    if (!path.starts_with(kPrefix)) return err::kFileNotFound;
    const std::string_view name = path.substr(kPrefix.size());
    for (std::size_t i = 0; i < kDeviceCount; ++i) {
      if (name != kDeviceNames[i]) continue;
      // Written before the checks below, so an open that fails by a fault or by sharing is
      // journalled too. An unknown name is not.
      Journal("open", i, {});
      if (const std::uint32_t* fault = Fault(i, "open")) return static_cast<err::Code>(*fault);
      if (devices_[i].handle != kInvalidHandle) return kSharingViolation;
      devices_[i].handle = static_cast<Handle>(100 + i);
      *handle = devices_[i].handle;
      return err::kSuccess;
    }
    return err::kFileNotFound;
  }

  err::Code Close(Handle handle) override {
    // Declared before the lock, so it is destroyed after the lock is released: joining the workers
    // does not hold up other requests.
    std::map<std::uint16_t, std::unique_ptr<Channel>> gone;
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t i = DeviceOf(handle);
    if (i == kDeviceCount) return err::kInvalidHandle;
    Journal("close", i, {});
    gone.swap(devices_[i].channels);
    // A fresh Device also forgets the local address and starts the ids at 0 again for the next
    // open.
    devices_[i] = Device{};
    return err::kSuccess;
  }

  err::Code Ioctl(Handle handle, std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                  std::size_t* returned) override {
    if (returned != nullptr) *returned = 0;
    std::unique_ptr<Channel> freed;  // its worker is joined after the lock is let go
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t i = DeviceOf(handle);
    if (i == kDeviceCount) return err::kInvalidHandle;
    Journal(bytes::HexNumber(code, 8).c_str(), i, in);
    Device& d = devices_[i];
    switch (code) {
      case kIoctlAllocate: {
        if (out.size() < 2) return err::kInsufficientBuffer;
        std::uint16_t id = 0;
        // The id is handed out as given and the request succeeds. From 394 up no channel is made,
        // so the caller meets an invalid id; below that, a channel already there is replaced.
        if (const std::uint32_t* fault = Fault(i, "alloc")) {
          id = static_cast<std::uint16_t>(*fault);
        } else {
          // With all 394 ids taken, the search below would never end.
          if (d.channels.size() >= kChannelIdLimit) return err::kNoSystemResources;
          while (d.channels.count(d.next_id) != 0) d.next_id = static_cast<std::uint16_t>((d.next_id + 1) % kChannelIdLimit);
          id = d.next_id;
          // Moves past the id just given, so a freed one is not reused at once: after 0 and 1 are
          // given and 0 is freed, the next is 2. After 393 comes 0.
          d.next_id = static_cast<std::uint16_t>((d.next_id + 1) % kChannelIdLimit);
        }
        if (id < kChannelIdLimit) {
          auto c = std::make_unique<Channel>();
          c->id = id;
          c->rtp = i == kRtpDevice;
          d.channels[id] = std::move(c);
        }
        bytes::WriteLe16(out.data(), id);
        if (returned != nullptr) *returned = 2;
        return err::kSuccess;
      }
      case kIoctlLocalAddress:
        if (const std::uint32_t* fault = Fault(i, "address")) return static_cast<err::Code>(*fault);
        if (in.size() < kLocalAddressSize) return err::kInvalidParameter;
        // Used when a channel's socket is bound; channels that already have one keep their old
        // address.
        d.local_address = bytes::ReadLe32(in.data());
        return err::kSuccess;
      case kIoctlConfigure: {
        if (const std::uint32_t* fault = Fault(i, "configure")) return static_cast<err::Code>(*fault);
        if (in.size() < kChannelConfigSize) return err::kInvalidParameter;
        Channel* c = Find(d, bytes::ReadLe16(in.data()));
        if (c == nullptr) return err::kInvalidParameter;
        if (i == kRtpDevice || i == kUdpDevice) return ConfigureNetwork(d, c, in);
        return err::kSuccess;
      }
      case kIoctlFlags: {
        if (const std::uint32_t* fault = Fault(i, "flags")) return static_cast<err::Code>(*fault);
        if (in.size() < 6) return err::kInvalidParameter;
        Channel* c = Find(d, bytes::ReadLe16(in.data()));
        if (c == nullptr) return err::kInvalidParameter;
        // Lock order is mu_, then the channel's mu. The worker takes only the latter, so the two
        // cannot deadlock.
        std::lock_guard<std::mutex> channel_lock(c->mu);
        c->sending = bytes::ReadLe16(in.data() + 2) != 0;
        c->receiving = bytes::ReadLe16(in.data() + 4) != 0;
        return err::kSuccess;
      }
      case kIoctlStats: {
        if (const std::uint32_t* fault = Fault(i, "stats")) return static_cast<err::Code>(*fault);
        if (in.size() < 4 || out.size() < kChannelStatsSize) return err::kInvalidParameter;
        // The id is the second word here, while the other requests carry it first.
        Channel* c = Find(d, bytes::ReadLe16(in.data() + 2));
        if (c == nullptr) return err::kInvalidParameter;
        std::lock_guard<std::mutex> channel_lock(c->mu);
        for (std::size_t w = 0; w < c->counters.words.size(); ++w) bytes::WriteLe32(out.data() + 4 * w, c->counters.words[w]);
        if (returned != nullptr) *returned = kChannelStatsSize;
        return err::kSuccess;
      }
      case kIoctlFree: {
        if (const std::uint32_t* fault = Fault(i, "free")) return static_cast<err::Code>(*fault);
        if (in.size() < 2) return err::kInvalidParameter;
        auto it = d.channels.find(bytes::ReadLe16(in.data()));
        if (it == d.channels.end()) return err::kInvalidParameter;
        // Moved out before the erase, which would otherwise destroy the channel and join its
        // worker under mu_.
        freed = std::move(it->second);
        d.channels.erase(it);
        return err::kSuccess;
      }
      default:
        return err::kInvalidFunction;
    }
  }

 private:
  // Binds the socket and starts the worker on the first call for a channel; later calls change
  // only task, remote and frames, and a new local port is ignored. If socket or bind fails, the
  // channel stays without a socket and can be configured again. Called with mu_ held.
  err::Code ConfigureNetwork(Device& d, Channel* c, std::span<const std::uint8_t> in) {
    const std::uint16_t local_port = bytes::ReadLe16(in.data() + 16);
    if (c->fd < 0) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return err::FromErrno(errno);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = d.local_address;
      at.sin_port = htons(local_port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        // Saved because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return e == EADDRINUSE ? err::kAddressInUse : err::FromErrno(e);
      }
      c->fd = fd;
      c->worker = std::thread([c] { c->Run(); });
    }
    std::lock_guard<std::mutex> lock(c->mu);
    c->task_type = bytes::ReadLe32(in.data() + 4);
    c->remote_address = bytes::ReadLe32(in.data() + 20);
    c->remote_port = bytes::ReadLe16(in.data() + 24);
    // 0 frames would make the sending interval 0 ms, so at least 1 is kept.
    c->frames = std::max<std::uint16_t>(1, bytes::ReadLe16(in.data() + 28));
    return err::kSuccess;
  }

  std::size_t DeviceOf(Handle handle) const {
    // Closed devices hold kInvalidHandle themselves, so without this test that value would match
    // the first closed device.
    for (std::size_t i = 0; i < kDeviceCount; ++i)
      if (handle != kInvalidHandle && devices_[i].handle == handle) return i;
    return kDeviceCount;
  }
  static Channel* Find(Device& d, std::uint16_t id) {
    auto it = d.channels.find(id);
    return it == d.channels.end() ? nullptr : it->second.get();
  }

  // Keeps the well-formed items and skips the rest: "MT_RTP:alloc=394,bad,MT_UDP:configure=x"
  // leaves only "MT_RTP:alloc" with 394. Device and operation names are not checked, and a
  // repeated key takes its last value.
  void ParseFaults(std::string_view text) {
    while (!text.empty()) {
      const std::size_t comma = text.find(',');
      const std::string_view item = text.substr(0, comma);
      text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
      const std::size_t eq = item.find('=');
      // npos is greater than eq, so this also skips an item with no colon at all.
      if (eq == std::string_view::npos || item.find(':') > eq) continue;
      std::uint32_t value = 0;
      const std::string_view number = item.substr(eq + 1);
      // Nine digits, at most 999999999, fit in 32 bits; ten might not.
      bool ok = !number.empty() && number.size() <= 9;
      for (char ch : number) ok = ok && ch >= '0' && ch <= '9', value = value * 10 + static_cast<std::uint32_t>(ch - '0');
      if (ok) faults_[std::string(item.substr(0, eq))] = value;
    }
  }
  // Null means no fault, which keeps it apart from a fault whose value is 0. The pointer stays
  // valid because faults_ changes only in the constructor.
  const std::uint32_t* Fault(std::size_t device, const char* op) const {
    auto it = faults_.find(std::string(kDeviceNames[device]) + ":" + op);
    return it == faults_.end() ? nullptr : &it->second;
  }

  void Journal(const char* what, std::size_t device, std::span<const std::uint8_t> in) {
    if (journal_ == nullptr) return;
    std::fprintf(journal_, "%s %s %s\n", what, kDeviceNames[device], bytes::Hex(in).c_str());
    // Lets a reader see each line while the emulator is still running.
    std::fflush(journal_);
  }

  // Guards devices_ and keeps journal lines whole and in request order.
  std::mutex mu_;
  std::array<Device, kDeviceCount> devices_;
  std::map<std::string, std::uint32_t> faults_;
  std::FILE* journal_ = nullptr;
};

}  // namespace

std::unique_ptr<IDeviceIo> MakeEmulator(std::string_view journal, std::string_view faults) {
  return std::make_unique<Emulator>(journal, faults);
}

}  // namespace kvt::mediacard
