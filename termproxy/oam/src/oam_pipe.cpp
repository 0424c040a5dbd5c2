// The OAM pipe's instances. An instance thread listens, serves the one
// client it accepted and then listens again when no other instance does, so
// that one instance always listens while fewer than 20 are connected.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "termproxy/config/services.h"
#include "termproxy/diag/log.h"
#include "termproxy/oam/oam.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {
namespace {

constexpr err::Code kNoMoreInstances = 1238;
constexpr err::Code kCancelled = 995;
constexpr err::Code kMoreData = 234;
constexpr err::Code kTimedOut = 1460;

struct Instance {
  bool in_use = false;
  bool connected = false;
  bool run = false;
  std::string user;
  std::shared_ptr<pipe::Connection> connection;
  std::thread thread;
};

// Never destroyed: a process that exits without closing the pipe must not
// meet instance threads still joinable in a destructor.
struct PipeState {
  std::mutex mutex;  // the slots, the server and the two flags
  std::array<Instance, kOamInstances> instances;
  std::unique_ptr<pipe::Server> server;
  bool shutting_down = false;
  int listeners = 0;  // instances listening or about to

};
PipeState& State() {
  static PipeState* state = new PipeState;
  return *state;
}

// `before` the number `after`.
void LogNumber(const char* before, int value, const char* after) {
  LogMessage((before + std::to_string(value) + after).c_str(), kSevInfo);
}

// One reply, written outside the set-table lock; a client that does not
// take it in time is dropped.
err::Code WriteTo(pipe::Connection& connection, const void* data, std::size_t size) {
  const err::Code rc = connection.Write(data, size, kOamWriteWaitMs);
  if (rc == kTimedOut) connection.Cancel();
  return rc;
}

// Serves the client until it goes or the instance is closed.
void Serve(int number, pipe::Connection& connection) {
  OamSession session;
  session.instance = number;
  std::uint8_t buffer[kOamMaxRequest];
  for (;;) {
    std::size_t got = 0;
    err::Code rc = connection.Read(buffer, sizeof buffer, &got, pipe::kInfinite);
    if (rc == kMoreData) {
      // Too long to be a request: the rest is dropped, the client kept.
      std::uint8_t rest[1024];
      while (rc == kMoreData) rc = connection.Read(rest, sizeof rest, &got, pipe::kInfinite);
      if (rc != 0) return;
      const std::vector<std::uint8_t> reply = OamStatusReply(oam::kUnserved);
      if (WriteTo(connection, reply.data(), reply.size()) != 0) return;
      continue;
    }
    if (rc != 0 || got < kOamHead) return;
    const std::vector<std::uint8_t> reply = HandleOamRequest(session, buffer, got);
    if (!reply.empty() && WriteTo(connection, reply.data(), reply.size()) != 0) return;
  }
}

// Opens one more instance; the state's lock held. Its thread counts as a
// listener from here on. A thread that had freed the slot is handed back
// in `finished` to be joined outside the lock.
err::Code OpenLocked(PipeState& st, std::thread* finished);

void RunInstance(int number) {
  PipeState& st = State();
  for (;;) {
    pipe::Server* server = nullptr;
    {
      std::lock_guard lock(st.mutex);
      if (!st.instances[number].run || !st.server) {
        --st.listeners;
        break;
      }
      server = st.server.get();
    }
    std::unique_ptr<pipe::Connection> accepted;
    const err::Code rc = server->Accept(pipe::kInfinite, &accepted);
    std::shared_ptr<pipe::Connection> connection(std::move(accepted));
    std::thread finished;
    err::Code next = 0;
    {
      std::lock_guard lock(st.mutex);
      --st.listeners;
      Instance& self = st.instances[number];
      if (rc != 0 || !self.run) {
        if (connection) connection->Close();
        if (rc != 0 && rc != kCancelled) LogNumber("** OAM pipe instance failed to connect; error ", rc, ".\r\n");
        break;
      }
      self.connected = true;
      self.user = connection->UserName();
      self.connection = connection;
      // One instance always listens; opened under the same lock, so that no
      // ending instance starts a second listener meanwhile.
      if (st.listeners == 0) next = OpenLocked(st, &finished);
    }
    if (finished.joinable()) finished.join();
    LogNumber("Opening OAnM pipe instance ", number, "\r\n");
    if (next != 0) LogNumber("** OpenOAMpipe failure; error ", next, ".\r\n");
    Serve(number, *connection);
    connection->Close();
    bool closing = false;
    {
      std::lock_guard lock(st.mutex);
      closing = st.shutting_down;
    }
    // The applications hear of it under the set-table lock, which a stuck
    // thread may hold at shutdown: then the sets go anyway.
    if (!closing) OnPxqClientClosed(number);
    LogNumber("Closing OAnM pipe instance ", number, "\r\n");
    std::lock_guard lock(st.mutex);
    Instance& self = st.instances[number];
    self.connected = false;
    self.connection.reset();
    self.user.clear();
    // Another instance listens already: this one is done. Else it listens
    // again in place of a new one.
    if (st.listeners > 0 || st.shutting_down || !self.run) break;
    ++st.listeners;
  }
  std::lock_guard lock(st.mutex);
  st.instances[number].run = false;
  st.instances[number].in_use = false;
}

err::Code OpenLocked(PipeState& st, std::thread* finished) {
  if (st.shutting_down) return 0;
  int number = -1;
  for (int i = 0; i < kOamInstances && number < 0; ++i) {
    if (!st.instances[i].in_use) number = i;
  }
  if (number < 0) return kNoMoreInstances;
  if (!st.server) {
    pipe::ServerOptions options;
    options.mode = pipe::Mode::kMessage;
    options.max_instances = kOamInstances;
    options.in_buffer = 1024;
    options.out_buffer = 1024;
    options.default_timeout_ms = 50;
    options.log = [](std::string_view line) { LogMessage((std::string(line) + "\r\n").c_str(), kSevInfo); };
    if (const err::Code rc = pipe::Server::Create(kOamPipeName, options, &st.server); rc != 0) return rc;
  }
  Instance& slot = st.instances[number];
  *finished = std::move(slot.thread);  // a thread that freed this slot and is leaving
  slot = Instance{};
  slot.in_use = true;
  slot.run = true;
  try {
    slot.thread = std::thread(RunInstance, number);
  } catch (const std::system_error& e) {
    slot = Instance{};
    return e.code().value();
  }
  ++st.listeners;
  return 0;
}

}  // namespace

err::Code OpenOamPipe() {
  std::thread finished;
  err::Code result = 0;
  {
    PipeState& st = State();
    std::lock_guard lock(st.mutex);
    result = OpenLocked(st, &finished);
  }
  if (finished.joinable()) finished.join();
  return result;
}

void CloseOamPipes() {
  std::array<std::thread, kOamInstances> threads;
  {
    PipeState& st = State();
    std::lock_guard lock(st.mutex);
    st.shutting_down = true;
    if (st.server) st.server->Cancel();
    for (Instance& instance : st.instances) {
      instance.run = false;
      if (instance.connection) instance.connection->Cancel();
    }
    for (int i = 0; i < kOamInstances; ++i) threads[i] = std::move(st.instances[i].thread);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  PipeState& st = State();
  std::lock_guard lock(st.mutex);
  if (st.server) st.server->Close();
  st.server.reset();
  for (Instance& instance : st.instances) instance = Instance{};
  st.listeners = 0;
  st.shutting_down = false;
}

err::Code WriteOamPipe(const void* data, int length, int instance) {
  if (length <= 0) return err::kInvalidParameter;
  if (instance < 0 || instance >= kOamInstances) return err::kInvalidHandle;
  std::shared_ptr<pipe::Connection> connection;
  {
    PipeState& st = State();
    std::lock_guard lock(st.mutex);
    connection = st.instances[instance].connection;
  }
  if (!connection) return err::kInvalidHandle;
  // Under the set-table lock nothing may wait on a client: a full pipe
  // drops it at once.
  const bool under_lock = SetTableLock.OwnerThread() == sync::CurrentThreadId();
  const err::Code rc = connection->Write(data, static_cast<std::size_t>(length), under_lock ? 0 : kOamWriteWaitMs);
  if (rc == kTimedOut) connection->Cancel();
  return rc;
}

err::Code CloseOamPipe(int instance) {
  if (instance < 0 || instance >= kOamInstances) return err::kInvalidHandle;
  std::shared_ptr<pipe::Connection> connection;
  {
    PipeState& st = State();
    std::lock_guard lock(st.mutex);
    connection = st.instances[instance].connection;
  }
  // The instance's thread finds the connection gone and closes the instance.
  if (connection) connection->Cancel();
  return 0;
}

int OamInstancesInUse() {
  PipeState& st = State();
  std::lock_guard lock(st.mutex);
  int n = 0;
  for (const Instance& instance : st.instances) n += instance.in_use ? 1 : 0;
  return n;
}

}  // namespace kvt::vorx
