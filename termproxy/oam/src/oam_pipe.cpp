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

std::mutex g_mutex;  // the slots, the server and the two flags
std::array<Instance, kOamInstances> g_instances;
std::unique_ptr<pipe::Server> g_server;
bool g_shutting_down = false;
bool g_listener_pending = false;

// `before` the number `after`.
void LogNumber(const char* before, int value, const char* after) {
  LogMessage((before + std::to_string(value) + after).c_str(), kSevInfo);
}

void OpenNextOamPipe() {
  if (const err::Code rc = OpenOamPipe(); rc != 0) LogNumber("** OpenOAMpipe failure; error ", rc, ".\r\n");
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

void RunInstance(int number) {
  for (;;) {
    pipe::Server* server = nullptr;
    {
      std::lock_guard lock(g_mutex);
      if (!g_instances[number].run || !g_server) break;
      server = g_server.get();
      g_listener_pending = true;
    }
    std::unique_ptr<pipe::Connection> accepted;
    const err::Code rc = server->Accept(pipe::kInfinite, &accepted);
    std::shared_ptr<pipe::Connection> connection(std::move(accepted));
    {
      std::lock_guard lock(g_mutex);
      g_listener_pending = false;
      Instance& self = g_instances[number];
      if (rc != 0 || !self.run) {
        if (connection) connection->Close();
        if (rc != 0 && rc != kCancelled) LogNumber("** OAM pipe instance failed to connect; error ", rc, ".\r\n");
        break;
      }
      self.connected = true;
      self.user = connection->UserName();
      self.connection = connection;
    }
    LogNumber("Opening OAnM pipe instance ", number, "\r\n");
    OpenNextOamPipe();
    Serve(number, *connection);
    connection->Close();
    OnOamInstanceClosed(number);
    LogNumber("Closing OAnM pipe instance ", number, "\r\n");
    std::lock_guard lock(g_mutex);
    Instance& self = g_instances[number];
    self.connected = false;
    self.connection.reset();
    self.user.clear();
    // Another instance listens already: this one is done.
    if (g_listener_pending || g_shutting_down) break;
  }
  std::lock_guard lock(g_mutex);
  g_instances[number].run = false;
  g_instances[number].in_use = false;
}

}  // namespace

err::Code OpenOamPipe() {
  std::thread finished;
  err::Code result = 0;
  {
    std::lock_guard lock(g_mutex);
    if (g_shutting_down) return 0;
    int number = -1;
    for (int i = 0; i < kOamInstances && number < 0; ++i) {
      if (!g_instances[i].in_use) number = i;
    }
    if (number < 0) return kNoMoreInstances;
    if (!g_server) {
      pipe::ServerOptions options;
      options.mode = pipe::Mode::kMessage;
      options.max_instances = kOamInstances;
      options.in_buffer = 1024;
      options.out_buffer = 1024;
      options.default_timeout_ms = 50;
      options.log = [](std::string_view line) { LogMessage((std::string(line) + "\r\n").c_str(), kSevInfo); };
      result = pipe::Server::Create(kOamPipeName, options, &g_server);
      if (result != 0) return result;
    }
    Instance& slot = g_instances[number];
    finished = std::move(slot.thread);  // a thread that freed this slot and is leaving
    slot = Instance{};
    slot.in_use = true;
    slot.run = true;
    try {
      slot.thread = std::thread(RunInstance, number);
    } catch (const std::system_error& e) {
      slot = Instance{};
      result = e.code().value();
    }
  }
  if (finished.joinable()) finished.join();
  return result;
}

void CloseOamPipes() {
  std::array<std::thread, kOamInstances> threads;
  {
    std::lock_guard lock(g_mutex);
    g_shutting_down = true;
    if (g_server) g_server->Cancel();
    for (Instance& instance : g_instances) {
      instance.run = false;
      if (instance.connection) instance.connection->Cancel();
    }
    for (int i = 0; i < kOamInstances; ++i) threads[i] = std::move(g_instances[i].thread);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(g_mutex);
  if (g_server) g_server->Close();
  g_server.reset();
  for (Instance& instance : g_instances) instance = Instance{};
  g_listener_pending = false;
  g_shutting_down = false;
}

err::Code WriteOamPipe(const void* data, int length, int instance) {
  if (length <= 0) return err::kInvalidParameter;
  if (instance < 0 || instance >= kOamInstances) return err::kInvalidHandle;
  std::shared_ptr<pipe::Connection> connection;
  {
    std::lock_guard lock(g_mutex);
    connection = g_instances[instance].connection;
  }
  if (!connection) return err::kInvalidHandle;
  return WriteTo(*connection, data, static_cast<std::size_t>(length));
}

int OamInstancesInUse() {
  std::lock_guard lock(g_mutex);
  int n = 0;
  for (const Instance& instance : g_instances) n += instance.in_use ? 1 : 0;
  return n;
}

}  // namespace kvt::vorx
