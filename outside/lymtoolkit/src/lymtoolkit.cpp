// The remote gateway's pipe on the platform's message pipes: one server, one
// client at a time, handles in a table so that a close from another thread
// never frees what a blocked call still uses.

#include "outside/lymtoolkit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kvt::lym {
namespace {

struct Pipe {
  std::unique_ptr<pipe::Server> server;
  std::mutex mutex;  // guards connection
  std::shared_ptr<pipe::Connection> connection;
  std::atomic<bool> closed{false};

  // Copies the pointer under the lock and lets go, so a blocked read keeps its connection alive
  // without holding the mutex that LymClosePipe needs to reach it.
  std::shared_ptr<pipe::Connection> Client() {
    std::lock_guard lock(mutex);
    return connection;
  }
};

std::mutex g_table_mutex;
std::map<LymHandle, std::shared_ptr<Pipe>> g_pipes;
// Counts up and never goes back, so a closed handle stays unknown to Find instead of naming a
// newer pipe. Guarded by g_table_mutex.
LymHandle g_next_handle = 1;
thread_local err::Code t_last_error = 0;

std::shared_ptr<Pipe> Find(LymHandle handle) {
  std::lock_guard lock(g_table_mutex);
  const auto it = g_pipes.find(handle);
  return it == g_pipes.end() ? nullptr : it->second;
}

}  // namespace

LymHandle LymCreateNamedPipe(std::string_view name, const LymPipeAccess& access) {
  pipe::ServerOptions options;
  options.mode = pipe::Mode::kMessage;
  options.max_instances = 1;
  options.in_buffer = 8192;
  options.out_buffer = 8192;
  options.admin_group = "";
  options.sole_account = access.account.value_or(::geteuid());
  options.socket_mode = 0600;
  options.log = access.log;
  auto made = std::make_shared<Pipe>();
  if (const err::Code rc = pipe::Server::Create(name, options, &made->server); rc != 0) {
    // Set on failure alone: a later success leaves the older code in place.
    t_last_error = rc;
    return kLymInvalidHandle;
  }
  std::lock_guard lock(g_table_mutex);
  const LymHandle handle = g_next_handle++;
  g_pipes.emplace(handle, std::move(made));
  return handle;
}

err::Code LymLastError() { return t_last_error; }

err::Code LymWaitForClient(LymHandle handle, int timeout_ms) {
  const std::shared_ptr<Pipe> p = Find(handle);
  if (!p) return err::kInvalidHandle;
  if (p->closed) return err::kOperationAborted;
  // connection stays set until LymClosePipe takes it, even once reads report that the client has
  // gone.
  if (p->Client()) return err::kInvalidData;
  std::unique_ptr<pipe::Connection> accepted;
  const err::Code rc = p->server->Accept(timeout_ms < 0 ? pipe::kInfinite : timeout_ms, &accepted);
  if (rc != 0) return rc;
  std::lock_guard lock(p->mutex);
  // A close may have run between Accept returning and this lock. It found no connection to take,
  // so the new one is closed here; stored, it would stay open on a pipe that has left the table.
  if (p->closed) {
    accepted->Close();
    return err::kOperationAborted;
  }
  p->connection = std::move(accepted);
  return 0;
}

err::Code LymNamedPipeRead(LymHandle handle, void* buffer, std::uint32_t size, std::uint32_t* bytes_read) {
  if (bytes_read) *bytes_read = 0;
  if (buffer == nullptr || size == 0 || bytes_read == nullptr) return err::kInvalidParameter;
  const std::shared_ptr<Pipe> p = Find(handle);
  if (!p) return err::kInvalidHandle;
  const std::shared_ptr<pipe::Connection> c = p->Client();
  // No connection has two causes: LymClosePipe took it, or no client has come yet.
  if (!c) return p->closed ? err::kOperationAborted : err::kPipeNotConnected;
  std::size_t got = 0;
  err::Code rc = c->Read(buffer, std::min<std::size_t>(size, kLymMaxRead), &got, pipe::kInfinite);
  if (rc == err::kMoreData) {
    // More than one message may carry: the rest is not ours to read.
    std::vector<unsigned char> rest(kLymMaxRead);
    std::size_t dropped = 0;
    // Reads on to the message's end, so the next call starts at the next message. Of 1358 bytes,
    // with a large enough buffer, 1308 are kept and one turn drops 50. A failure here fails the
    // whole call, with *bytes_read still 0.
    do {
      rc = c->Read(rest.data(), rest.size(), &dropped, pipe::kInfinite);
    } while (rc == err::kMoreData);
    if (rc != 0) return rc;
  } else if (rc != 0) {
    return rc;
  }
  *bytes_read = static_cast<std::uint32_t>(got);
  return 0;
}

err::Code LymNamedPipeWrite(LymHandle handle, const void* buffer, std::uint32_t length) {
  if (buffer == nullptr || length == 0) return err::kInvalidParameter;
  const std::shared_ptr<Pipe> p = Find(handle);
  if (!p) return err::kInvalidHandle;
  const std::shared_ptr<pipe::Connection> c = p->Client();
  if (!c) return err::kPipeNotConnected;
  return c->Write(buffer, length, kLymWriteTimeoutMs);
}

err::Code LymClosePipe(LymHandle handle) {
  std::shared_ptr<Pipe> p;
  {
    std::lock_guard lock(g_table_mutex);
    const auto it = g_pipes.find(handle);
    if (it == g_pipes.end()) return err::kInvalidHandle;
    // Taken out under the table lock, so of two closes racing on one handle the second gets
    // kInvalidHandle.
    p = std::move(it->second);
    g_pipes.erase(it);
  }
  std::shared_ptr<pipe::Connection> c;
  {
    std::lock_guard lock(p->mutex);
    // Flag and connection change under one lock, which the check after Accept in LymWaitForClient
    // relies on.
    p->closed = true;
    c = std::move(p->connection);
  }
  if (c) c->Close();
  p->server->Close();
  return 0;
}

}  // namespace kvt::lym
