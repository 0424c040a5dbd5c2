// The real switch-link library: a client of the core over the message pipe
// "switchlink". Frames to the core wait in one queue, in the order their
// requests were made, and whichever caller comes to wait for its reply first
// writes everything queued, so that a caller under its own lock queues
// without a system call. One reader thread takes every frame off the pipe:
// replies wake the caller that waits for them, events go to the queue of
// their callback. Each callback has a worker thread of its own, so a callback may
// send (its reply is read by the reader, not by itself) or block on the
// caller's locks without stopping the link or the other callbacks.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "outside/zebcsi.h"
#include "outside/zebcsi_link.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kvt::zebcsi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLogChannelsBit = 1u << 9;
// Events waiting for one callback; beyond it the link drops data rather than
// stall the reader (a callback that stopped for good must not stop the link).
constexpr std::size_t kMaxQueued = 16384;
constexpr int kByeTimeoutMs = 1000;
constexpr int kConnectRetryMs = 50;
constexpr std::size_t kSequenceOffset = 4;  // in a frame's header
// Frames the reader takes off the link in one call: a reply and an event for
// each of the 31 clients' sends and some.
constexpr unsigned kAtOnce = 64;
// The callers answered so far are woken after every this many frames of a
// batch, so that the first of them get on with their replies while the
// reader decodes the rest (a full batch takes the reader a few hundred us).
constexpr std::size_t kWakeEvery = 8;
// How long the reader looks for the core's next frames, and a callback
// thread for its next events, before it sleeps: under load they mostly come
// within it, and waking a thread whose processor has gone idle costs more
// than the look on a virtual machine.
constexpr std::chrono::microseconds kSpinBeforeSleep{200};

std::uint32_t CurrentTid() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// One callback's thread and its queue.
class Worker {
 public:
  void Start(const char* name) {
    stop_ = false;
    stopping_ = false;
    thread_ = std::thread([this, name] {
      thread::SetCurrentThreadName(name);
      tid_.store(CurrentTid());
      Run();
    });
  }
  // Queues the jobs, in order, and wakes the worker unless it is busy (it
  // finds them when it looks again); what the full queue cannot take is
  // dropped. Returns how many were dropped.
  std::size_t PushAll(std::vector<std::function<void()>>& jobs) {
    std::lock_guard lock(mutex_);
    std::size_t dropped = 0;
    for (std::function<void()>& job : jobs) {
      if (jobs_.size() >= kMaxQueued) {
        ++dropped;
      } else {
        jobs_.push_back(std::move(job));
      }
    }
    if (!jobs_.empty()) queued_.store(true, std::memory_order_release);
    if (idle_ && !jobs_.empty()) {
      idle_ = false;
      wake_.notify_one();
    }
    return dropped;
  }
  // Waits for the job that runs; queued ones are dropped.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      stopping_ = true;
      jobs_.clear();
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    tid_.store(0);
  }
  std::uint32_t tid() const { return tid_.load(); }

 private:
  // Runs everything queued at each wake-up, in order. Between batches it
  // looks for the next jobs a moment before it sleeps, as the reader does
  // for frames: under load they mostly come within the look.
  void Run() {
    std::deque<std::function<void()>> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty() && !stop_) {
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
        while (!queued_.load(std::memory_order_acquire) && !stopping_.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();  // to any thread that waits for this processor
        }
        lock.lock();
      }
      idle_ = true;
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      idle_ = false;
      if (stop_) return;
      queued_.store(false, std::memory_order_relaxed);
      batch.swap(jobs_);
      lock.unlock();
      while (!batch.empty()) {
        batch.front()();
        batch.pop_front();
        if (stopping_.load(std::memory_order_relaxed)) break;
      }
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool idle_ = false;
  std::atomic<bool> queued_{false};    // jobs_ has some: what the look watches
  std::atomic<bool> stopping_{false};  // Stop drops the rest of a batch too
  std::thread thread_;
  std::atomic<std::uint32_t> tid_{0};
};

enum Slot : std::size_t { kDriverSlot, kSignalingSlot, kMediaSlot, kDetectionSlot, kHardwareSlot, kSlotCount };
constexpr const char* kWorkerNames[kSlotCount] = {"csi-driver", "csi-signal", "csi-media", "csi-detect", "csi-hw"};

class CoreLink : public SwitchLink {
 public:
  explicit CoreLink(CoreLinkOptions options) : options_(std::move(options)) {}
  ~CoreLink() override { Shutdown(); }

  err::Code Initialise(const Callbacks& callbacks, const std::atomic<std::uint32_t>* log_options) override;
  err::Code Shutdown() override;
  err::Code SwitchConfiguration(std::uint8_t* reply, CodecFrameCounts* frame_counts) override;
  err::Code DspConfigurationQuery(std::uint16_t* value) override;
  err::Code DspConfigurationSave(std::uint16_t value) override;
  err::Code ThreadPriority(int priority) override;
  err::Code SilenceDuration(std::uint32_t task, std::uint16_t duration) override;
  err::Code ChannelOpen(std::uint16_t* handle, std::uint16_t* tn, std::uint16_t* channel_class,
                        std::uint16_t type) override;
  err::Code ChannelClose(std::uint16_t handle) override;
  err::Code Send(std::uint16_t handle, std::uint16_t what, const std::uint8_t* data, std::size_t length) override;
  SendTicket SendStart(std::uint16_t handle, std::uint16_t what, const std::uint8_t* data,
                       std::size_t length) override;
  err::Code SendFinish(const SendTicket& ticket) override;
  err::Code DtmfDial(std::uint16_t handle, std::string_view digits) override;
  err::Code Volume(std::uint16_t handle, std::int16_t volume) override;
  err::Code StreamFlags(std::uint16_t handle, std::uint16_t flags) override;
  err::Code TransportConnect(std::uint16_t handle, std::uint16_t connected, std::uint16_t transport) override;
  err::Code TaskBinding(std::uint32_t task_type, std::uint32_t task, const std::uint16_t* handles,
                        std::size_t handle_count, const std::array<std::uint32_t, 3>& task_info) override;

 private:
  // A request that waits for its reply. done, result and payload change
  // under pending_mutex_; the caller waits on its own lock and condition
  // (no spinning: a spinning waiter yields the processor over and over on a
  // busy machine), so that a reply wakes only the caller it answers and the
  // reader never waits for a woken caller to give pending_mutex_ back.
  //
  // Waking a sleeping thread is the dearest thing the reader does (on a
  // virtual machine all the more), so the callers that one read answered
  // wake one another: the reader wakes the heads of two halves of them, and
  // each woken caller does the same with what it was handed, before it goes
  // on with its reply.
  struct Pending;
  using PendingRef = std::shared_ptr<Pending>;
  using PendingGroup = std::vector<PendingRef>;
  struct Pending {
    bool done = false;
    err::Code result = 0;
    std::vector<std::uint8_t> payload;
    std::uint16_t type = 0;

    // Wakes the caller and leaves `relay` for it to wake; a caller that is
    // not waiting (not yet, or no longer) cannot pass them on, so the waker
    // does.
    void Wake(PendingGroup relay = {}) {
      {
        std::lock_guard lock(mutex);
        woken = true;
        if (waiting) {
          relay_.swap(relay);
          wake.notify_one();
        }
      }
      WakeGroup(std::move(relay));
    }
    void Wait(int timeout_ms) {
      PendingGroup relay;
      {
        std::unique_lock lock(mutex);
        waiting = true;
        wake.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return woken; });
        waiting = false;
        relay.swap(relay_);
      }
      WakeGroup(std::move(relay));
    }

   private:
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
    bool waiting = false;
    PendingGroup relay_;
  };
  // Wakes every caller of `group`, itself waking only the heads of its two
  // halves and handing each head the rest of its half.
  static void WakeGroup(PendingGroup group) {
    const std::size_t half = (group.size() + 1) / 2;
    for (auto [begin, end] : {std::pair{std::size_t{0}, half}, std::pair{half, group.size()}}) {
      if (begin == end) continue;
      PendingGroup rest(std::make_move_iterator(group.begin() + static_cast<std::ptrdiff_t>(begin + 1)),
                        std::make_move_iterator(group.begin() + static_cast<std::ptrdiff_t>(end)));
      group[begin]->Wake(std::move(rest));
    }
  }
  // With pending_mutex_ held: marks the request done; the caller wakes it
  // once the lock is released.
  static PendingRef Complete(PendingRef pending, err::Code result) {
    pending->done = true;
    pending->result = result;
    return pending;
  }

  // One request and its reply. 21 before Initialise, 233 once the link is
  // gone, 1460 when no reply came in time.
  err::Code Request(std::uint16_t type, std::span<const std::uint8_t> body, std::vector<std::uint8_t>* payload,
                    int timeout_ms);
  err::Code Request(std::uint16_t type, const bytes::Writer& body, std::vector<std::uint8_t>* payload = nullptr) {
    return Request(type, body.bytes(), payload, options_.reply_timeout_ms);
  }
  // The two halves of Request: Begin queues the frame (0 and the sequence,
  // or the error, with nothing left pending); Await writes what is queued and
  // waits for the reply.
  err::Code Begin(std::uint16_t type, std::span<const std::uint8_t> body, std::uint32_t* sequence);
  err::Code Await(std::uint32_t sequence, std::vector<std::uint8_t>* payload, int timeout_ms);
  // Writes every queued frame, unless another caller is writing: that one
  // takes what was queued meanwhile as well. A frame that cannot go out ends
  // its request with the error.
  void Flush();
  void Finish(std::uint32_t sequence, err::Code result);
  err::Code ConnectToCore(std::unique_ptr<pipe::Connection>* out);
  void ReaderLoop();
  // Wakes the callers that the frames just read answered, the heads of two
  // halves of them, who wake the others.
  void WakeReplied();
  void HandleFrame(std::span<const std::uint8_t> bytes);
  void HandleEvent(const link::Frame& frame);
  void HandleReply(const link::Frame& frame);
  // Queue holds the job until WakeQueued, which the reader calls once it
  // has handled all that it took off the link; replies likewise wait in
  // replied_.
  void Queue(Slot slot, std::function<void()> job);
  void WakeQueued();
  void FailPending(err::Code code);
  void StopThreads();
  bool OnLibraryThread() const;
  bool LogBit(std::uint32_t bit) const { return log_options_ != nullptr && (log_options_->load() & bit) != 0; }
  void Log(const std::string& line) const {
    if (options_.log) {
      options_.log(line);
    } else {
      std::fprintf(stderr, "ZebCsi: %s\n", line.c_str());
    }
  }

  CoreLinkOptions options_;
  std::mutex lifecycle_mutex_;  // Initialise and Shutdown
  bool initialised_ = false;
  Callbacks callbacks_;
  const std::atomic<std::uint32_t>* log_options_ = nullptr;

  std::shared_ptr<pipe::Connection> connection_;  // replaced under pending_mutex_ and out_mutex_
  std::thread reader_;
  std::atomic<std::uint32_t> reader_tid_{0};
  std::atomic<bool> up_{false};        // requests may go out
  std::atomic<bool> stopping_{false};  // Shutdown runs: a closed pipe is no loss
  std::atomic<bool> core_reported_loss_{false};

  sync::ShortLock pending_mutex_;
  std::map<std::uint32_t, PendingRef> pending_;
  std::uint32_t next_sequence_ = 1;
  err::Code link_error_ = err::kNotReady;  // what requests get while the link is down

  struct Outgoing {
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> frame;
  };
  sync::ShortLock out_mutex_;  // taken inside pending_mutex_, never around it
  std::vector<Outgoing> out_;
  bool flushing_ = false;

  std::array<Worker, kSlotCount> workers_;
  std::array<std::vector<std::function<void()>>, kSlotCount> queued_;  // the reader's own
  PendingGroup replied_;                   // the reader's own: callers answered, to wake
};

// ---- Link lifecycle ----------------------------------------------------------

err::Code CoreLink::ConnectToCore(std::unique_ptr<pipe::Connection>* out) {
  auto deadline = Clock::now() + std::chrono::milliseconds(options_.connect_wait_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    err::Code rc = pipe::Connect(options_.pipe_name, pipe::Mode::kMessage, static_cast<int>(std::max<long>(left, 0)),
                                 out);
    // No core yet (2): it may be starting beside us; wait for it a while.
    if (rc != err::kFileNotFound || left <= 0) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(kConnectRetryMs, left)));
  }
}

err::Code CoreLink::Initialise(const Callbacks& callbacks, const std::atomic<std::uint32_t>* log_options) {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (initialised_) return err::kAlreadyInitialized;
  std::unique_ptr<pipe::Connection> connection;
  err::Code rc = ConnectToCore(&connection);
  if (rc != 0) {
    Log("cannot reach the core on pipe " + options_.pipe_name + ": " + err::Describe(rc));
    return rc;
  }
  callbacks_ = callbacks;
  log_options_ = log_options;
  stopping_ = false;
  core_reported_loss_ = false;
  {
    std::lock_guard lock(pending_mutex_);
    std::lock_guard out(out_mutex_);
    connection_ = std::move(connection);
    link_error_ = err::kPipeNotConnected;
  }
  up_ = true;
  reader_ = std::thread([this] {
    thread::SetCurrentThreadName("csi-reader");
    reader_tid_.store(CurrentTid());
    ReaderLoop();
  });

  bytes::Writer hello;
  hello.U32(link::kVersion).Text("zebcsi");
  std::vector<std::uint8_t> payload;
  rc = Request(link::kHello, hello.bytes(), &payload, options_.reply_timeout_ms);
  if (rc == 0 && payload.size() < 4) rc = err::kInvalidData;
  if (rc != 0) {
    Log("the core refused the link: " + err::Describe(rc));
    StopThreads();
    return rc;
  }
  // Events that came with the hello wait in the queues until now.
  for (std::size_t i = 0; i < kSlotCount; ++i) workers_[i].Start(kWorkerNames[i]);
  initialised_ = true;
  return 0;
}

void CoreLink::StopThreads() {
  stopping_ = true;
  up_ = false;
  if (connection_) connection_->Cancel();
  if (reader_.joinable()) reader_.join();
  reader_tid_.store(0);
  FailPending(err::kNotReady);
  {
    std::lock_guard lock(out_mutex_);
    out_.clear();
  }
  for (Worker& w : workers_) w.Stop();
  std::shared_ptr<pipe::Connection> connection;
  {
    std::lock_guard lock(pending_mutex_);
    std::lock_guard out(out_mutex_);
    connection = std::move(connection_);
  }
  if (connection) connection->Close();
  callbacks_ = {};
}

bool CoreLink::OnLibraryThread() const {
  std::uint32_t me = CurrentTid();
  for (const Worker& w : workers_) {
    if (w.tid() == me) return true;
  }
  return reader_tid_.load() == me;
}

err::Code CoreLink::Shutdown() {
  if (OnLibraryThread()) return err::kBusy;
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (!initialised_) return err::kNotReady;
  if (up_) {
    Request(link::kBye, {}, nullptr, kByeTimeoutMs);  // the core may already be gone
  }
  StopThreads();
  initialised_ = false;
  log_options_ = nullptr;
  return 0;
}

// ---- Requests and replies ------------------------------------------------------

err::Code CoreLink::Request(std::uint16_t type, std::span<const std::uint8_t> body,
                            std::vector<std::uint8_t>* payload, int timeout_ms) {
  std::uint32_t sequence = 0;
  if (err::Code rc = Begin(type, body, &sequence); rc != 0) return rc;
  return Await(sequence, payload, timeout_ms);
}

err::Code CoreLink::Begin(std::uint16_t type, std::span<const std::uint8_t> body, std::uint32_t* sequence) {
  // Built before the lock; the sequence goes in once it is known.
  Outgoing o{0, link::Encode(type, 0, body)};
  auto pending = std::make_shared<Pending>();
  pending->type = type;
  std::lock_guard lock(pending_mutex_);
  if (!up_ || !connection_) return link_error_;
  *sequence = next_sequence_++;
  if (next_sequence_ == 0) next_sequence_ = 1;
  pending_.emplace(*sequence, std::move(pending));
  o.sequence = *sequence;
  bytes::WriteLe32(o.frame.data() + kSequenceOffset, *sequence);
  std::lock_guard out(out_mutex_);
  out_.push_back(std::move(o));
  return 0;
}

void CoreLink::Flush() {
  std::unique_lock lock(out_mutex_);
  if (flushing_) return;
  flushing_ = true;
  std::vector<Outgoing> batch;
  std::vector<std::span<const std::uint8_t>> frames;
  while (!out_.empty()) {
    batch.swap(out_);
    std::shared_ptr<pipe::Connection> connection = connection_;
    lock.unlock();
    frames.clear();
    for (const Outgoing& o : batch) frames.emplace_back(o.frame);
    // A frame that cannot go out ends its own request; the rest still go.
    for (std::size_t done = 0; done < frames.size();) {
      std::size_t written = 0;
      err::Code rc = connection ? connection->WriteMany(std::span(frames).subspan(done), options_.reply_timeout_ms,
                                                        &written)
                                : err::kOperationAborted;
      done += written;
      if (rc == 0) break;
      Finish(batch[done++].sequence, rc);
    }
    batch.clear();
    lock.lock();
  }
  flushing_ = false;
}

void CoreLink::Finish(std::uint32_t sequence, err::Code result) {
  PendingRef woken;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(sequence);
    if (it == pending_.end() || it->second->done) return;
    woken = Complete(it->second, result == err::kOperationAborted ? link_error_ : result);
  }
  woken->Wake();
}

err::Code CoreLink::Await(std::uint32_t sequence, std::vector<std::uint8_t>* payload, int timeout_ms) {
  Flush();
  PendingRef pending;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(sequence);
    if (it == pending_.end()) return err::kInvalidParameter;  // not a request of ours, or awaited already
    pending = it->second;
  }
  pending->Wait(timeout_ms);
  std::unique_lock lock(pending_mutex_);
  // A reply that came just as the wait ran out still counts.
  const bool done = pending->done;
  const std::uint16_t type = pending->type;
  const err::Code result = pending->result;
  if (done && result == 0 && payload != nullptr) *payload = std::move(pending->payload);
  pending_.erase(sequence);
  lock.unlock();
  if (!done) {
    Log(link::TypeName(type) + ": no reply from the core within " + std::to_string(timeout_ms) + " ms");
    return err::kTimeout;
  }
  return result;
}

void CoreLink::FailPending(err::Code code) {
  std::vector<PendingRef> woken;
  {
    std::lock_guard lock(pending_mutex_);
    link_error_ = code;
    for (auto& [sequence, pending] : pending_) {
      if (!pending->done) woken.push_back(Complete(pending, code));
    }
  }
  for (const PendingRef& pending : woken) pending->Wake();
}

void CoreLink::HandleReply(const link::Frame& frame) {
  bytes::Reader r(frame.body);
  std::uint32_t result = 0;
  if (!r.U32(&result)) result = err::kInvalidData;
  PendingRef woken;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(frame.sequence);
    if (it == pending_.end() || it->second->done) return;  // a caller that gave up
    woken = Complete(it->second, result);
    if (result == 0) {
      auto rest = r.Rest();
      woken->payload.assign(rest.begin(), rest.end());
    }
  }
  replied_.push_back(std::move(woken));
}

void CoreLink::ReaderLoop() {
  // Every frame waiting is taken in one call; each buffer holds the longest.
  pipe::MessageBatch batch(kAtOnce, link::kMaxFrame, kSpinBeforeSleep);
  const std::function<bool()> keep_waiting = [this] { return !stopping_.load(); };
  for (;;) {
    err::Code rc = batch.Read(*connection_, keep_waiting);
    if (rc == err::kTimeout) continue;  // woken: a stop, which the next call sees
    if (rc != 0) break;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch.truncated(i)) {
        Log("dropped an oversized frame from the core");
      } else {
        HandleFrame(batch.message(i));
      }
      // The callbacks first: an event for a caller's client then reaches the
      // program before that caller answers its client.
      if ((i + 1) % kWakeEvery == 0 || i + 1 == batch.size()) {
        WakeQueued();
        WakeReplied();
      }
    }
  }
  up_ = false;
  if (stopping_) return;
  // The core went away under us: to the program this is a lost link.
  Log("the link to the core closed");
  FailPending(err::kPipeNotConnected);
  if (!core_reported_loss_.exchange(true)) {
    Queue(kDriverSlot, [this] { callbacks_.driver_event ? callbacks_.driver_event(BuildNotice(kNoticeLinkLost, {})) : 0; });
    WakeQueued();
  }
}

void CoreLink::WakeReplied() {
  WakeGroup(std::move(replied_));
  replied_.clear();
}

void CoreLink::HandleFrame(std::span<const std::uint8_t> bytes) {
  link::Frame frame;
  if (!link::Decode(bytes, &frame)) {
    Log("dropped a malformed frame from the core (" + std::to_string(bytes.size()) + " bytes)");
    return;
  }
  if (link::IsReply(frame.type)) {
    HandleReply(frame);
  } else if (link::IsEvent(frame.type)) {
    HandleEvent(frame);
  } else {
    Log("dropped a frame of type " + link::TypeName(frame.type) + " from the core");
  }
}

void CoreLink::Queue(Slot slot, std::function<void()> job) { queued_[slot].push_back(std::move(job)); }

void CoreLink::WakeQueued() {
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    if (queued_[i].empty()) continue;
    for (std::size_t dropped = workers_[i].PushAll(queued_[i]); dropped > 0; --dropped)
      Log(std::string("callback queue full, event dropped: ") + kWorkerNames[i]);
    queued_[i].clear();
  }
}

void CoreLink::HandleEvent(const link::Frame& frame) {
  bytes::Reader r(frame.body);
  std::uint16_t handle = 0;
  auto drop = [&](const char* why) {
    Log("dropped " + link::TypeName(frame.type) + " event: " + why);
  };
  switch (frame.type) {
    case link::kEventStatus: {
      std::uint16_t status = 0;
      if (!r.U16(&handle) || !r.U16(&status)) return drop("too short");
      Queue(kDriverSlot, [this, n = BuildStatusNotice(handle, status)] {
        if (callbacks_.driver_event) callbacks_.driver_event(n);
      });
      return;
    }
    case link::kEventData: {
      if (!r.U16(&handle)) return drop("too short");
      auto data = r.Rest();
      if (data.size() > kMaxData) return drop("too long");
      Slot slot = handle == kWelqHandle ? kDriverSlot : kSignalingSlot;
      Queue(slot, [this, slot, n = BuildDataNotice(handle, data)] {
        auto& fn = slot == kDriverSlot ? callbacks_.driver_event : callbacks_.signaling_data;
        if (fn) fn(n);
      });
      return;
    }
    case link::kEventLinkLost:
      core_reported_loss_ = true;
      [[fallthrough]];
    case link::kEventExit: {
      std::uint16_t code = frame.type == link::kEventExit ? kNoticeExit : kNoticeLinkLost;
      Queue(kDriverSlot, [this, n = BuildNotice(code, {})] {
        if (callbacks_.driver_event) callbacks_.driver_event(n);
      });
      return;
    }
    case link::kEventDtmf:
    case link::kEventTone: {
      std::uint8_t character = 0;
      if (!r.U16(&handle) || !r.U8(&character)) return drop("too short");
      std::uint16_t code = frame.type == link::kEventDtmf ? kNoticeDtmf : kNoticeToneOrSilence;
      Queue(kDetectionSlot, [this, n = BuildDetectionNotice(code, handle, character)] {
        if (callbacks_.detection) callbacks_.detection(n);
      });
      return;
    }
    case link::kEventMediaData: {
      if (!r.U16(&handle)) return drop("too short");
      auto data = r.Rest();
      if (data.size() > kMaxData) return drop("too long");
      Queue(kMediaSlot, [this, handle, d = std::vector<std::uint8_t>(data.begin(), data.end())] {
        if (callbacks_.media_data) callbacks_.media_data(handle, d.data(), static_cast<std::uint16_t>(d.size()));
      });
      return;
    }
    case link::kEventHardware: {
      auto record = r.Rest();
      if (record.size() < 8) return drop("shorter than a record head");
      Queue(kHardwareSlot, [this, rec = std::vector<std::uint8_t>(record.begin(), record.end())] {
        if (callbacks_.hardware_event) callbacks_.hardware_event(rec);
      });
      return;
    }
    default:
      return drop("unknown type");
  }
}

// ---- Operations ------------------------------------------------------------------

err::Code CoreLink::SwitchConfiguration(std::uint8_t* reply, CodecFrameCounts* frame_counts) {
  std::vector<std::uint8_t> payload;
  err::Code rc = Request(link::kSwitchConfig, bytes::Writer{}, &payload);
  if (rc != 0) return rc;
  bytes::Reader r(payload);
  std::span<const std::uint8_t> data;
  CodecFrameCounts counts;
  if (!r.Bytes(kSwitchDataSize, &data) || !r.U16(&counts.g711) || !r.U16(&counts.g729) || !r.U16(&counts.g723)) {
    return err::kInvalidData;
  }
  if (reply) std::copy(data.begin(), data.end(), reply + kSwitchDataOffset);
  if (frame_counts) *frame_counts = counts;
  return 0;
}

err::Code CoreLink::DspConfigurationQuery(std::uint16_t* value) {
  if (value == nullptr) return err::kInvalidParameter;
  std::vector<std::uint8_t> payload;
  err::Code rc = Request(link::kDspConfigQuery, bytes::Writer{}, &payload);
  if (rc != 0) return rc;
  bytes::Reader r(payload);
  return r.U16(value) ? 0 : err::kInvalidData;
}

err::Code CoreLink::DspConfigurationSave(std::uint16_t value) {
  return Request(link::kDspConfigSave, bytes::Writer{}.U16(value));
}

err::Code CoreLink::ThreadPriority(int priority) {
  thread::Priority p;
  if (priority == kPriorityTimeCritical) {
    p = thread::Priority::kTimeCritical;
  } else if (priority == kPriorityNormal) {
    p = thread::Priority::kNormal;
  } else {
    return err::kInvalidParameter;
  }
  // Best effort: an account that may not raise priorities keeps running.
  if (auto tid = reader_tid_.load()) thread::SetThreadPriority(tid, p);
  for (const Worker& w : workers_) {
    if (auto tid = w.tid()) thread::SetThreadPriority(tid, p);
  }
  // The far end hears of it too (the emulator journals it); a core that
  // does not know the request changes nothing here.
  Request(link::kThreadPriority, bytes::Writer{}.U16(static_cast<std::uint16_t>(priority)));
  return 0;
}

err::Code CoreLink::SilenceDuration(std::uint32_t task, std::uint16_t duration) {
  return Request(link::kSilenceDuration, bytes::Writer{}.U32(task).U16(duration));
}

err::Code CoreLink::ChannelOpen(std::uint16_t* handle, std::uint16_t* tn, std::uint16_t* channel_class,
                                std::uint16_t type) {
  if (handle == nullptr || tn == nullptr || channel_class == nullptr) return err::kInvalidParameter;
  std::vector<std::uint8_t> payload;
  err::Code rc = Request(link::kChannelOpen, bytes::Writer{}.U16(*tn).U16(*channel_class).U16(type), &payload);
  if (rc != 0) return rc;
  bytes::Reader r(payload);
  std::uint16_t h = 0, t = 0, c = 0;
  if (!r.U16(&h) || !r.U16(&t) || !r.U16(&c)) return err::kInvalidData;
  *handle = h;
  *tn = t;
  *channel_class = c;
  if (LogBit(kLogChannelsBit)) {
    char line[96];
    std::snprintf(line, sizeof line, "Channel %X opened - TN %04X, class %u, type %u", h, t, c, type);
    Log(line);
  }
  return 0;
}

err::Code CoreLink::ChannelClose(std::uint16_t handle) {
  err::Code rc = Request(link::kChannelClose, bytes::Writer{}.U16(handle));
  if (rc == 0 && LogBit(kLogChannelsBit)) {
    char line[48];
    std::snprintf(line, sizeof line, "Channel %X closed", handle);
    Log(line);
  }
  return rc;
}

err::Code CoreLink::Send(std::uint16_t handle, std::uint16_t what, const std::uint8_t* data, std::size_t length) {
  return SendFinish(SendStart(handle, what, data, length));
}

SwitchLink::SendTicket CoreLink::SendStart(std::uint16_t handle, std::uint16_t what, const std::uint8_t* data,
                                           std::size_t length) {
  if (data == nullptr || length == 0 || length > kMaxData) return SendTicket{0, err::kInvalidParameter};
  bytes::Writer body;
  body.U16(handle).U16(what).Bytes(std::span(data, length));
  SendTicket ticket;
  ticket.result = Begin(link::kSend, body.bytes(), &ticket.sequence);
  if (ticket.result != 0) ticket.sequence = 0;
  return ticket;
}

err::Code CoreLink::SendFinish(const SendTicket& ticket) {
  if (ticket.sequence == 0) return ticket.result;
  return Await(ticket.sequence, nullptr, options_.reply_timeout_ms);
}

err::Code CoreLink::DtmfDial(std::uint16_t handle, std::string_view digits) {
  if (digits.size() > kMaxData) return err::kInvalidParameter;
  return Request(link::kDtmfDial, bytes::Writer{}.U16(handle).Text(digits));
}

err::Code CoreLink::Volume(std::uint16_t handle, std::int16_t volume) {
  return Request(link::kVolume, bytes::Writer{}.U16(handle).U16(static_cast<std::uint16_t>(volume)));
}

err::Code CoreLink::StreamFlags(std::uint16_t handle, std::uint16_t flags) {
  return Request(link::kStreamFlags, bytes::Writer{}.U16(handle).U16(flags));
}

err::Code CoreLink::TransportConnect(std::uint16_t handle, std::uint16_t connected, std::uint16_t transport) {
  return Request(link::kTransportConnect, bytes::Writer{}.U16(handle).U16(connected).U16(transport));
}

err::Code CoreLink::TaskBinding(std::uint32_t task_type, std::uint32_t task, const std::uint16_t* handles,
                                std::size_t handle_count, const std::array<std::uint32_t, 3>& task_info) {
  if (handles == nullptr || handle_count == 0 || handle_count > link::kMaxTaskHandles) return err::kInvalidParameter;
  bytes::Writer w;
  w.U32(task_type).U32(task).U16(static_cast<std::uint16_t>(handle_count));
  for (std::size_t i = 0; i < handle_count; ++i) w.U16(handles[i]);
  for (std::uint32_t word : task_info) w.U32(word);
  return Request(link::kTaskBinding, w);
}

}  // namespace

std::unique_ptr<SwitchLink> CreateCoreLink(CoreLinkOptions options) {
  return std::make_unique<CoreLink>(std::move(options));
}

}  // namespace kvt::zebcsi
