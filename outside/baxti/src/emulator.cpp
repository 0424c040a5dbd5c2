/*
 * Plays BAXTI and the far end for the framework: one thread takes tasks from a queue and makes the
 * framework's callbacks, while the framework's own calls come in through Handle. Handle updates
 * the records under `mu` and queues the scripted answers; the far end's actions queue a record
 * update together with a callback. Callbacks run with `mu` released, because the framework may
 * call Handle again from inside one. Calls between endpoints are built on top of this and move on
 * each time a path reports its opening or its capabilities. Initialize must come first, since
 * nothing can be queued before it, and Terminate settles what is still waiting.
 */
#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <optional>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "codec.h"
#include "outside/baxti_emulator.h"

namespace kvt::baxti {
namespace {

// A unit of work for BAXTI's thread; called with null when it is dropped
// unrun at Terminate, so that it can settle what waits for it.
using Task = std::function<void(Callbacks*)>;
using Delivery = std::function<void(Callbacks&)>;

using PathKey = std::pair<std::uint32_t, std::uint32_t>;

// Pending opens and closes are counts, not flags, because several can be queued before the
// framework answers the first. Each answer uses up one.
struct InboundRecord {
  bool open = false;
  int opens = 0;  // opens and closes sent that the framework has not answered yet
  int closes = 0;
};

// Made by OnRegister for an endpoint of type 0 and kept under the same id as its endpoint record.
struct GatewayRecord {
  GatewayView view;
  int opens = 0;
  int closes = 0;
};

struct PathRecord {
  PathView view;  // its inbound map is built from `inbound` when asked
  int opens = 0;
  int closes = 0;
  int codec_requests = 0;
  // Keeps the answer to an open from sending the far end's capabilities a second time. PrepareOpen
  // clears it when it brings new ones.
  bool far_caps_sent = false;
  // Set when either end resets the capabilities. The framework's next capabilities then trigger
  // one more send of the far end's, and the flag drops.
  bool resend_far_caps = false;
  // All zero means that no address was given; OnOpenOutbound then answers with the stream's own
  // address.
  StreamAddress far_address{};
  std::map<std::uint32_t, InboundRecord> inbound;
  // 0 while the path belongs to no call, which works because call ids start at 1.
  std::uint32_t call = 0;  // the call that this path is a side of
};

// AdvanceCall raises each flag once and does not lower it, so it can run again after every message
// without repeating a callback.
struct CallSideRecord {
  CallSide ids;
  bool far_caps_sent = false;
  bool connected = false;
  bool inbound_opened = false;
};

// With two endpoints both sides are in use. A gateway call has a count of 1 and takes its far end
// from gateway_caps, whose presence is what marks such a call.
struct CallRecord {
  std::array<CallSideRecord, 2> sides{};
  std::size_t count = 2;
  std::optional<CapSet> gateway_caps;  // a gateway call's far end
  StreamAddress gateway_address{};
  CallOptions options;
};

bool IsZero(const StreamAddress& a) { return a.ipAddress == 0 && a.controlPort == 0 && a.dataPort == 0; }

// Takes one from a count of unanswered questions; false when none is open.
bool Answered(int& pending) {
  // Callers turn false into BAXTI_E_WRONG_STATE, so an answer to a question that was not asked
  // changes no record.
  if (pending <= 0) return false;
  --pending;
  return true;
}

}  // namespace

// Where both mutexes are held, `life` is taken before `mu`. Neither is recursive, so a method that
// takes `mu` must not be called by code that already holds it.
struct Emulator::State {
  mutable std::mutex mu;  // everything below but `life` and `thread`
  std::condition_variable work;
  mutable std::condition_variable idle;
  std::deque<Task> queue;
  // True while a task runs outside the lock. Without it WaitIdle would see an empty queue and
  // return while the last callback was still running.
  bool busy = false;
  bool initialised = false;
  // Atomic because Callbacks holds its address and is used while `mu` is free.
  std::atomic<bool> stop{false};
  // Lets Initialize and Terminate notice, without a lock, that they were called from inside a
  // callback. It holds the empty id while no thread runs.
  std::atomic<std::thread::id> thread_id{};
  // The thread uses this without the lock. That works because Initialize replaces it after the old
  // thread is joined and before the new one starts.
  Callbacks callbacks;
  Answers answers;
  // One slot for each Fn value; an empty slot means that the call has no scripted result.
  std::array<std::optional<std::int32_t>, static_cast<std::size_t>(Fn::kCount)> results{};
  std::string application;
  std::map<std::uint32_t, EndpointView> endpoints;
  std::map<std::uint32_t, GatewayRecord> gateways;
  std::map<PathKey, PathRecord> paths;
  std::map<std::uint32_t, CallRecord> calls;
  // Not reset by Forget, so a call id kept from before a restart does not name a new call.
  std::uint32_t next_call = 1;

  std::mutex life;  // Initialize and Terminate; guards `thread`
  std::thread thread;

  void Run();

  // The caller must hold `mu`. A refused task is destroyed without being called, so whoever waits
  // for its outcome has to be settled by the caller.
  std::int32_t PostLocked(Task task) {
    if (!initialised) return BAXTI_E_NOT_INITIALISED;
    queue.push_back(std::move(task));
    work.notify_one();
    return BAXTI_OK;
  }

  // For deliveries that nobody waits for: the post's result is ignored, and a dropped delivery
  // does nothing. Needs `mu` held, as PostLocked does.
  void Queue(Delivery delivery) {
    PostLocked([delivery = std::move(delivery)](Callbacks* cb) {
      if (cb != nullptr) delivery(*cb);
    });
  }

  // Queues the far end's scripted answer to a question: `ack`, or `nack`
  // with the scripted reason; nothing while it is held.
  void Reply(const Answer& answer, Delivery ack, std::function<void(Callbacks&, std::int32_t)> nack) {
    // A held answer matches neither test, so the question stays open until a method such as
    // AckRegister or NackRegister answers it.
    if (answer.kind == Answer::Kind::kAck) Queue(std::move(ack));
    if (answer.kind == Answer::Kind::kNack) {
      Queue([nack = std::move(nack), reason = answer.reason](Callbacks& cb) { nack(cb, reason); });
    }
  }

  // An action of the far end: `update` runs under the lock on BAXTI's thread
  // right before the delivery, so the record is ready for the answer that
  // the framework may give from inside the callback.
  std::int32_t Act(std::function<void(State&)> update, Delivery delivery) {
    std::lock_guard lock(mu);
    // The returned code says only whether the action was queued, not how the framework took the
    // callback.
    return PostLocked([this, update = std::move(update), delivery = std::move(delivery)](Callbacks* cb) {
      if (cb == nullptr) return;
      if (update) {
        // This lock ends with the block, before the delivery. If it were still held, a framework
        // that called Handle from inside the callback would deadlock.
        std::lock_guard inner(mu);
        update(*this);
      }
      delivery(*cb);
    });
  }

  // Runs a creating callback on BAXTI's thread and hands its result to the caller through a
  // future. Waiting on that future from inside a callback would block the very thread that has to
  // fill it.
  std::future<CreateResult> ActCreate(std::function<CreateResult(Callbacks&)> run) {
    // Shared because std::function needs a copyable target and a promise can only be moved.
    auto promise = std::make_shared<std::promise<CreateResult>>();
    std::future<CreateResult> future = promise->get_future();
    std::lock_guard lock(mu);
    const std::int32_t queued = PostLocked([promise, run = std::move(run)](Callbacks* cb) {
      CreateResult result;
      if (cb != nullptr) {
        // Without the catch an exception would skip set_value below, and the waiter would get a
        // broken promise instead of a result.
        try {
          result = run(*cb);
        } catch (...) {
          result = {BAXTI_E_NO_RESOURCES, 0};
        }
      }
      // Also reached when Terminate drops the task: the waiter then gets a default CreateResult.
      promise->set_value(result);
    });
    // The task was refused and will not run, so the promise is settled here; a queued task settles
    // it itself.
    if (queued != BAXTI_OK) promise->set_value({queued, 0});
    return future;
  }

  // Needs `mu` held. The pointer stays good while other paths are added or removed, but not after
  // this path is erased or the lock is released.
  PathRecord* FindPath(std::uint32_t endpoint, std::uint32_t path) {
    auto it = paths.find({endpoint, path});
    return it == paths.end() ? nullptr : &it->second;
  }

  // The far end's part of a path that it opens.
  void PrepareOpen(std::uint32_t endpoint, std::uint32_t path, const FarEnd& far_end) {
    // Creates the record if it is missing, so an open for a path that the framework did not create
    // is still counted and its answer accepted.
    PathRecord& record = paths[{endpoint, path}];
    ++record.opens;
    // Without new capabilities, those of an earlier open stay, along with the note of whether they
    // were sent. The address is replaced in either case.
    if (far_end.caps) {
      record.view.far_end_caps = far_end.caps;
      record.far_caps_sent = false;
    }
    record.far_address = far_end.address;
  }

  CreateResult CreatePathWith(Callbacks& cb, std::uint32_t endpoint) {
    CreateResult created;
    // Must be called without `mu`, since the framework may call back into Handle before it
    // returns. The lock is taken afterwards, just for the record.
    created.result = cb.EndpointCreatePath(endpoint, &created.id);
    // Success with an id of 0 counts as no path, so nothing is recorded for it.
    if (created.result == BAXTI_OK && created.id != 0) {
      std::lock_guard lock(mu);
      paths.try_emplace({endpoint, created.id});
    }
    return created;
  }

  CreateResult CreateInboundWith(Callbacks& cb, std::uint32_t endpoint, std::uint32_t path) {
    CreateResult created;
    created.result = cb.PathCreateInboundStream(endpoint, path, &created.id);
    if (created.result == BAXTI_OK && created.id != 0) {
      std::lock_guard lock(mu);
      // The path is looked up afresh, because the framework may have unregistered its endpoint
      // during the callback; the stream is then not recorded.
      if (PathRecord* record = FindPath(endpoint, path)) record->inbound.try_emplace(created.id);
    }
    return created;
  }

  std::optional<std::int32_t> Scripted(Fn fn) const { return results.at(static_cast<std::size_t>(fn)); }

  // Drops what was learned from the framework. Scripted answers and results stay, so a test can
  // set them before Initialize.
  void Forget() {
    endpoints.clear();
    gateways.clear();
    paths.clear();
    calls.clear();
  }

  std::future<CallResult> StartCall(CallRecord call);
  CallResult SetUpCall(Callbacks& cb, CallRecord call);
  std::optional<CapSet> FarCaps(const CallRecord& call, std::size_t side);
  void AdvanceCall(std::uint32_t id);
  std::int32_t ReleaseLocked(std::uint32_t id, std::int32_t reason);
  void Teardown(std::vector<CallSide> sides, std::int32_t reason, int step);

  // The framework's messages, under the lock.
  std::int32_t OnRegister(const Message& m);
  std::int32_t OnUnregister(const Message& m);
  std::int32_t OnAttach(const Message& m);
  std::int32_t OnGateway(const Message& m);
  std::int32_t OnPath(const Message& m);
  std::int32_t OnOpenOutbound(const Message& m);
  std::int32_t OnCloseOutbound(const Message& m);
  std::int32_t OnInboundAnswer(const Message& m);
  std::int32_t Route(const Message& m);
};

void Emulator::State::Run() {
  thread_id = std::this_thread::get_id();
  ::pthread_setname_np(::pthread_self(), "baxti");
  std::unique_lock lock(mu);
  for (;;) {
    // The condition is checked before sleeping, so work queued before the thread got here is not
    // missed, and a spurious wake goes back to waiting.
    work.wait(lock, [&] { return stop.load() || !queue.empty(); });
    // Stop wins over queued work: what is left in the queue is not delivered to the framework.
    if (stop.load()) break;
    Task task = std::move(queue.front());
    queue.pop_front();
    busy = true;
    // The task runs unlocked, so its callbacks can call Handle and its updates can take `mu`
    // themselves.
    lock.unlock();
    try {
      task(&callbacks);
    } catch (...) {
      // Our own bookkeeping ran out of memory; the thread goes on.
    }
    // Destroys what the task captured before the lock is taken again and before the thread reports
    // itself idle.
    task = nullptr;
    lock.lock();
    busy = false;
    idle.notify_all();
  }
  busy = false;
  idle.notify_all();
  // Cleared because a finished thread's id can be reused, and a later thread would then be taken
  // for BAXTI's own.
  thread_id = std::thread::id{};
}

std::int32_t Emulator::State::OnRegister(const Message& m) {
  auto [it, inserted] = endpoints.try_emplace(m.endpoint);
  EndpointView& endpoint = it->second;
  // Registering again with the same type and number is answered once more and returns
  // BAXTI_ALREADY. A different type or number is refused and leaves the first registration as it
  // was.
  if (!inserted && (endpoint.type != m.endpoint_type || endpoint.number != m.endpoint_number))
    return BAXTI_E_WRONG_STATE;
  endpoint.type = m.endpoint_type;
  endpoint.number = m.endpoint_number;
  if (m.endpoint_type == 0) gateways.try_emplace(m.endpoint);
  // The queued answer runs after this call has returned, so it carries a copy of the id instead of
  // a reference to the message.
  const std::uint32_t id = m.endpoint;
  const Answer answer = answers.register_endpoint;
  // The record changes now, before the acknowledgement is delivered, so the framework can attach
  // from inside that callback.
  if (answer.kind == Answer::Kind::kAck) endpoint.registered = true;
  if (answer.kind == Answer::Kind::kNack) {
    // A scripted refusal also removes an earlier registration. `it` and `endpoint` are invalid
    // from here on; the code below uses only copies.
    endpoints.erase(it);
    gateways.erase(id);
  }
  Reply(
      answer, [id](Callbacks& cb) { cb.EndpointAckRegister(id); },
      [id](Callbacks& cb, std::int32_t reason) { cb.EndpointNackRegister(id, reason); });
  return inserted ? BAXTI_OK : BAXTI_ALREADY;
}

std::int32_t Emulator::State::OnUnregister(const Message& m) {
  if (endpoints.erase(m.endpoint) == 0) return BAXTI_E_UNKNOWN_ID;
  gateways.erase(m.endpoint);
  // The endpoint's paths go without a close being sent. A call that had a side there keeps its
  // record, and the call code passes over paths it cannot find.
  std::erase_if(paths, [&](const auto& entry) { return entry.first.first == m.endpoint; });
  return BAXTI_OK;
}

std::int32_t Emulator::State::OnAttach(const Message& m) {
  auto it = endpoints.find(m.endpoint);
  if (it == endpoints.end()) return BAXTI_E_UNKNOWN_ID;
  if (!it->second.registered) return BAXTI_E_WRONG_STATE;
  // Read before the scripted acknowledgement can set the flag, or a first attach would return
  // BAXTI_ALREADY.
  const bool was_attached = it->second.attached;
  const std::uint32_t id = m.endpoint;
  const Answer answer = answers.attach;
  if (answer.kind == Answer::Kind::kAck) it->second.attached = true;
  Reply(
      answer, [id](Callbacks& cb) { cb.EndpointAckAttach(id); },
      [id](Callbacks& cb, std::int32_t reason) { cb.EndpointNackAttach(id, reason); });
  return was_attached ? BAXTI_ALREADY : BAXTI_OK;
}

std::int32_t Emulator::State::OnGateway(const Message& m) {
  auto it = gateways.find(m.endpoint);
  if (it == gateways.end()) return BAXTI_E_UNKNOWN_ID;
  GatewayRecord& gateway = it->second;
  // Each answer must match a pending question of its own kind. After one OpenGateway a first
  // acknowledgement opens the gateway, and a second returns BAXTI_E_WRONG_STATE. A refusal uses up
  // the question and leaves the open state alone.
  switch (m.fn) {
    case Fn::kAckOpenGateway:
      if (!Answered(gateway.opens)) return BAXTI_E_WRONG_STATE;
      gateway.view.open = true;
      gateway.view.tn = m.tn;
      break;
    case Fn::kNackOpenGateway:
      if (!Answered(gateway.opens)) return BAXTI_E_WRONG_STATE;
      break;
    case Fn::kAckCloseGateway:
      if (!Answered(gateway.closes)) return BAXTI_E_WRONG_STATE;
      gateway.view.open = false;
      break;
    case Fn::kNackCloseGateway:
      if (!Answered(gateway.closes)) return BAXTI_E_WRONG_STATE;
      break;
    default:
      gateway.view.tn = m.tn;
      break;  // kGatewayTn
  }
  return BAXTI_OK;
}

std::int32_t Emulator::State::OnPath(const Message& m) {
  PathRecord* path = FindPath(m.endpoint, m.path);
  if (path == nullptr) return BAXTI_E_UNKNOWN_ID;
  const std::uint32_t ep = m.endpoint, id = m.path;
  // Call this only when far_end_caps has a value. It copies them now, so a change made before the
  // delivery does not alter what is sent.
  auto send_far_caps = [&] {
    Queue([ep, id, caps = *path->view.far_end_caps](Callbacks& cb) { cb.PathSetCapabilities(ep, id, caps); });
  };
  switch (m.fn) {
    case Fn::kAckOpenPath:
      if (!Answered(path->opens)) return BAXTI_E_WRONG_STATE;
      // The open flag and the capabilities must be in place before AdvanceCall runs, as it reads
      // both to decide what the call can do next.
      path->view.open = true;
      path->view.this_end_caps = m.caps;
      if (path->view.far_end_caps && !path->far_caps_sent) {
        send_far_caps();
        path->far_caps_sent = true;
      }
      if (path->call != 0) AdvanceCall(path->call);
      break;
    case Fn::kNackOpenPath:
      if (!Answered(path->opens)) return BAXTI_E_WRONG_STATE;
      // A path that is already open survives the refusal of a further open; one that was not open
      // yet is forgotten. `path` must not be used after the erase.
      if (!path->view.open) paths.erase({ep, id});
      break;
    case Fn::kAckClosePath:
      if (!Answered(path->closes)) return BAXTI_E_WRONG_STATE;
      // Forgets the path with all its streams, so a later message for it returns
      // BAXTI_E_UNKNOWN_ID.
      paths.erase({ep, id});
      break;
    case Fn::kSetPathCapabilities:
      path->view.this_end_caps = m.caps;
      // The second half of a reset: after ResetCapabilities, the framework's new capabilities
      // arrive here and the far end's follow once. Further updates send nothing, as the flag is
      // down.
      if (path->resend_far_caps && path->view.far_end_caps) send_far_caps();
      path->resend_far_caps = false;
      if (path->call != 0) AdvanceCall(path->call);
      break;
    case Fn::kResetPathCapabilities:
      path->view.this_end_caps = CapSet{};
      path->resend_far_caps = true;
      break;
    case Fn::kNotifyDisconnect:
      // On a path that belongs to a call, a hang-up releases the whole call, so the other side is
      // torn down too. A path on its own just gets a Disconnect.
      if (answers.notify_disconnect.kind == Answer::Kind::kAck && path->call != 0) {
        ReleaseLocked(path->call, 4);
      } else if (answers.notify_disconnect.kind == Answer::Kind::kAck) {
        path->view.direction = 0;
        Queue([ep, id](Callbacks& cb) { cb.PathDisconnect(ep, id); });
      }
      break;
    case Fn::kSuspendInboundStream:
      path->view.inbound_suspended = true;
      break;
    case Fn::kResumeInboundStream:
      path->view.inbound_suspended = false;
      break;
    case Fn::kUsrIndication:
      path->view.indication = m.words;
      break;
    case Fn::kCodecRequest: {
      const Answer answer = answers.codec_request;
      // A request cannot be granted without capabilities to send, so a scripted acknowledgement
      // then becomes a refusal with BAXTI_E_NO_COMMON_CODEC. A held answer matches neither branch
      // and sends nothing.
      if (answer.kind == Answer::Kind::kAck && path->view.far_end_caps) {
        Queue([ep, id, caps = *path->view.far_end_caps](Callbacks& cb) {
          cb.PathAckCodecRequest(ep, id, caps);
        });
      } else if (answer.kind != Answer::Kind::kHold) {
        const std::int32_t reason =
            answer.kind == Answer::Kind::kNack ? answer.reason : BAXTI_E_NO_COMMON_CODEC;
        Queue([ep, id, reason](Callbacks& cb) { cb.PathNackCodecRequest(ep, id, reason); });
      }
      break;
    }
    case Fn::kAckCodecRequest:
      if (!Answered(path->codec_requests)) return BAXTI_E_WRONG_STATE;
      path->view.this_end_caps = m.caps;
      break;
    case Fn::kNackCodecRequest:
      if (!Answered(path->codec_requests)) return BAXTI_E_WRONG_STATE;
      break;
    default:
      // Route sends every function without a handler of its own here, so one that is not about a
      // path ends here if the path exists.
      return BAXTI_E_BAD_ARGUMENT;
  }
  return BAXTI_OK;
}

std::int32_t Emulator::State::OnOpenOutbound(const Message& m) {
  PathRecord* path = FindPath(m.endpoint, m.path);
  if (path == nullptr) return BAXTI_E_UNKNOWN_ID;
  auto [it, inserted] = path->view.outbound.try_emplace(m.stream);
  OutboundView& stream = it->second;
  // Taken before the record changes, since it decides between BAXTI_ALREADY and BAXTI_OK. A
  // repeated open still overwrites the codec, frame count and address.
  const bool was_open = !inserted && stream.open;
  stream.codec = m.codec;
  stream.frames_per_packet = m.frames_per_packet;
  stream.address = AddressFromWords(m.words[0], m.words[1]);
  const std::uint32_t ep = m.endpoint, id = m.path, s = m.stream;
  const Answer answer = answers.open_outbound_stream;
  // Chosen before a scripted refusal can erase the stream, which would leave `stream` dangling.
  const StreamAddress reply = IsZero(path->far_address) ? stream.address : path->far_address;
  if (answer.kind == Answer::Kind::kAck) stream.open = true;
  if (answer.kind == Answer::Kind::kNack) path->view.outbound.erase(it);
  Reply(
      answer, [ep, id, s, reply](Callbacks& cb) { cb.OutboundStreamAckOpen(ep, id, s, reply); },
      [ep, id, s](Callbacks& cb, std::int32_t reason) { cb.OutboundStreamNackOpen(ep, id, s, reason); });
  return was_open ? BAXTI_ALREADY : BAXTI_OK;
}

std::int32_t Emulator::State::OnCloseOutbound(const Message& m) {
  PathRecord* path = FindPath(m.endpoint, m.path);
  if (path == nullptr) return BAXTI_E_UNKNOWN_ID;
  auto it = path->view.outbound.find(m.stream);
  // Closing is repeatable: an unknown or unopened stream returns BAXTI_ALREADY, and the
  // acknowledgement is still queued if so scripted.
  const bool was_open = it != path->view.outbound.end() && it->second.open;
  if (it != path->view.outbound.end()) path->view.outbound.erase(it);
  // No refusal exists for this question: a kind other than kAck just sends nothing.
  if (answers.close_outbound_stream.kind == Answer::Kind::kAck) {
    const std::uint32_t ep = m.endpoint, id = m.path, s = m.stream;
    Queue([ep, id, s](Callbacks& cb) { cb.OutboundStreamAckClose(ep, id, s); });
  }
  return was_open ? BAXTI_OK : BAXTI_ALREADY;
}

std::int32_t Emulator::State::OnInboundAnswer(const Message& m) {
  PathRecord* path = FindPath(m.endpoint, m.path);
  if (path == nullptr) return BAXTI_E_UNKNOWN_ID;
  auto it = path->inbound.find(m.stream);
  if (it == path->inbound.end()) return BAXTI_E_UNKNOWN_ID;
  InboundRecord& stream = it->second;
  // The record stays after a refusal or a close, so Path still lists the stream, and it can be
  // opened again under the same id.
  switch (m.fn) {
    case Fn::kAckOpenInboundStream:
      if (!Answered(stream.opens)) return BAXTI_E_WRONG_STATE;
      stream.open = true;
      break;
    case Fn::kNackOpenInboundStream:
      if (!Answered(stream.opens)) return BAXTI_E_WRONG_STATE;
      break;
    default:  // kAckCloseInboundStream
      if (!Answered(stream.closes)) return BAXTI_E_WRONG_STATE;
      stream.open = false;
      break;
  }
  return BAXTI_OK;
}

// Works as ActCreate does, for a whole call: the promise is settled by the task, by its drop at
// Terminate, or at once when the post is refused.
std::future<CallResult> Emulator::State::StartCall(CallRecord call) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  std::future<CallResult> future = promise->get_future();
  std::lock_guard lock(mu);
  const std::int32_t queued = PostLocked([this, promise, call](Callbacks* cb) {
    CallResult result;
    if (cb != nullptr) {
      try {
        result = SetUpCall(*cb, call);
      } catch (...) {
        result = {BAXTI_E_NO_RESOURCES, 0, {}};
      }
    }
    promise->set_value(result);
  });
  if (queued != BAXTI_OK) promise->set_value({queued, 0, {}});
  return future;
}

// Runs on BAXTI's thread in two parts: first the creating callbacks with `mu` free, then all the
// bookkeeping under one lock.
CallResult Emulator::State::SetUpCall(Callbacks& cb, CallRecord call) {
  CallResult result;
  result.result = BAXTI_OK;
  for (std::size_t i = 0; i < call.count && result.result == BAXTI_OK; ++i) {
    CallSide& ids = call.sides[i].ids;
    const CreateResult path = CreatePathWith(cb, ids.endpoint);
    if (path.result != BAXTI_OK || path.id == 0) {
      // A success without an id cannot be used, so it is reported as BAXTI_E_NO_RESOURCES.
      result.result = path.result != BAXTI_OK ? path.result : BAXTI_E_NO_RESOURCES;
      break;
    }
    // Stored before the inbound stream is tried, so that if it fails the cleanup below can find
    // and close this path.
    ids.path = path.id;
    const CreateResult inbound = CreateInboundWith(cb, ids.endpoint, ids.path);
    if (inbound.result != BAXTI_OK || inbound.id == 0) {
      result.result = inbound.result != BAXTI_OK ? inbound.result : BAXTI_E_NO_RESOURCES;
      break;
    }
    ids.inbound = inbound.id;
  }
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < call.count; ++i) result.sides[i] = call.sides[i].ids;
  if (result.result != BAXTI_OK) {
    // Nothing half-made stays behind: a side already created is closed.
    for (std::size_t i = 0; i < call.count; ++i) {
      const CallSide ids = call.sides[i].ids;
      if (PathRecord* path = FindPath(ids.endpoint, ids.path)) {
        // Counted before the Close is queued, or the framework's acknowledgement would be refused
        // as unasked.
        ++path->closes;
        Queue([ids](Callbacks& c) { c.PathClose(ids.endpoint, ids.path, 4); });
      }
    }
    return result;
  }
  const std::uint32_t id = next_call++;
  for (std::size_t i = 0; i < call.count; ++i) {
    const CallSide ids = call.sides[i].ids;
    // Makes the record again if it went away after the path was created, so the open below still
    // has somewhere to be counted.
    PathRecord& path = paths[{ids.endpoint, ids.path}];
    path.call = id;
    ++path.opens;
    path.view.direction = call.options.direction;
    Queue([ids](Callbacks& c) { c.PathOpen(ids.endpoint, ids.path, 0); });
  }
  // Recorded under the same lock as the queued opens, so no answer to them can arrive before the
  // call is known.
  calls.emplace(id, call);
  result.call = id;
  return result;
}

std::optional<CapSet> Emulator::State::FarCaps(const CallRecord& call, std::size_t side) {
  if (call.gateway_caps) return call.gateway_caps;
  // With two sides, 1 - side gives the other: 0 turns to 1 and 1 to 0. Gateway calls have returned
  // above, since they have no second side.
  const CallSide far = call.sides[1 - side].ids;
  const PathRecord* path = FindPath(far.endpoint, far.path);
  // The far side's capabilities count once its path is open and the set has an entry; AdvanceCall
  // relies on that when it reads the first one.
  if (path == nullptr || !path->view.open || path->view.this_end_caps.count <= 0) return std::nullopt;
  return path->view.this_end_caps;
}

// Takes each side of a call as far as what the framework has told allows.
void Emulator::State::AdvanceCall(std::uint32_t id) {
  auto it = calls.find(id);
  if (it == calls.end()) return;
  // Take endpoints A and B with the default order. When A's open is acknowledged, B has no
  // capabilities yet, so nothing is sent. When B's arrives, the loop serves A first and then B,
  // giving each the other's capabilities, a Connect and an inbound stream. This is why one side's
  // message has to advance both.
  CallRecord& call = it->second;
  for (std::size_t i = 0; i < call.count; ++i) {
    CallSideRecord& side = call.sides[i];
    const CallSide ids = side.ids;
    PathRecord* path = FindPath(ids.endpoint, ids.path);
    if (path == nullptr || !path->view.open) continue;
    auto connect = [&] {
      side.connected = true;
      Queue([ids, direction = call.options.direction](Callbacks& cb) {
        cb.PathConnect(ids.endpoint, ids.path, direction);
      });
    };
    // With this option Connect goes out as soon as the side's path is open, ahead of the far end's
    // capabilities. Otherwise the later call to connect places it right after them.
    if (!side.connected && call.options.caps_after_connect) connect();
    const std::optional<CapSet> far = FarCaps(call, i);
    if (!side.far_caps_sent && far) {
      side.far_caps_sent = true;
      path->view.far_end_caps = far;
      // Marked on the path as well, so that a later open acknowledgement does not send the same
      // capabilities again.
      path->far_caps_sent = true;
      path->far_address = call.gateway_caps ? call.gateway_address : far->entries[0].firstAddress;
      Queue([ids, caps = *far](Callbacks& cb) { cb.PathSetCapabilities(ids.endpoint, ids.path, caps); });
    }
    if (!side.connected && side.far_caps_sent) connect();
    if (!call.options.open_inbound || !side.connected || !side.far_caps_sent || side.inbound_opened ||
        path->view.this_end_caps.count <= 0)
      continue;
    CapEntry mine{}, theirs{};
    // Sent capabilities imply that far_end_caps is set, so it can be read here. With no common
    // codec the side just waits: its flag is still down, and new capabilities lead to another try.
    if (ChooseCodec(path->view.this_end_caps, *path->view.far_end_caps, &mine, &theirs) != BAXTI_OK) continue;
    side.inbound_opened = true;
    // Uses the address of the entry that was chosen, which need not be the first entry used for
    // far_address above.
    const StreamAddress address = call.gateway_caps ? call.gateway_address : theirs.firstAddress;
    ++path->inbound[ids.inbound].opens;
    Queue([ids, codec = mine.codec, fpp = mine.desiredFramesPerPacket, address](Callbacks& cb) {
      cb.InboundStreamOpen(ids.endpoint, ids.path, ids.inbound, codec, fpp, address);
    });
  }
}

std::int32_t Emulator::State::ReleaseLocked(std::uint32_t id, std::int32_t reason) {
  if (!initialised) return BAXTI_E_NOT_INITIALISED;
  auto it = calls.find(id);
  if (it == calls.end()) return BAXTI_E_UNKNOWN_ID;
  std::vector<CallSide> sides;
  for (std::size_t i = 0; i < it->second.count; ++i) {
    const CallSide ids = it->second.sides[i].ids;
    // Takes the path out of the call, so a hang-up that the framework reports during the teardown
    // does not try to release the call again.
    if (PathRecord* path = FindPath(ids.endpoint, ids.path)) path->call = 0;
    sides.push_back(ids);
  }
  calls.erase(it);
  // BAXTI_OK means that the release has been queued; its three steps run later, one task each.
  Teardown(std::move(sides), reason, 0);
  return BAXTI_OK;
}

// One step of a release at every side: 0 Disconnect, 1 the inbound stream's
// Close, 2 the path's Close. The next step is queued after this one ran, so
// that what the framework answered in between comes first.
void Emulator::State::Teardown(std::vector<CallSide> sides, std::int32_t reason, int step) {
  // Needs `mu` held to post. The step itself takes the lock to count and collect, then makes the
  // callbacks without it.
  PostLocked([this, sides = std::move(sides), reason, step](Callbacks* cb) {
    if (cb == nullptr) return;
    std::vector<CallSide> due;
    {
      std::lock_guard lock(mu);
      for (const CallSide& ids : sides) {
        PathRecord* path = FindPath(ids.endpoint, ids.path);
        if (path == nullptr) continue;
        if (step == 0) path->view.direction = 0;
        if (step == 1) {
          auto in = path->inbound.find(ids.inbound);
          // An inbound stream that is neither open nor waiting for an answer needs no Close. The
          // side is skipped for this step alone.
          if (in == path->inbound.end() || (!in->second.open && in->second.opens == 0)) continue;
          ++in->second.closes;
        }
        if (step == 2) ++path->closes;
        due.push_back(ids);
      }
    }
    for (const CallSide& ids : due) {
      if (step == 0) cb->PathDisconnect(ids.endpoint, ids.path);
      if (step == 1) cb->InboundStreamClose(ids.endpoint, ids.path, ids.inbound, reason);
      if (step == 2) cb->PathClose(ids.endpoint, ids.path, reason);
    }
    if (step < 2) {
      std::lock_guard lock(mu);
      // Passes on all the sides, not just those in `due`, so a side without an inbound stream
      // still has its path closed in step 2.
      Teardown(sides, reason, step + 1);
    }
  });
}

Emulator::Emulator() : s_(std::make_unique<State>()) {}

Emulator::~Emulator() {
  {
    std::lock_guard lock(s_->mu);
    s_->initialised = false;
    // Raised under `mu`, so the thread cannot check the flag, miss the change and then sleep
    // through the wake-up that follows.
    s_->stop = true;
    s_->queue.clear();
  }
  s_->work.notify_all();
  std::lock_guard life(s_->life);
  if (!s_->thread.joinable()) return;
  if (s_->thread.get_id() == std::this_thread::get_id()) {
    s_->thread.detach();
  } else {
    s_->thread.join();
  }
}

Emulator& Emulator::Instance() {
  // Never destroyed, so that a BAXTI left running at exit never finds its
  // state gone.
  static Emulator* instance = new Emulator;
  return *instance;
}

std::int32_t Emulator::Initialize(const std::string& application, const std::string& /*client*/,
                                  const Tables& tables) {
  State& s = *s_;
  // On its own thread Initialize cannot join that thread. After a Terminate in the same callback
  // it therefore returns BAXTI_E_WOULD_DEADLOCK, and the restart has to come from another thread.
  if (s.thread_id.load() == std::this_thread::get_id()) {
    std::lock_guard lock(s.mu);
    return s.initialised ? BAXTI_E_ALREADY_INITIALISED : BAXTI_E_WOULD_DEADLOCK;
  }
  // Held to the end, so two threads cannot both find BAXTI stopped and each start a thread.
  std::lock_guard life(s.life);
  {
    std::lock_guard lock(s.mu);
    if (s.initialised) return BAXTI_E_ALREADY_INITIALISED;
    // A scripted failure returns before anything is changed; a scripted BAXTI_OK lets the start go
    // ahead.
    if (auto scripted = s.Scripted(Fn::kInitialize); scripted && *scripted != BAXTI_OK) return *scripted;
  }
  // The thread of a BAXTI terminated from its own callback ends on its own.
  if (s.thread.joinable()) s.thread.join();
  {
    std::lock_guard lock(s.mu);
    s.callbacks = Callbacks(tables, &s.stop);
    s.application = application;
    s.stop = false;
    s.initialised = true;
    s.queue.clear();
    s.Forget();
    // Queue refuses work until `initialised` is set, so this follows it. Being queued before the
    // thread starts, Ready is the first callback the framework gets.
    if (s.answers.ready_on_initialize) s.Queue([](Callbacks& cb) { cb.Ready(); });
  }
  try {
    s.thread = std::thread([&s] { s.Run(); });
  } catch (...) {
    // Starting a thread can fail. The start is undone, so a later Initialize can try again.
    std::lock_guard lock(s.mu);
    s.initialised = false;
    s.queue.clear();
    return BAXTI_E_NO_RESOURCES;
  }
  return BAXTI_OK;
}

std::int32_t Emulator::Terminate() {
  State& s = *s_;
  const bool on_own_thread = s.thread_id.load() == std::this_thread::get_id();
  // The tasks are moved out under the lock and called after it is released, since settling a
  // promise wakes other threads.
  std::deque<Task> dropped;
  bool was_initialised = false;
  {
    std::lock_guard lock(s.mu);
    was_initialised = s.initialised;
    s.initialised = false;
    s.stop = true;
    dropped.swap(s.queue);
    s.Forget();
  }
  s.work.notify_all();
  // Called from a callback, it cannot join its own thread. That one ends after the callback
  // returns, and the next Initialize joins it. From elsewhere, the join lets a callback in
  // progress finish first.
  if (!on_own_thread) {
    std::lock_guard life(s.life);
    if (s.thread.joinable()) s.thread.join();
  }
  // Null tells each task that it was dropped, so the futures of ActCreate and StartCall become
  // ready instead of hanging.
  for (Task& task : dropped) task(nullptr);
  return was_initialised ? BAXTI_OK : BAXTI_E_NOT_INITIALISED;
}

std::int32_t Emulator::Handle(const Message& m) {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (!s.initialised) return BAXTI_E_NOT_INITIALISED;
  const std::optional<std::int32_t> scripted = s.Scripted(m.fn);
  // A scripted failure returns before Route, so no record changes and no answer is queued.
  if (scripted && *scripted != BAXTI_OK && *scripted != BAXTI_ALREADY) return *scripted;
  const std::int32_t result = s.Route(m);
  // A scripted BAXTI_OK or BAXTI_ALREADY replaces Route's result, even an error, but the message
  // has still had its normal effect.
  return scripted ? *scripted : result;
}

std::int32_t Emulator::State::Route(const Message& m) {
  State& s = *this;
  switch (m.fn) {
    case Fn::kRegister:
      return s.OnRegister(m);
    case Fn::kUnregister:
      return s.OnUnregister(m);
    case Fn::kAttach:
      return s.OnAttach(m);
    case Fn::kAckOpenGateway:
    case Fn::kNackOpenGateway:
    case Fn::kAckCloseGateway:
    case Fn::kNackCloseGateway:
    case Fn::kGatewayTn:
      return s.OnGateway(m);
    case Fn::kOpenOutboundStream:
      return s.OnOpenOutbound(m);
    case Fn::kCloseOutboundStream:
      return s.OnCloseOutbound(m);
    case Fn::kAckOpenInboundStream:
    case Fn::kNackOpenInboundStream:
    case Fn::kAckCloseInboundStream:
      return s.OnInboundAnswer(m);
    default:
      return s.OnPath(m);
  }
}

void Emulator::SetAnswers(const Answers& answers) {
  std::lock_guard lock(s_->mu);
  // Applies to questions that arrive from now on; an answer already queued keeps the reason it was
  // given.
  s_->answers = answers;
}

void Emulator::SetResult(Fn fn, std::int32_t result) {
  std::lock_guard lock(s_->mu);
  s_->results.at(static_cast<std::size_t>(fn)) = result;
}

void Emulator::ClearResults() {
  std::lock_guard lock(s_->mu);
  s_->results.fill(std::nullopt);
}

Answers Emulator::answers() const {
  std::lock_guard lock(s_->mu);
  return s_->answers;
}

std::int32_t Emulator::Ready() {
  // An empty update means that no record changes before the callback.
  return s_->Act({}, [](Callbacks& cb) { cb.Ready(); });
}

std::int32_t Emulator::Offline() {
  return s_->Act({}, [](Callbacks& cb) { cb.Offline(); });
}

std::int32_t Emulator::AckRegister(std::uint32_t endpoint) {
  return s_->Act(
      [endpoint](State& s) {
        // Looked up, not created: for an unknown endpoint the acknowledgement still goes out, but
        // no record appears.
        if (auto it = s.endpoints.find(endpoint); it != s.endpoints.end()) it->second.registered = true;
      },
      [endpoint](Callbacks& cb) { cb.EndpointAckRegister(endpoint); });
}

std::int32_t Emulator::NackRegister(std::uint32_t endpoint, std::int32_t reason) {
  return s_->Act(
      [endpoint](State& s) {
        s.endpoints.erase(endpoint);
        s.gateways.erase(endpoint);
      },
      [endpoint, reason](Callbacks& cb) { cb.EndpointNackRegister(endpoint, reason); });
}

std::int32_t Emulator::AckAttach(std::uint32_t endpoint) {
  return s_->Act(
      [endpoint](State& s) {
        if (auto it = s.endpoints.find(endpoint); it != s.endpoints.end()) it->second.attached = true;
      },
      [endpoint](Callbacks& cb) { cb.EndpointAckAttach(endpoint); });
}

std::int32_t Emulator::NackAttach(std::uint32_t endpoint, std::int32_t reason) {
  return s_->Act({}, [endpoint, reason](Callbacks& cb) { cb.EndpointNackAttach(endpoint, reason); });
}

std::int32_t Emulator::OpenGateway(std::uint32_t gateway, std::uint32_t stream) {
  return s_->Act(
      [gateway](State& s) {
        // Counted just before the callback, so the framework may answer from inside it.
        if (auto it = s.gateways.find(gateway); it != s.gateways.end()) ++it->second.opens;
      },
      [gateway, stream](Callbacks& cb) { cb.GatewayOpen(gateway, stream); });
}

std::int32_t Emulator::CloseGateway(std::uint32_t gateway) {
  return s_->Act(
      [gateway](State& s) {
        if (auto it = s.gateways.find(gateway); it != s.gateways.end()) ++it->second.closes;
      },
      [gateway](Callbacks& cb) { cb.GatewayClose(gateway); });
}

std::future<CreateResult> Emulator::CreatePath(std::uint32_t endpoint) {
  return s_->ActCreate([this, endpoint](Callbacks& cb) { return s_->CreatePathWith(cb, endpoint); });
}

std::int32_t Emulator::OpenPath(std::uint32_t endpoint, std::uint32_t path, const FarEnd& far_end) {
  return s_->Act(
      [endpoint, path, far_end](State& s) { s.PrepareOpen(endpoint, path, far_end); },
      [endpoint, path, value = far_end.open_value](Callbacks& cb) { cb.PathOpen(endpoint, path, value); });
}

std::future<CreateResult> Emulator::StartPath(std::uint32_t endpoint, const FarEnd& far_end) {
  // Creation and opening share one task, so no other callback can come between them. The lock is
  // taken just for the record, between the two callbacks.
  return s_->ActCreate([this, endpoint, far_end](Callbacks& cb) {
    const CreateResult created = s_->CreatePathWith(cb, endpoint);
    if (created.result != BAXTI_OK || created.id == 0) return created;
    {
      std::lock_guard lock(s_->mu);
      s_->PrepareOpen(endpoint, created.id, far_end);
    }
    cb.PathOpen(endpoint, created.id, far_end.open_value);
    return created;
  });
}

std::int32_t Emulator::SetCapabilities(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps) {
  return s_->Act(
      [endpoint, path, caps](State& s) {
        if (PathRecord* record = s.FindPath(endpoint, path)) {
          record->view.far_end_caps = caps;
          // Marked as sent, so that a later open acknowledgement does not deliver them again.
          record->far_caps_sent = true;
        }
      },
      [endpoint, path, caps](Callbacks& cb) { cb.PathSetCapabilities(endpoint, path, caps); });
}

std::int32_t Emulator::ResetCapabilities(std::uint32_t endpoint, std::uint32_t path) {
  // The framework starts again and sends its capabilities; the far end's own
  // follow them.
  return s_->Act(
      [endpoint, path](State& s) {
        if (PathRecord* record = s.FindPath(endpoint, path)) {
          record->view.this_end_caps = CapSet{};
          record->resend_far_caps = true;
        }
      },
      [endpoint, path](Callbacks& cb) { cb.PathResetCapabilities(endpoint, path); });
}

std::int32_t Emulator::Connect(std::uint32_t endpoint, std::uint32_t path, std::int32_t direction) {
  return s_->Act(
      [endpoint, path, direction](State& s) {
        if (PathRecord* record = s.FindPath(endpoint, path)) record->view.direction = direction;
      },
      [endpoint, path, direction](Callbacks& cb) { cb.PathConnect(endpoint, path, direction); });
}

std::int32_t Emulator::Disconnect(std::uint32_t endpoint, std::uint32_t path) {
  return s_->Act(
      [endpoint, path](State& s) {
        if (PathRecord* record = s.FindPath(endpoint, path)) record->view.direction = 0;
      },
      [endpoint, path](Callbacks& cb) { cb.PathDisconnect(endpoint, path); });
}

std::int32_t Emulator::ClosePath(std::uint32_t endpoint, std::uint32_t path, std::int32_t reason) {
  return s_->Act(
      [endpoint, path](State& s) {
        // Unlike most actions here, this makes a missing record, so a close of an unknown path can
        // still be acknowledged.
        ++s.paths[{endpoint, path}].closes;
      },
      [endpoint, path, reason](Callbacks& cb) { cb.PathClose(endpoint, path, reason); });
}

std::int32_t Emulator::Indication(std::uint32_t endpoint, std::uint32_t path, std::uint32_t word1,
                                  std::uint32_t word2) {
  return s_->Act({}, [=](Callbacks& cb) { cb.PathIndication(endpoint, path, word1, word2); });
}

std::int32_t Emulator::SuspendOutboundStream(std::uint32_t endpoint, std::uint32_t path) {
  return s_->Act({}, [endpoint, path](Callbacks& cb) { cb.PathSuspendOutboundStream(endpoint, path); });
}

std::int32_t Emulator::ResumeOutboundStream(std::uint32_t endpoint, std::uint32_t path) {
  return s_->Act({}, [endpoint, path](Callbacks& cb) { cb.PathResumeOutboundStream(endpoint, path); });
}

std::int32_t Emulator::CodecRequest(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps) {
  return s_->Act(
      [endpoint, path, caps](State& s) {
        if (PathRecord* record = s.FindPath(endpoint, path)) {
          // Allows the framework one answer; without the count its acknowledgement would return
          // BAXTI_E_WRONG_STATE.
          ++record->codec_requests;
          record->view.far_end_caps = caps;
        }
      },
      [endpoint, path, caps](Callbacks& cb) { cb.PathCodecRequest(endpoint, path, caps); });
}

std::int32_t Emulator::AckCodecRequest(std::uint32_t endpoint, std::uint32_t path, const CapSet& caps) {
  return s_->Act(
      [endpoint, path, caps](State& s) {
        // No check is made that the framework asked first, so a test can send an answer out of
        // turn.
        if (PathRecord* record = s.FindPath(endpoint, path)) record->view.far_end_caps = caps;
      },
      [endpoint, path, caps](Callbacks& cb) { cb.PathAckCodecRequest(endpoint, path, caps); });
}

std::int32_t Emulator::NackCodecRequest(std::uint32_t endpoint, std::uint32_t path, std::int32_t reason) {
  return s_->Act(
      {}, [endpoint, path, reason](Callbacks& cb) { cb.PathNackCodecRequest(endpoint, path, reason); });
}

std::future<CallResult> Emulator::ConnectEndpoints(std::uint32_t a, std::uint32_t b, const CallOptions& options) {
  CallRecord call;
  call.sides[0].ids.endpoint = a;
  call.sides[1].ids.endpoint = b;
  call.options = options;
  return s_->StartCall(call);
}

std::future<CallResult> Emulator::ConnectGateway(std::uint32_t a, const CapSet& caps, const StreamAddress& address,
                                                 const CallOptions& options) {
  CallRecord call;
  call.sides[0].ids.endpoint = a;
  // Leaves the second side unused, so the loops over `count` handle the one endpoint alone.
  call.count = 1;
  call.gateway_caps = caps;
  call.gateway_address = address;
  call.options = options;
  return s_->StartCall(call);
}

std::int32_t Emulator::Release(std::uint32_t call, std::int32_t reason) {
  std::lock_guard lock(s_->mu);
  // Needs no task of its own: the records change at once, on the caller's thread, and the
  // callbacks follow from the queue.
  return s_->ReleaseLocked(call, reason);
}

std::future<CreateResult> Emulator::CreateInboundStream(std::uint32_t endpoint, std::uint32_t path) {
  return s_->ActCreate(
      [this, endpoint, path](Callbacks& cb) { return s_->CreateInboundWith(cb, endpoint, path); });
}

std::int32_t Emulator::OpenInboundStream(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                                         std::int32_t codec, std::int32_t frames_per_packet,
                                         const StreamAddress& address) {
  return s_->Act(
      [endpoint, path, stream](State& s) {
        // Adds the stream if the path is known but the stream is not, so an open under an id that
        // was not created first can still be answered.
        if (PathRecord* record = s.FindPath(endpoint, path)) ++record->inbound[stream].opens;
      },
      [=](Callbacks& cb) {
        cb.InboundStreamOpen(endpoint, path, stream, codec, frames_per_packet, address);
      });
}

std::future<CreateResult> Emulator::StartInboundStream(std::uint32_t endpoint, std::uint32_t path,
                                                       std::int32_t codec, std::int32_t frames_per_packet,
                                                       const StreamAddress& address) {
  return s_->ActCreate([=, this](Callbacks& cb) {
    const CreateResult created = s_->CreateInboundWith(cb, endpoint, path);
    if (created.result != BAXTI_OK || created.id == 0) return created;
    {
      std::lock_guard lock(s_->mu);
      if (PathRecord* record = s_->FindPath(endpoint, path)) ++record->inbound[created.id].opens;
    }
    cb.InboundStreamOpen(endpoint, path, created.id, codec, frames_per_packet, address);
    return created;
  });
}

std::int32_t Emulator::CloseInboundStream(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                                          std::int32_t reason) {
  return s_->Act(
      [endpoint, path, stream](State& s) {
        if (PathRecord* record = s.FindPath(endpoint, path)) {
          // A close, unlike an open, does not add an unknown stream; the callback still goes out,
          // but its acknowledgement would be refused.
          if (auto it = record->inbound.find(stream); it != record->inbound.end()) ++it->second.closes;
        }
      },
      [=](Callbacks& cb) { cb.InboundStreamClose(endpoint, path, stream, reason); });
}

std::int32_t Emulator::AckOpenOutboundStream(std::uint32_t endpoint, std::uint32_t path, std::uint32_t stream,
                                             const StreamAddress& address) {
  return s_->Act(
      [endpoint, path, stream](State& s) {
        if (PathRecord* record = s.FindPath(endpoint, path)) {
          // Marks a stream that OnOpenOutbound recorded and left unopened while the scripted
          // answer was held.
          if (auto it = record->view.outbound.find(stream); it != record->view.outbound.end())
            it->second.open = true;
        }
      },
      [=](Callbacks& cb) { cb.OutboundStreamAckOpen(endpoint, path, stream, address); });
}

std::int32_t Emulator::NackOpenOutboundStream(std::uint32_t endpoint, std::uint32_t path,
                                              std::uint32_t stream, std::int32_t reason) {
  return s_->Act(
      [endpoint, path, stream](State& s) {
        if (PathRecord* record = s.FindPath(endpoint, path)) record->view.outbound.erase(stream);
      },
      [=](Callbacks& cb) { cb.OutboundStreamNackOpen(endpoint, path, stream, reason); });
}

std::int32_t Emulator::AckCloseOutboundStream(std::uint32_t endpoint, std::uint32_t path,
                                              std::uint32_t stream) {
  // Nothing to update: OnCloseOutbound has already removed the stream when the framework asked for
  // the close.
  return s_->Act({}, [=](Callbacks& cb) { cb.OutboundStreamAckClose(endpoint, path, stream); });
}

bool Emulator::initialised() const {
  std::lock_guard lock(s_->mu);
  return s_->initialised;
}

std::string Emulator::application() const {
  std::lock_guard lock(s_->mu);
  return s_->application;
}

std::optional<EndpointView> Emulator::Endpoint(std::uint32_t endpoint) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->endpoints.find(endpoint);
  if (it == s_->endpoints.end()) return std::nullopt;
  // A copy made under the lock, so the caller can read it while BAXTI's thread goes on changing
  // the record.
  return it->second;
}

std::map<std::uint32_t, EndpointView> Emulator::Endpoints() const {
  std::lock_guard lock(s_->mu);
  return s_->endpoints;
}

std::optional<std::uint32_t> Emulator::EndpointNumbered(std::uint32_t number) const {
  std::lock_guard lock(s_->mu);
  // Goes through the ids in ascending order, so if two registered endpoints share a number the
  // lower id is returned. Unregistered ones are passed over.
  for (const auto& [id, view] : s_->endpoints) {
    if (view.number == number && view.registered) return id;
  }
  return std::nullopt;
}

std::optional<GatewayView> Emulator::Gateway(std::uint32_t gateway) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->gateways.find(gateway);
  if (it == s_->gateways.end()) return std::nullopt;
  return it->second.view;
}

std::optional<PathView> Emulator::Path(std::uint32_t endpoint, std::uint32_t path) const {
  std::lock_guard lock(s_->mu);
  const PathRecord* record = s_->FindPath(endpoint, path);
  if (record == nullptr) return std::nullopt;
  PathView view = record->view;
  // Only the open flag of each stream is copied; the pending counts stay internal.
  for (const auto& [id, stream] : record->inbound) view.inbound[id] = stream.open;
  return view;
}

int Emulator::OpenPathCount() const {
  std::lock_guard lock(s_->mu);
  return static_cast<int>(
      std::count_if(s_->paths.begin(), s_->paths.end(), [](const auto& entry) { return entry.second.view.open; }));
}

bool Emulator::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  // Returns false on timeout. A task that queues the next one does so while busy, so a release
  // counts as idle after its last step. Called from inside a callback it runs to the timeout,
  // since that callback keeps the thread busy.
  return s_->idle.wait_for(lock, timeout, [&] { return s_->queue.empty() && !s_->busy; });
}

}  // namespace kvt::baxti
