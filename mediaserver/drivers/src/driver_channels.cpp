/*
 * Opens media driver channels through mediacard device requests and ties them into sets, an RTP or
 * UDP channel joined to a KX64 channel and, for RTP, an optional jitter buffer. A driver is opened
 * by the first allocation of its kind and closed when its use count returns to zero. Opening a set
 * allocates, configures and then flags its channels; closing clears the flags and releases them.
 * Network channels are normally freed through a ring emptied by a clean-up thread, the rest on the
 * caller's thread. Locks nest in the order set row, kind mutex, g_cleanup_lock.
 */
#include "mediaserver/drivers/driver_channels.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "driver_sets.h"
#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/drivers/rtp_stats.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace kvt::zbm {

std::array<RtpSetRow, kDriverSetRows> g_rtp_sets;

// Cut to 32 bits, so the value wraps after 4294967296 ms, about 49.7 days. Compare two ticks by
// unsigned subtraction, which stays right across one wrap.
std::uint32_t TickNow() { return static_cast<std::uint32_t>(clock::Default().NowMs()); }

namespace {

// use_count also covers channels that wait in a ring, because the count drops only after the
// driver has freed them. It is changed under the kind's mutex.
struct DriverDescriptor {
  const char* name;
  mediacard::Handle handle = mediacard::kInvalidHandle;
  std::uint16_t use_count = 0;
  bool open() const { return handle != mediacard::kInvalidHandle; }
};

constexpr std::size_t kKinds = 5;  // slot 0: the empty descriptor of any other kind
// The index is the kind number, so the order of the names must match the kDriver constants, and a
// new driver needs kKinds raised with it.
std::array<DriverDescriptor, kKinds> g_drivers = {{{""}, {"MT_KX64"}, {"MT_RTP"}, {"MT_UDP"}, {"MT_JITTER"}}};
// Per kind: held across an allocation (open to count), across a deferred
// free with its unload, and by the writers of the kind's clean-up ring.
std::array<std::mutex, kKinds> g_kind_mutex;

DriverDescriptor* Descriptor(std::uint16_t kind) { return kind >= 1 && kind < kKinds ? &g_drivers[kind] : nullptr; }
bool IsNetworkKind(std::uint16_t kind) { return kind == kDriverRtp || kind == kDriverUdp; }

// ---- The clean-up thread -----------------------------------------------------------

constexpr std::size_t kRingSize = 64;
// The clean-up thread moves read; callers holding the kind's mutex move write. Equal indices mean
// empty, so one slot stays unused and the ring holds 63 ids.
struct CleanupRing {
  std::array<std::uint16_t, kRingSize> ids{};
  std::atomic<std::uint32_t> read{0}, write{0};
};
std::array<CleanupRing, 2> g_rings;  // RTP, UDP
CleanupRing& RingOf(std::uint16_t kind) { return g_rings[kind == kDriverRtp ? 0 : 1]; }

std::mutex g_cleanup_lock;  // the flags below
std::condition_variable g_cleanup_wake;
std::condition_variable g_cleanup_idle;
bool g_cleanup_signalled = false;  // the auto-reset wake event
bool g_cleanup_running = false;    // the run flag
bool g_cleanup_exited = true;      // the thread has left its loop
// Needed besides the indices: DrainRing advances read before it frees, so a ring can look empty
// while its last channel is still being freed.
bool g_cleanup_busy = false;       // emptying the rings

void CleanupThreadStop();
// Stops and joins a thread still running at exit.
struct CleanupThread {
  std::thread thread;
  // The object is defined after the locks, rings and drivers, so it is destroyed before them and
  // the thread can still use them while it finishes. Without the join, destroying a joinable
  // std::thread would end the process.
  ~CleanupThread() {
    CleanupThreadStop();
    if (thread.joinable()) thread.join();
  }
} g_cleanup;

// The flag outlasts the notification, so a signal sent during a drain makes the next wait return
// at once. Several signals may merge into one pass, which is enough because a pass empties both
// rings.
void CleanupSignal() {
  std::lock_guard<std::mutex> lock(g_cleanup_lock);
  g_cleanup_signalled = true;
  g_cleanup_wake.notify_all();
}

// Needs the kind's mutex. The zero test keeps the 16-bit count from wrapping to 65535.
int DrvUnloadLocked(DriverDescriptor& d) {
  if (d.use_count == 0) return err::kInvalidState;
  if (--d.use_count == 0) {
    mediacard::Default().Close(d.handle);
    d.handle = mediacard::kInvalidHandle;
    LogInfo("%s unloaded", d.name);
  }
  return err::kSuccess;
}

// The caller holds both network kind mutexes; otherwise an allocation could open a driver right
// after the test.
bool NetworkDriversClosed() { return !g_drivers[kDriverRtp].open() && !g_drivers[kDriverUdp].open(); }

void DrainRing(std::uint16_t kind) {
  CleanupRing& ring = RingOf(kind);
  while (ring.read.load() != ring.write.load()) {
    const std::uint32_t at = ring.read.load();
    const DrvChannelRef ref{kind, ring.ids[at]};
    // The slot is given back before the driver request, so 63 ids can wait while one more is being
    // freed.
    ring.read.store((at + 1) % kRingSize);
    // The free runs without the kind mutex, so a slow driver request does not block allocations.
    // The lock is taken just for the count and a possible close.
    if (DrvChannelFree(ref) == 0) {
      std::lock_guard<std::mutex> lock(g_kind_mutex[kind]);
      DrvUnloadLocked(g_drivers[kind]);
    }
  }
}

void DrvCleanupThread() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(g_cleanup_lock);
      g_cleanup_busy = false;
      g_cleanup_idle.notify_all();
      g_cleanup_wake.wait(lock, [] { return g_cleanup_signalled || !g_cleanup_running; });
      if (!g_cleanup_running) {
        // Decided under the lock, so a start either revives the loop before
        // this or finds it gone after.
        g_cleanup_exited = true;
        g_cleanup_idle.notify_all();
        return;
      }
      g_cleanup_signalled = false;
      g_cleanup_busy = true;
    }
    DrainRing(kDriverRtp);
    DrainRing(kDriverUdp);
    // Both network drivers closed: nothing is left to free. The kind mutexes
    // keep an allocation from opening one meanwhile.
    std::scoped_lock kinds(g_kind_mutex[kDriverRtp], g_kind_mutex[kDriverUdp]);
    if (NetworkDriversClosed()) {
      // Taken inside the kind mutexes, the same nesting as in DrvChannelQueueFree and
      // CleanupThreadStartLocked; the reverse order in one place could deadlock. The loop finds
      // the cleared flag at its top and leaves there.
      std::lock_guard<std::mutex> lock(g_cleanup_lock);
      g_cleanup_running = false;
    }
  }
}

// With the kind's mutex held (so no writer races the reset of the rings).
void CleanupThreadStartLocked() {
  std::unique_lock<std::mutex> lock(g_cleanup_lock);
  // The usual case when the second network driver opens while the first is in use: one thread
  // serves both.
  if (g_cleanup_running) return;
  if (!g_cleanup_exited) {
    // Told to stop but not yet out of its loop: it carries on.
    g_cleanup_running = true;
    return;
  }
  lock.unlock();
  if (g_cleanup.thread.joinable()) g_cleanup.thread.join();  // out of its loop, it takes no lock
  lock.lock();
  for (CleanupRing& r : g_rings) r.read = r.write = 0;
  // Drops a signal left over from a DrvCleanupDrain made while no thread was running.
  g_cleanup_signalled = false;
  g_cleanup_running = true;
  // Cleared before the thread exists and under the lock, so a drain that follows at once waits for
  // the new thread instead of trusting the old flag.
  g_cleanup_exited = false;
  g_cleanup_busy = false;
  g_cleanup.thread = std::thread(DrvCleanupThread);
}

// Asks without waiting. The thread finishes its current pass before it leaves, and a start that
// comes in between revives it.
void CleanupThreadStop() {
  std::lock_guard<std::mutex> lock(g_cleanup_lock);
  g_cleanup_running = false;
  g_cleanup_wake.notify_all();
}

// Drops the returned byte count. DrvChannelAllocate calls the device itself because it has to
// check that count.
int Ioctl(const DriverDescriptor& d, std::uint32_t code, std::span<const std::uint8_t> in,
          std::span<std::uint8_t> out = {}) {
  std::size_t returned = 0;
  return mediacard::Default().Ioctl(d.handle, code, in, out, &returned);
}

// Accepts an id below the limit whose driver is open, and hands back the descriptor. Kind 0 is
// refused here, so DrvChannelRelease has to test for it first.
int CheckRef(const DrvChannelRef* ref, DriverDescriptor** d) {
  if (ref == nullptr || ref->id >= mediacard::kChannelIdLimit) return err::kInvalidParameter;
  *d = Descriptor(ref->kind);
  if (*d == nullptr || !(*d)->open()) return err::kInvalidParameter;
  return err::kSuccess;
}

std::atomic<MediaRowTnSource> g_tn_source{nullptr};

}  // namespace

std::uint16_t DrvUseCount(std::uint16_t kind) {
  const DriverDescriptor* d = Descriptor(kind);
  if (d == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_kind_mutex[kind]);
  return d->use_count;
}

// For RTP and UDP this can stay true for a while after the last release, until the clean-up thread
// has freed the channel. Call DrvCleanupDrain first for a settled answer.
bool DrvIsOpen(std::uint16_t kind) {
  const DriverDescriptor* d = Descriptor(kind);
  if (d == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_kind_mutex[kind]);
  return d->open();
}

// The kind's mutex is held from the open test to the increment, so two callers cannot both open
// the driver and an unload cannot close it in between. On failure the reference keeps what the
// caller passed in.
int DrvChannelAllocate(DrvChannelRef* ref) {
  if (ref == nullptr) return err::kInvalidParameter;
  DriverDescriptor* d = Descriptor(ref->kind);
  if (d == nullptr) return err::kInvalidParameter;
  std::lock_guard<std::mutex> lock(g_kind_mutex[ref->kind]);
  if (!d->open()) {
    // Gives a Win32 device path such as \\.\MT_RTP.
    const std::string path = std::string("\\\\.\\") + d->name;
    if (int rc = mediacard::Default().Open(path, &d->handle); rc != 0) {
      d->handle = mediacard::kInvalidHandle;
      LogError("Unable to open %s - error %d", d->name, rc);
      return rc;
    }
    LogInfo("%s loaded (handle = %X)", d->name, static_cast<unsigned>(d->handle));
    d->use_count = 0;
    // A network driver is told the published address once per opening, before its first channel is
    // requested. A later change of g_published_address does not reach an open driver this way.
    if (IsNetworkKind(ref->kind)) {
      std::array<std::uint8_t, mediacard::kLocalAddressSize> address{};
      bytes::WriteLe32(address.data(), g_published_address.load());
      if (int rc = Ioctl(*d, mediacard::kIoctlLocalAddress, address); rc != 0) {
        LogError("Unable to set the RTP driver's IP address");
        mediacard::Default().Close(d->handle);
        d->handle = mediacard::kInvalidHandle;
        return rc;
      }
      // Comes after the address request, so a refused address leaves no thread to stop.
      CleanupThreadStartLocked();
    }
  }
  std::array<std::uint8_t, 2> out{};
  std::size_t returned = 0;
  int rc = mediacard::Default().Ioctl(d->handle, mediacard::kIoctlAllocate, {}, out, &returned);
  // The reply is a little-endian 16-bit id. A short reply must fail even when the request
  // succeeded, because the zeroed buffer would otherwise read as channel 0, which is a usable id.
  if (rc != 0 || returned < 2) {
    if (rc == 0) rc = err::kInvalidData;
    LogError("Unable to request a driver channel");
  } else if (const std::uint16_t id = bytes::ReadLe16(out.data()); id >= mediacard::kChannelIdLimit) {
    LogError("Invalid driver channel ID - allocation failed");
    rc = err::kNoMoreItems;
  } else {
    LogInfo("%s channel allocated (ID = %X)", d->name, id);
    ++d->use_count;
    ref->id = id;
    return err::kSuccess;
  }
  // A driver opened just for this failed request has no users and is closed again; one with other
  // channels stays open. Queued ids still hold a count, so zero for both network kinds means that
  // no ring entry waits for the thread.
  if (d->use_count == 0) {
    mediacard::Default().Close(d->handle);
    d->handle = mediacard::kInvalidHandle;
    // This kind's mutex is held; the other network kind is read without its
    // own, which at worst leaves the thread running until its next wake.
    if (IsNetworkKind(ref->kind) && g_drivers[kDriverRtp].use_count == 0 && g_drivers[kDriverUdp].use_count == 0)
      CleanupThreadStop();
  }
  return rc;
}

// Leaves the use count to DrainRing. kInvalidState means that no thread is running, kNoMoreItems
// that the ring is full; DrvChannelRelease meets both by freeing on its own thread.
int DrvChannelQueueFree(const DrvChannelRef& ref) {
  if (!IsNetworkKind(ref.kind) || ref.id >= mediacard::kChannelIdLimit) return err::kInvalidParameter;
  {
    // Let go again before the kind mutex is taken, since holding both in this order would reverse
    // the nesting used elsewhere.
    std::lock_guard<std::mutex> lock(g_cleanup_lock);
    if (!g_cleanup_running) return err::kInvalidState;
  }
  CleanupRing& ring = RingOf(ref.kind);
  std::lock_guard<std::mutex> lock(g_kind_mutex[ref.kind]);
  const std::uint32_t at = ring.write.load();
  const std::uint32_t next = (at + 1) % kRingSize;
  // With write at 63, next is 0; if read is 0 too, 63 ids are waiting and the ring is full.
  // Storing one more would make the indices equal, which reads as empty.
  if (next == ring.read.load()) return err::kNoMoreItems;
  // The id goes in before the index moves, or the thread could pick up a stale slot.
  ring.ids[at] = ref.id;
  ring.write.store(next);
  CleanupSignal();
  return err::kSuccess;
}

// Sends the request and leaves the use count alone. The caller drops it afterwards with
// DrvUnloadLocked under the kind's mutex.
int DrvChannelFree(const DrvChannelRef& ref) {
  DriverDescriptor* d = nullptr;
  if (int rc = CheckRef(&ref, &d); rc != 0) return rc;
  std::array<std::uint8_t, 2> in{};
  bytes::WriteLe16(in.data(), ref.id);
  if (int rc = Ioctl(*d, mediacard::kIoctlFree, in); rc != 0) {
    LogError("Unable to free %s channel %X - error %d", d->name, ref.id, rc);
    return rc;
  }
  LogInfo("%s channel %X freed", d->name, ref.id);
  return err::kSuccess;
}

// Tries the ring for a network channel and otherwise frees on the calling thread. A queued
// reference is not emptied here, so the set functions reset it themselves. If the direct free
// fails, reference and count stay as they were.
int DrvChannelRelease(DrvChannelRef* ref) {
  if (ref == nullptr) return err::kInvalidParameter;
  if (ref->kind == 0) return err::kSuccess;  // a part the set never had
  DriverDescriptor* d = nullptr;
  if (int rc = CheckRef(ref, &d); rc != 0) return rc;
  if (IsNetworkKind(ref->kind) && DrvChannelQueueFree(*ref) == 0) return err::kSuccess;
  if (int rc = DrvChannelFree(*ref); rc != 0) return rc;
  {
    std::lock_guard<std::mutex> lock(g_kind_mutex[ref->kind]);
    DrvUnloadLocked(*d);
  }
  *ref = DrvChannelRef{};
  return err::kSuccess;
}

// The reference selects just the driver. The channel is named by the id that ConfigHead writes
// into bytes 0 and 1, so both must come from the same reference.
int DrvChannelConfigure(const DrvChannelRef& ref, const std::uint8_t (&config)[mediacard::kChannelConfigSize]) {
  DriverDescriptor* d = nullptr;
  if (int rc = CheckRef(&ref, &d); rc != 0) return rc;
  return Ioctl(*d, mediacard::kIoctlConfigure, config);
}

int DrvChannelSetFlags(const DrvChannelRef& ref, std::uint16_t first, std::uint16_t second) {
  DriverDescriptor* d = nullptr;
  if (int rc = CheckRef(&ref, &d); rc != 0) return rc;
  std::array<std::uint8_t, 6> in{};
  bytes::WriteLe16(&in[0], ref.id);
  bytes::WriteLe16(&in[2], first);
  bytes::WriteLe16(&in[4], second);
  return Ioctl(*d, mediacard::kIoctlFlags, in);
}

// The size is a minimum, and the driver is offered the whole buffer. The id sits at offset 2 of
// this request, while free and flags requests begin with it.
int DrvChannelGetStats(const DrvChannelRef& ref, std::uint8_t* buffer, std::uint32_t size) {
  DriverDescriptor* d = nullptr;
  if (int rc = CheckRef(&ref, &d); rc != 0) return rc;
  if (buffer == nullptr || size < mediacard::kChannelStatsSize) return err::kInvalidParameter;
  std::array<std::uint8_t, 4> in{};
  bytes::WriteLe16(&in[0], 2);
  bytes::WriteLe16(&in[2], ref.id);
  return Ioctl(*d, mediacard::kIoctlStats, in, {buffer, size});
}

// A task type without an entry, T.38 among them, counts one frame and is no error.
int CodecFrameCount(std::uint32_t task_type, std::uint16_t* frames) {
  if (frames == nullptr) return err::kInvalidParameter;
  switch (task_type) {
    case 0x2: case 0x4: *frames = g_codec_frame_counts.g711; break;
    case 0x10: *frames = g_codec_frame_counts.g729; break;
    case 0x8: *frames = g_codec_frame_counts.g723; break;
    default: *frames = 1;
  }
  return err::kSuccess;
}

// Blocks until the thread has left its loop or rests with both rings empty. The signal forces one
// more pass, including the check that ends the thread. With no thread running, g_cleanup_exited is
// already true and the call returns at once.
void DrvCleanupDrain() {
  CleanupSignal();
  std::unique_lock<std::mutex> lock(g_cleanup_lock);
  g_cleanup_idle.wait(lock, [] {
    const bool queued = g_rings[0].read != g_rings[0].write || g_rings[1].read != g_rings[1].write;
    return g_cleanup_exited || (g_cleanup_running && !g_cleanup_busy && !g_cleanup_signalled && !queued);
  });
}

void SetMediaRowTnSource(MediaRowTnSource source) { g_tn_source.store(source); }

// ---- RTP and UDP sets -----------------------------------------------------------------

namespace {

using ChannelConfig = std::uint8_t[mediacard::kChannelConfigSize];

bool IsSetCodec(std::uint32_t task_type) {
  return task_type == 0x2 || task_type == 0x4 || task_type == 0x10 || task_type == 0x8;
}
constexpr std::uint32_t kTaskT38 = 0x800000;

// Loads the pointer once, so the one tested is the one called. Without a source the TN is 0.
std::uint16_t RowTn(std::size_t row) {
  const MediaRowTnSource source = g_tn_source.load();
  return source != nullptr ? source(row) : 0;
}

// c is a reference to an array, so sizeof covers the whole block and fields that are not filled in
// go out as zero. next is the channel this one hands on to: RTP to the jitter buffer if there is
// one, that to KX64, and KX64 back to RTP.
void ConfigHead(ChannelConfig& c, std::uint16_t own, std::uint16_t next, const MediaChannelConfig& config) {
  std::memset(c, 0, sizeof c);
  bytes::WriteLe16(&c[0], own);
  bytes::WriteLe16(&c[2], next);
  bytes::WriteLe32(&c[4], config.task_type);
  bytes::WriteLe32(&c[8], config.caps);
}

void Kx64Config(ChannelConfig& c, std::size_t row, const DrvChannelRef& kx64, const DrvChannelRef& network,
                const MediaChannelConfig& config) {
  ConfigHead(c, kx64.id, network.id, config);
  std::uint16_t frames = 1;
  CodecFrameCount(config.task_type, &frames);
  bytes::WriteLe16(&c[12], RowTn(row));
  bytes::WriteLe16(&c[14], frames);
}

// Reads set.jitter, so the jitter channel must be allocated or given up before this runs.
// remote_port is separate because RtpSetOpen may derive it.
void RtpConfig(ChannelConfig& c, const RtpSetRow& set, const MediaChannelConfig& config, std::uint16_t remote_port) {
  ConfigHead(c, set.rtp.id, set.jitter.kind != 0 ? set.jitter.id : set.kx64.id, config);
  bytes::WriteLe32(&c[12], g_published_address.load());
  bytes::WriteLe16(&c[16], config.RtpLocalPort());
  bytes::WriteLe16(&c[18], config.RtpLocalRtcpPort());
  bytes::WriteLe32(&c[20], config.RtpRemoteAddress());
  bytes::WriteLe16(&c[24], remote_port);
  bytes::WriteLe16(&c[26], config.RtpRemoteRtcpPort());
  bytes::WriteLe16(&c[28], config.RtpFramesPerPacket());
}

constexpr std::size_t kJitterParams = 6;
// Covers words 18 to 28 in steps of two. A zero in parameter 0 means that no jitter buffer is
// wanted.
std::uint16_t JitterParam(const MediaChannelConfig& config, std::size_t i) { return config.Word(18 + 2 * i); }

void LogConfiguration(const MediaChannelConfig& c) {
  LogInfo("Configuration: task type = %X, caps = %X, listen on %X:%X/%X, transmit to %X:%X/%X, %d fpp",
          static_cast<unsigned>(c.task_type), static_cast<unsigned>(c.caps),
          static_cast<unsigned>(g_published_address.load()), c.RtpLocalPort(), c.RtpLocalRtcpPort(),
          static_cast<unsigned>(c.RtpRemoteAddress()), c.RtpRemotePort(), c.RtpRemoteRtcpPort(), c.RtpFramesPerPacket());
}

// A channel of `kind` for a set; `what` names it in the failure line ("an
// RTP", "a UDP"). On failure the reference is left empty.
int AllocateForSet(DrvChannelRef* ref, std::uint16_t kind, const char* what) {
  *ref = DrvChannelRef{kind};
  const int rc = DrvChannelAllocate(ref);
  if (rc != 0) {
    LogError("Unable to get %s channel - error %08lX", what, static_cast<unsigned long>(rc));
    *ref = DrvChannelRef{};
  }
  return rc;
}

// Works on a half-built set, since a reference of kind 0 releases as success. Results are not
// looked at: the row is emptied in any case and can be opened again.
void ReleaseAll(RtpSetRow& set) {
  DrvChannelRelease(&set.rtp);
  DrvChannelRelease(&set.kx64);
  DrvChannelRelease(&set.jitter);
  set.rtp = set.kx64 = set.jitter = DrvChannelRef{};
  set.in_use = 0;
}

// The two ends get the directions crossed. For a decode-only stream enc is 0 and dec is 1, so RTP
// gets 0,1, KX64 gets 1,0 and the jitter buffer 1,1. After a failure the channels already set keep
// their new flags.
int SetFlagsLocked(RtpSetRow& set, std::uint16_t stream_flags) {
  const std::uint16_t enc = stream_flags & kStreamEncoding ? 1 : 0;
  const std::uint16_t dec = stream_flags & kStreamDecoding ? 1 : 0;
  if (int rc = DrvChannelSetFlags(set.rtp, enc, dec); rc != 0) {
    LogError("Unable to set transport flags for the RTP channel");
    return rc;
  }
  if (int rc = DrvChannelSetFlags(set.kx64, dec, enc); rc != 0) {
    LogError("Unable to set transport flags for the KX64 channel");
    return rc;
  }
  if (set.jitter.kind != 0) {
    if (int rc = DrvChannelSetFlags(set.jitter, dec, dec); rc != 0) {
      LogError("Unable to set transport flags for the jitter buffer channel");
      return rc;
    }
  }
  return err::kSuccess;
}

struct UdpSetRow {
  std::mutex lock;
  std::uint32_t in_use = 0;
  std::uint32_t open_tick = 0;
  DrvChannelRef kx64, udp;
};
std::array<UdpSetRow, kDriverSetRows> g_udp_sets;

int UdpSetFlagsLocked(UdpSetRow& set, std::uint16_t stream_flags) {
  const std::uint16_t enc = stream_flags & kStreamEncoding ? 1 : 0;
  const std::uint16_t dec = stream_flags & kStreamDecoding ? 1 : 0;
  if (int rc = DrvChannelSetFlags(set.udp, enc, dec); rc != 0) {
    LogError("Unable to set transport flags for the UDP channel");
    return rc;
  }
  if (int rc = DrvChannelSetFlags(set.kx64, dec, enc); rc != 0) {
    LogError("Unable to set transport flags for the KX64 channel");
    return rc;
  }
  return err::kSuccess;
}

}  // namespace

// The row lock is held throughout, so other callers see either no set or a complete one. Once the
// first channel is allocated, a failure releases everything, except that a missing jitter channel
// is tolerated.
int RtpSetOpen(std::size_t row, const MediaChannelConfig& config, std::uint16_t* flag, std::uint16_t* kx64_channel) {
  if (row >= kDriverSetRows || flag == nullptr || kx64_channel == nullptr) return err::kInvalidParameter;
  const bool encoding = config.stream_flags & kStreamEncoding;
  const bool decoding = config.stream_flags & kStreamDecoding;
  // Sending needs a remote address and port; receiving needs just the address, because a zero port
  // may still be derived below.
  if (config.RtpLocalPort() == 0 || config.Word(4) == 0 || config.RtpFramesPerPacket() == 0 ||
      !IsSetCodec(config.task_type) ||
      (encoding && (config.RtpRemoteAddress() == 0 || config.RtpRemotePort() == 0)) ||
      (decoding && config.RtpRemoteAddress() == 0))
    return err::kInvalidData;
  RtpSetRow& set = g_rtp_sets[row];
  std::lock_guard<std::mutex> lock(set.lock);
  if (set.in_use != 0) return err::kConnectionActive;

  if (int rc = AllocateForSet(&set.rtp, kDriverRtp, "an RTP"); rc != 0) return rc;
  if (int rc = AllocateForSet(&set.kx64, kDriverKx64, "an KX64"); rc != 0) {
    ReleaseAll(set);
    return rc;
  }
  set.jitter = DrvChannelRef{};
  if (JitterParam(config, 0) != 0) {
    set.jitter.kind = kDriverJitter;
    // Allocated directly, not through AllocateForSet, so that a failure is logged as a warning and
    // the set carries on without a jitter buffer.
    if (int rc = DrvChannelAllocate(&set.jitter); rc != 0) {
      LogWarning("Unable to get a jitter buffer channel - error %08lX", static_cast<unsigned long>(rc));
      set.jitter = DrvChannelRef{};
    }
  }
  LogConfiguration(config);

  std::uint16_t remote_port = config.RtpRemotePort();
  // Reached just by sets that do not encode, as encoding with port 0 was refused above. RTCP port
  // 5005 gives RTP port 5004, unless IncompatibleNat is non-zero, which leaves the port at 0.
  if (remote_port == 0 && config.RtpRemoteRtcpPort() != 0) {
    std::uint32_t incompatible_nat = 0;
    RegReadDword("IncompatibleNat", &incompatible_nat);
    remote_port = incompatible_nat == 0 ? static_cast<std::uint16_t>(config.RtpRemoteRtcpPort() - 1) : 0;
  }
  ChannelConfig c;
  RtpConfig(c, set, config, remote_port);
  if (int rc = DrvChannelConfigure(set.rtp, c); rc != 0) {
    LogError("Unable to configure the RTP channel - error %08lX port %d", static_cast<unsigned long>(rc),
             config.RtpLocalPort());
    ReleaseAll(set);
    return rc;
  }
  Kx64Config(c, row, set.kx64, set.rtp, config);
  if (int rc = DrvChannelConfigure(set.kx64, c); rc != 0) {
    LogError("Unable to configure the KX64 channel - error %08lX", static_cast<unsigned long>(rc));
    ReleaseAll(set);
    return rc;
  }
  if (set.jitter.kind != 0) {
    ConfigHead(c, set.jitter.id, set.kx64.id, config);
    for (std::size_t i = 0; i < kJitterParams; ++i) bytes::WriteLe16(&c[14 + 2 * i], JitterParam(config, i));
    // Unlike a failed allocation, this is fatal: the RTP channel has already been told to hand on
    // to the jitter channel.
    if (int rc = DrvChannelConfigure(set.jitter, c); rc != 0) {
      LogError("Unable to configure the jitter buffer channel - error %08lX", static_cast<unsigned long>(rc));
      ReleaseAll(set);
      return rc;
    }
    LogInfo("Jitter buffer enabled - parameters: %d %d %d %d %d %d", JitterParam(config, 0), JitterParam(config, 1),
            JitterParam(config, 2), JitterParam(config, 3), JitterParam(config, 4), JitterParam(config, 5));
  }
  set.open_tick = TickNow();
  set.monitor = kNoMonitor;
  set.in_use = 1;
  LogDetail(kLogDetails, "OM - RTP session started for TN %04X", RowTn(row));
  // Flags come last, when each channel knows its neighbour.
  if (int rc = SetFlagsLocked(set, config.stream_flags); rc != 0) {
    ReleaseAll(set);
    return rc;
  }
  *flag = 1;
  *kx64_channel = set.kx64.id;
  return err::kSuccess;
}

// Sends new settings to the RTP channel alone; KX64, jitter buffer, flags and start tick stay.
// Address and port are required for either direction and no port is derived. A failure leaves the
// set open.
int RtpSetReconfigure(std::size_t row, const MediaChannelConfig& config) {
  if (row >= kDriverSetRows) return err::kInvalidParameter;
  if (config.RtpLocalPort() == 0 || config.Word(4) == 0 || config.RtpRemoteAddress() == 0 ||
      config.RtpRemotePort() == 0 || config.RtpFramesPerPacket() == 0 || !IsSetCodec(config.task_type))
    return err::kInvalidData;
  RtpSetRow& set = g_rtp_sets[row];
  std::lock_guard<std::mutex> lock(set.lock);
  if (set.in_use == 0) return err::kConnectionInvalid;
  LogConfiguration(config);
  ChannelConfig c;
  RtpConfig(c, set, config, config.RtpRemotePort());
  if (int rc = DrvChannelConfigure(set.rtp, c); rc != 0) {
    LogError("Unable to configure the RTP channel - error %08lX port %d", static_cast<unsigned long>(rc),
             config.RtpLocalPort());
    return rc;
  }
  return err::kSuccess;
}

int RtpSetClose(std::size_t row) {
  if (row >= kDriverSetRows) return err::kInvalidParameter;
  // Runs before the row lock is taken, and also for a row that turns out to have no set.
  StatsDialogRowClosed(row);
  RtpSetRow& set = g_rtp_sets[row];
  std::lock_guard<std::mutex> lock(set.lock);
  if (set.in_use == 0) return err::kConnectionInvalid;
  // Stops both directions before the channels go. The result is ignored so that a flag error
  // cannot prevent the close.
  SetFlagsLocked(set, 0);
  // A failed release returns with in_use still set. The parts already released are empty by then,
  // so a repeated close passes over them and tries the rest.
  for (DrvChannelRef* ref : {&set.kx64, &set.rtp, &set.jitter}) {
    if (int rc = DrvChannelRelease(ref); rc != 0) return rc;
    *ref = DrvChannelRef{};
  }
  set.in_use = 0;
  set.monitor = kNoMonitor;
  return err::kSuccess;
}

int RtpSetFlags(std::size_t row, std::uint16_t stream_flags) {
  if (row >= kDriverSetRows) return err::kInvalidParameter;
  RtpSetRow& set = g_rtp_sets[row];
  std::lock_guard<std::mutex> lock(set.lock);
  if (set.in_use == 0) return err::kConnectionInvalid;
  return SetFlagsLocked(set, stream_flags);
}

std::uint32_t RtpSetExists(std::size_t row) {
  if (row >= kDriverSetRows) return 0;
  std::lock_guard<std::mutex> lock(g_rtp_sets[row].lock);
  return g_rtp_sets[row].in_use;
}

bool RtpSetHasJitter(std::size_t row) {
  if (row >= kDriverSetRows) return false;
  std::lock_guard<std::mutex> lock(g_rtp_sets[row].lock);
  return g_rtp_sets[row].in_use != 0 && g_rtp_sets[row].jitter.kind != 0;
}

int RtpSetStartTick(std::size_t row, std::uint32_t* tick) {
  if (row >= kDriverSetRows || tick == nullptr) return err::kInvalidParameter;
  std::lock_guard<std::mutex> lock(g_rtp_sets[row].lock);
  if (g_rtp_sets[row].in_use == 0) return err::kInvalidState;
  *tick = g_rtp_sets[row].open_tick;
  return err::kSuccess;
}

// Allocates KX64 before UDP, the reverse of RtpSetOpen. Remote address and port are needed
// whatever the direction, and T.38 is accepted besides the set codecs.
int UdpSetOpen(std::size_t row, const MediaChannelConfig& config, std::uint16_t* kx64_channel) {
  if (row >= kDriverSetRows || kx64_channel == nullptr) return err::kInvalidParameter;
  if (config.UdpLocalPort() == 0 || config.UdpRemoteAddress() == 0 || config.UdpRemotePort() == 0 ||
      config.Word(8) == 0 || !(IsSetCodec(config.task_type) || config.task_type == kTaskT38))
    return err::kInvalidData;
  UdpSetRow& set = g_udp_sets[row];
  std::lock_guard<std::mutex> lock(set.lock);
  if (set.in_use != 0) return err::kConnectionActive;
  if (int rc = AllocateForSet(&set.kx64, kDriverKx64, "an KX64"); rc != 0) return rc;
  if (int rc = AllocateForSet(&set.udp, kDriverUdp, "a UDP"); rc != 0) {
    DrvChannelRelease(&set.kx64);
    set.kx64 = set.udp = DrvChannelRef{};
    return rc;
  }
  // Set early but still under the row lock, so no other caller sees a half-open set; fail clears
  // it again.
  set.in_use = 1;
  auto fail = [&set](int rc) {
    DrvChannelRelease(&set.kx64);
    DrvChannelRelease(&set.udp);
    set.kx64 = set.udp = DrvChannelRef{};
    set.in_use = 0;
    return rc;
  };
  ChannelConfig c;
  ConfigHead(c, set.udp.id, set.kx64.id, config);
  bytes::WriteLe32(&c[12], g_published_address.load());
  bytes::WriteLe16(&c[16], config.UdpLocalPort());
  bytes::WriteLe32(&c[20], config.UdpRemoteAddress());
  bytes::WriteLe16(&c[24], config.UdpRemotePort());
  // The place where RtpConfig puts the frames per packet: a UDP set sends one.
  bytes::WriteLe16(&c[28], 1);
  if (int rc = DrvChannelConfigure(set.udp, c); rc != 0) {
    LogError("Unable to configure the UDP channel - error %08lX", static_cast<unsigned long>(rc));
    return fail(rc);
  }
  Kx64Config(c, row, set.kx64, set.udp, config);
  if (int rc = DrvChannelConfigure(set.kx64, c); rc != 0) {
    LogError("Unable to configure the KX64 channel - error %08lX", static_cast<unsigned long>(rc));
    return fail(rc);
  }
  if (int rc = UdpSetFlagsLocked(set, config.stream_flags); rc != 0) return fail(rc);
  set.open_tick = TickNow();
  LogDetail(kLogDetails, "OM - UDP session started for TN %04X", RowTn(row));
  *kx64_channel = set.kx64.id;
  return err::kSuccess;
}

int UdpSetClose(std::size_t row) {
  if (row >= kDriverSetRows) return err::kInvalidParameter;
  UdpSetRow& set = g_udp_sets[row];
  std::lock_guard<std::mutex> lock(set.lock);
  if (set.in_use == 0) return err::kConnectionInvalid;
  UdpSetFlagsLocked(set, 0);
  // As in RtpSetClose, an error keeps the row in use and a later close goes on with what is left.
  for (DrvChannelRef* ref : {&set.kx64, &set.udp}) {
    if (int rc = DrvChannelRelease(ref); rc != 0) return rc;
    *ref = DrvChannelRef{};
  }
  set.in_use = 0;
  return err::kSuccess;
}

int UdpSetFlags(std::size_t row, std::uint16_t stream_flags) {
  if (row >= kDriverSetRows) return err::kInvalidParameter;
  UdpSetRow& set = g_udp_sets[row];
  std::lock_guard<std::mutex> lock(set.lock);
  if (set.in_use == 0) return err::kConnectionInvalid;
  return UdpSetFlagsLocked(set, stream_flags);
}

}  // namespace kvt::zbm
