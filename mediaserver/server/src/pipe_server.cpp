// One message pipe with 31 instances, an instance being one accepted
// connection served by its own thread.
//
// The write path keeps one write in flight per client, as an overlapped
// write does: a message that the socket cannot take at once stays "in
// flight" and goes out as soon as the client reads (the instance thread
// watches for that); the next write waits for it at most 250 ms. Another
// thread's message while the instance thread dispatches also stays in
// flight, until that thread writes or ends the dispatch.

#include "mediaserver/server/pipe_server.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mediaserver/core/log.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/core/text.h"
#include "mediaserver/server/dispatch.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kvt::zbm {

class PipeInstance {
 public:
  explicit PipeInstance(ClientRecord* record) : client(record), thread("zbm-pipe-" + std::to_string(record->index)) {}

  ClientRecord* const client;
  kvt::thread::Thread thread;
  std::atomic<std::uint32_t> run{0};  // the thread's id; 0 tells it to end
  sync::Event wake;                   // a reason for the thread to look again

  std::timed_mutex write_mutex;
  // Guarded by write_mutex; only the instance thread sets or resets conn.
  std::shared_ptr<pipe::Connection> conn;
  std::vector<std::uint8_t> in_flight;  // a message the socket has not taken yet
  bool in_flight_lost = false;          // the last one in flight never went
  std::atomic<bool> write_pending{false};
  // Guarded by write_mutex: the instance thread is dispatching a request of
  // its client, and will write to it or finish the dispatch soon.
  bool dispatching = false;
  std::atomic<std::uint16_t> timeouts{0};  // consecutive write time-outs
  // The connection whose read the thread waits in, for Wake.
  std::atomic<std::shared_ptr<pipe::Connection>> serving;

  // Gives the thread a reason to look again: set the reason first.
  void Wake() {
    wake.Set();
    if (std::shared_ptr<pipe::Connection> c = serving.load()) c->WakeReader();
  }
};

namespace {

constexpr unsigned kInstances = kPipeClients;
constexpr std::size_t kOutBuffer = 61440;
constexpr std::size_t kInBuffer = 8192;
constexpr int kDefaultTimeoutMs = 50;
constexpr auto kWriteMutexWait = std::chrono::milliseconds(260);
constexpr int kWriteEventWaitMs = 250;
constexpr std::uint16_t kTimeoutsToDrop = 3;
constexpr long kSlowWriteMs = 20;

// Bit i set while instance i waits for a client. A client goes to the lowest
// instance that waits, so that records fill from 0 up as the pipe's own
// instances do.
std::atomic<std::uint32_t> g_waiting{0};

// Start, stop and the making and closing of instances take turns: a stop
// that comes while a start is still making instances (the switch link's
// loss arrives on a thread of its own) ends all of them, and no instance is
// made after it on a server of its own.
std::recursive_mutex g_lifecycle_mutex;

std::mutex g_mutex;  // guards the two below
std::shared_ptr<pipe::Server> g_server;
std::size_t g_instance_count = 0;
// Each slot on its own: every write looks its instance up, and writes to
// different clients never wait for one another.
std::array<std::atomic<std::shared_ptr<PipeInstance>>, kInstances> g_instances;

std::shared_ptr<PipeInstance> InstanceOf(const ClientRecord* client) {
  if (client == nullptr || client->index >= kInstances) return nullptr;
  return g_instances[client->index].load();
}

// Dispatches an internal notice of the instance (kind 2, length 6) from the
// request buffer.
void DispatchInternal(ClientRecord* client, std::uint16_t code) {
  std::vector<std::uint8_t> notice;
  zbmwire::EncodeNotice(code, {}, &notice);
  client->request.fill(0);
  std::copy(notice.begin(), notice.end(), client->request.begin());
  ReqDispatch(client);
  client->request.fill(0);
}

// With write_mutex held: lets the message in flight go, waiting at most
// `timeout_ms`. false when it is still in flight.
bool FinishInFlight(PipeInstance& inst, int timeout_ms) {
  if (!inst.write_pending.load()) return true;
  err::Code rc = err::kPipeNotConnected;
  if (inst.conn) rc = inst.conn->Write(inst.in_flight.data(), inst.in_flight.size(), timeout_ms);
  if (rc == err::kTimeout) return false;
  if (rc != 0) inst.in_flight_lost = true;
  inst.in_flight.clear();
  inst.write_pending.store(false);
  return true;
}

int WriteTimeout(PipeInstance& inst, ClientRecord* client) {
  std::uint16_t count = static_cast<std::uint16_t>(inst.timeouts.fetch_add(1) + 1);
  if (count < kTimeoutsToDrop) return err::kTimeout;
  LogError("%s disconnected due to timeouts", client->display_name.Get().c_str());
  client->connected.store(0);
  inst.Wake();
  return err::kTimeout;
}

int WriteMessage(zbmwire::Bytes message, ClientRecord* client, std::optional<std::uint32_t> generation) {
  std::uint16_t length = 0;
  if (!zbmwire::GetU16(message, zbmwire::kLengthOffset, &length) || length == 0 || length > message.size() ||
      client == nullptr)
    return err::kInvalidParameter;
  std::shared_ptr<PipeInstance> inst = InstanceOf(client);
  if (!inst) return err::kInvalidHandle;
  if (client->connected.load() == 0) return err::kInvalidHandleState;

  if (!inst->write_mutex.try_lock_for(kWriteMutexWait)) {
    LogError("%s failed to get write mutex - timeout", client->display_name.Get().c_str());
    return WriteTimeout(*inst, client);
  }
  std::unique_lock<std::timed_mutex> lock(inst->write_mutex, std::adopt_lock);
  if (!FinishInFlight(*inst, kWriteEventWaitMs)) {
    LogError("%s failed to get write event - timeout", client->display_name.Get().c_str());
    lock.unlock();
    return WriteTimeout(*inst, client);
  }
  inst->timeouts.store(0);
  if (inst->in_flight_lost) {
    inst->in_flight_lost = false;
    LogWarning("The last write for client %X didn't transfer any data", ClientId(*client));
  }
  if (generation && client->generation.load() != *generation) return err::kInvalidHandleState;
  if (client->connected.load() == 0 || !inst->conn) return 0;

  // Another thread's message while the instance thread dispatches a request
  // (a notice that came with the core's answer to it, mostly) is left in
  // flight, as an overlapped write still pending, and goes out just before
  // that thread's own answer or at the end of its dispatch: the client takes
  // both at one wake-up, and the one thread that serves every callback does
  // not pay for waking it.
  if (inst->dispatching && inst->run.load() != sync::CurrentThreadId()) {
    inst->in_flight.assign(message.begin(), message.begin() + length);
    inst->write_pending.store(true);
    return 0;
  }
  const auto started = std::chrono::steady_clock::now();
  err::Code rc = inst->conn->Write(message.data(), length, 0);
  if (rc == err::kTimeout) {
    // The socket is full: the message stays in flight until the client reads.
    inst->in_flight.assign(message.begin(), message.begin() + length);
    inst->write_pending.store(true);
    inst->Wake();
  } else if (rc != 0) {
    LogError("%s failed to write to the pipe - error %d", client->display_name.Get().c_str(), static_cast<int>(rc));
    if (rc == err::kNoData) {
      client->connected.store(0);
      inst->Wake();
    }
  }
  const long took = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (took > kSlowWriteMs) LogWarning("Pipe write operation took %ld msec", took);
  return 0;
}

// With a message in flight the thread also watches for the client's room:
// a poll of the socket and the wake event, then a read that may not wait.
// Else it waits in the read itself, one system call per request as a plain
// blocking server makes, and a stop, a drop or a write left in flight wakes
// it there.
err::Code ReadOrWatch(PipeInstance& inst, pipe::Connection& conn, std::span<std::uint8_t> buffer,
                      std::size_t* got, bool* hung_up) {
  ClientRecord* client = inst.client;
  *hung_up = false;
  if (!inst.write_pending.load()) {
    err::Code rc = conn.ReadUntilWoken(buffer.data(), buffer.size(), got, [&inst, client] {
      return inst.run.load() != 0 && client->connected.load() != 0 && !inst.write_pending.load();
    });
    if (rc == err::kTimeout) inst.wake.Wait(0);
    // A receive that fails for any other reason would fail again at once.
    *hung_up = rc != 0 && rc != err::kTimeout && rc != err::kMoreData && rc != err::kInvalidData;
    return rc;
  }
  pollfd fds[2] = {{conn.fd(), POLLIN | POLLOUT, 0}, {inst.wake.Fd(), POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return errno == EINTR ? err::kTimeout : err::LastError();
  if ((fds[1].revents & POLLIN) != 0) inst.wake.Wait(0);
  if (inst.run.load() == 0 || client->connected.load() == 0) return err::kTimeout;
  if ((fds[0].revents & POLLOUT) != 0 && inst.write_mutex.try_lock_for(kWriteMutexWait)) {
    FinishInFlight(inst, 0);
    inst.write_mutex.unlock();
  }
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return err::kTimeout;
  *hung_up = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
  return conn.Read(buffer.data(), buffer.size(), got, 0);
}

// The instance thread's read loop while the client is connected.
void ServeClient(PipeInstance& inst, pipe::Connection& conn) {
  ClientRecord* client = inst.client;
  std::array<std::uint8_t, kRequestBufferSize> buffer{};
  while (inst.run.load() != 0 && client->connected.load() != 0) {
    std::size_t got = 0;
    bool hung_up = false;
    err::Code rc = ReadOrWatch(inst, conn, buffer, &got, &hung_up);
    if (rc == err::kTimeout) continue;
    if (rc == 0) {
      {
        std::lock_guard<std::timed_mutex> lock(inst.write_mutex);
        inst.dispatching = true;
      }
      PipeDispatchReceived(client, std::span<const std::uint8_t>(buffer.data(), got));
      {
        std::lock_guard<std::timed_mutex> lock(inst.write_mutex);
        inst.dispatching = false;
        FinishInFlight(inst, 0);
      }
    } else if (rc == err::kMoreData) {
      // Longer than a request can be: never dispatched; the rest goes too.
      do {
        rc = conn.Read(buffer.data(), buffer.size(), &got, 0);
      } while (rc == err::kMoreData);
      if (rc == err::kBrokenPipe) client->connected.store(0);
    } else if (rc == err::kBrokenPipe || rc == err::kPipeNotConnected || rc == err::kNoData ||
               rc == err::kInvalidHandle || rc == err::kOperationAborted) {
      client->connected.store(0);
    } else if (hung_up) {
      client->connected.store(0);  // a socket that only fails would keep us spinning
    }
    buffer.fill(0);
  }
}

// Waits until a client comes to this instance; false when the thread is to
// end.
bool AcceptClient(PipeInstance& inst, pipe::Server& server, std::unique_ptr<pipe::Connection>* accepted) {
  const std::uint32_t bit = ClientBit(inst.client->index);
  g_waiting.fetch_or(bit);  // already set for a new instance, whose thread may start late
  bool got = false;
  while (inst.run.load() != 0 && !got) {
    pollfd fds[2] = {{server.fd(), POLLIN, 0}, {inst.wake.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) inst.wake.Wait(0);
    if (inst.run.load() == 0 || (fds[0].revents & POLLIN) == 0) continue;
    if ((g_waiting.load() & (bit - 1)) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a lower instance takes it
      continue;
    }
    err::Code rc = server.Accept(0, accepted);
    if (rc == err::kOperationAborted) break;
    got = rc == 0;  // else the peer was refused or went away
  }
  g_waiting.fetch_and(~bit);
  return got;
}

void InstanceThread(const std::shared_ptr<PipeInstance>& inst, const std::shared_ptr<pipe::Server>& server) {
  ClientRecord* client = inst->client;
  while (inst->run.load() != 0) {
    std::unique_ptr<pipe::Connection> accepted;
    if (!AcceptClient(*inst, *server, &accepted)) break;

    std::shared_ptr<pipe::Connection> conn(std::move(accepted));
    {
      std::lock_guard<std::timed_mutex> lock(inst->write_mutex);
      inst->conn = conn;
      inst->in_flight.clear();
      inst->in_flight_lost = false;
      inst->write_pending.store(false);
    }
    client->generation.fetch_add(1);
    client->connected.store(1);
    inst->serving.store(conn);
    std::string user = conn->UserName();
    client->user_name.Set(EqualNoCase(user, "SYSTEM") ? std::string() : SafeText(user, kNameSize - 1));
    DispatchInternal(client, zbmwire::notice::kClientConnected);

    ServeClient(*inst, *conn);
    inst->serving.store(nullptr);

    DispatchInternal(client, zbmwire::notice::kClientDisconnected);
    client->user_name.Clear();
    client->display_name.Clear();
    client->kind_name.store(nullptr);
    client->kind.store(kKindUnidentified);
    client->connected.store(0);
    inst->timeouts.store(0);
    {
      std::lock_guard<std::timed_mutex> lock(inst->write_mutex);
      inst->conn.reset();
      inst->in_flight.clear();
      inst->write_pending.store(false);
    }
    conn->Close();
  }
  g_waiting.fetch_and(~ClientBit(client->index));
  inst->run.store(0);
}

err::Code EnsureServer(std::shared_ptr<pipe::Server>* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_server) {
    pipe::ServerOptions options;
    options.mode = pipe::Mode::kMessage;
    options.max_instances = kInstances;
    options.in_buffer = kInBuffer;
    options.out_buffer = kOutBuffer;
    options.default_timeout_ms = kDefaultTimeoutMs;
    options.log = [](std::string_view line) { LogWarning("%s", SafeText(line, kLogTextMax).c_str()); };
    std::unique_ptr<pipe::Server> server;
    if (err::Code rc = pipe::Server::Create(zbmwire::kPipeName, options, &server); rc != 0) return rc;
    g_server = std::move(server);
  }
  *out = g_server;
  return 0;
}

// Ends an instance's thread, which disconnects its client first.
void StopInstance(const std::shared_ptr<PipeInstance>& inst) {
  inst->run.store(0);
  inst->Wake();
}

void JoinInstance(const std::shared_ptr<PipeInstance>& inst) {
  if (inst->thread.Id() != sync::CurrentThreadId()) inst->thread.Wait(sync::kInfinite);
  std::shared_ptr<PipeInstance> expected = inst;
  g_instances[inst->client->index].compare_exchange_strong(expected, nullptr);
}

}  // namespace

int PipeInstanceCreate(ClientRecord* client) {
  if (client == nullptr || client->index >= kInstances) return err::kInvalidParameter;
  std::lock_guard<std::recursive_mutex> lifecycle(g_lifecycle_mutex);
  std::shared_ptr<pipe::Server> server;
  if (err::Code rc = EnsureServer(&server); rc != 0) return static_cast<int>(rc);
  auto inst = std::make_shared<PipeInstance>(client);
  if (err::Code rc = inst->wake.Init(sync::Event::ResetMode::kAuto, false); rc != 0) return static_cast<int>(rc);
  // Running before anyone can see it, so that a close finds it running and
  // its stop is never undone.
  inst->run.store(1);
  if (std::shared_ptr<PipeInstance> none; !g_instances[client->index].compare_exchange_strong(none, inst))
    return err::kAlreadyExists;
  g_waiting.fetch_or(ClientBit(client->index));
  err::Code rc = inst->thread.Start([inst, server]() -> std::uint32_t {
    // A stop that came before the thread ran has cleared the flag: keep it.
    std::uint32_t starting = 1;
    inst->run.compare_exchange_strong(starting, sync::CurrentThreadId());
    InstanceThread(inst, server);
    return 0;
  });
  if (rc != 0) {
    g_waiting.fetch_and(~ClientBit(client->index));
    PipeInstanceClose(client);
    return static_cast<int>(rc);
  }
  return 0;
}

int PipeInstanceClose(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  std::lock_guard<std::recursive_mutex> lifecycle(g_lifecycle_mutex);
  std::shared_ptr<PipeInstance> inst = InstanceOf(client);
  if (!inst) return 0;
  StopInstance(inst);
  JoinInstance(inst);
  return 0;
}

int PipeServerStart() {
  std::lock_guard<std::recursive_mutex> lifecycle(g_lifecycle_mutex);
  std::size_t made = 0;
  // A link lost while start-up was still on its way has already stopped a
  // server that was not there yet: no client is served on a dead link.
  if (g_link_lost.load()) {
    LogInfo("Listen for clients - %d pipe instances", 0);
    return 0;
  }
  for (std::uint16_t i = 0; i < kInstances; ++i) {
    ClientRecord& client = g_clients[i];
    client.index = i;
    client.kind.store(kKindUnidentified);
    int rc = PipeInstanceCreate(&client);
    if (rc != 0) {
      if (i == 0) return rc;
      break;
    }
    ++made;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_instance_count = made;
  }
  LogInfo("Listen for clients - %d pipe instances", static_cast<int>(made));
  return 0;
}

void PipeServerStop() {
  std::lock_guard<std::recursive_mutex> lifecycle(g_lifecycle_mutex);
  std::array<std::shared_ptr<PipeInstance>, kInstances> instances;
  std::shared_ptr<pipe::Server> server;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    server = g_server;
  }
  for (std::size_t i = 0; i < kInstances; ++i) instances[i] = g_instances[i].load();
  if (server) server->Cancel();
  for (auto& inst : instances) {
    if (inst) StopInstance(inst);
  }
  for (auto& inst : instances) {
    if (inst) JoinInstance(inst);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_server == server && server) {
    server->Close();
    g_server.reset();
  }
  g_instance_count = 0;
}

std::size_t PipeInstanceCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_instance_count;
}

int PipeWriteMessage(zbmwire::Bytes message, ClientRecord* client) {
  return WriteMessage(message, client, std::nullopt);
}

int ClientSendMessage(ClientRecord* client, zbmwire::Bytes message) {
  if (client == nullptr) return err::kInvalidParameter;
  if (client->index == kInternalClient) {
    InternalCallback callback = client->callback.load();
    return callback != nullptr ? callback(message) : static_cast<int>(err::kInvalidData);
  }
  return PipeWriteMessage(message, client);
}

int ReqSendResponse(ClientRecord* client, std::uint32_t request_id, std::uint16_t response_code,
                    std::uint32_t result, zbmwire::Bytes payload) {
  if (client == nullptr) return err::kInvalidParameter;
  std::vector<std::uint8_t> message;
  if (err::Code rc = zbmwire::EncodeResponse(response_code, request_id, result, payload, &message); rc != 0)
    return static_cast<int>(rc);
  return ClientSendMessage(client, message);
}

int PipeWriteMessageTo(zbmwire::Bytes message, ClientRef ref) {
  ClientRecord* client = ClientOf(ref);
  if (client == nullptr) return err::kInvalidHandleState;
  return WriteMessage(message, client, ref.generation);
}

int ReqSendResponseTo(ClientRef ref, std::uint32_t request_id, std::uint16_t response_code, std::uint32_t result,
                      zbmwire::Bytes payload) {
  ClientRecord* client = ClientOf(ref);
  if (client == nullptr) return err::kInvalidHandleState;
  std::vector<std::uint8_t> message;
  if (err::Code rc = zbmwire::EncodeResponse(response_code, request_id, result, payload, &message); rc != 0)
    return static_cast<int>(rc);
  if (client->index == kInternalClient) return ClientSendMessage(client, message);
  return PipeWriteMessageTo(message, ref);
}

void PipeDispatchReceived(ClientRecord* client, std::span<const std::uint8_t> bytes) {
  if (client == nullptr) return;
  std::uint16_t length = 0, kind = 0;
  const bool whole = bytes.size() <= kRequestBufferSize && zbmwire::GetU16(bytes, zbmwire::kLengthOffset, &length) &&
                     length == bytes.size() && length != 0;
  // Notices are the instance's own (a client came or went); one that arrives
  // on the pipe is a client forging them.
  const bool notice = zbmwire::GetU16(bytes, zbmwire::kKindOffset, &kind) &&
                      kind == static_cast<std::uint16_t>(zbmwire::Kind::kNotice);
  if (whole && !notice && client->connected.load() != 0) {
    client->request.fill(0);
    std::copy(bytes.begin(), bytes.end(), client->request.begin());
    ReqDispatch(client);
  }
  client->request.fill(0);
}

void PipeClientDrop(ClientRecord* client) {
  if (client == nullptr) return;
  client->connected.store(0);
  if (std::shared_ptr<PipeInstance> inst = InstanceOf(client)) inst->Wake();
}

}  // namespace kvt::zbm
