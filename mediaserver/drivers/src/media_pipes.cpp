// Media pipes: a G.711 media channel's audio to and from a byte pipe that the
// channel's client names and connects to. A reader thread per pipe hands
// the client's audio to the DSP a frame at a time; the DSP's output is
// written into the pipe, never waiting more than a millisecond for it.

#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/drivers/driver_channels.h"
#include "outside/zebcsi.h"
#include "platform/pipe.h"

namespace kvt::zbm {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::size_t kPipeNameMax = 20;
constexpr std::uint16_t kFrameUnit = 80;
constexpr std::uint16_t kFrameMax = 160;
constexpr std::size_t kPipeOutBuffer = 8192, kPipeInBuffer = 4096;
constexpr int kPipeDefaultTimeoutMs = 50;
constexpr int kWriteWaitMs = 1;
constexpr std::uint16_t kMediaFrameTag = 1;
constexpr std::uint32_t kG711U = 0x2, kG711A = 0x4;  // the only codecs a pipe carries  // the u16 before each frame handed to the DSP

// One open pipe. The reader and the writers share it; it outlives the row's
// hold on it until the reader has been joined.
struct OpenPipe {
  std::unique_ptr<pipe::Server> server;
  std::mutex connection_lock;  // guards `connection`
  std::shared_ptr<pipe::Connection> connection;
  std::atomic<bool> run{true};
  std::uint16_t frame_size = kFrameUnit;
  std::uint16_t handle = 0;
  std::thread reader;

  std::shared_ptr<pipe::Connection> Connection() {
    std::lock_guard<std::mutex> lock(connection_lock);
    return connection;
  }
  // A pipe still open when the program ends goes with its reader's last
  // reference, on the reader's own thread, which cannot join itself.
  ~OpenPipe() {
    if (reader.joinable()) reader.detach();
  }
};

struct MediaPipeRow {
  std::mutex lock;  // the row, and the write path's tail
  std::shared_ptr<OpenPipe> open;
  bool write_blocked = false;
  bool unconnected_logged = false;
  std::vector<std::uint8_t> tail;  // what the last write could not hand over yet
};

std::array<MediaPipeRow, kDriverSetRows> g_pipes;
std::atomic<int> g_running_readers{0};
std::atomic<bool> g_fifo_refusal_logged{false};

bool NameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The name in the connection block when it is one we serve: the prefix, then
// 1 to 20 plain characters without "..", so no spelling leaves the pipe
// folder.
bool PipeNameOf(const MediaChannelConfig& config, std::string* name) {
  const auto& block = config.connection;
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(block.data(), 0, block.size()));
  if (end == nullptr) return false;
  const std::string_view text(reinterpret_cast<const char*>(block.data()),
                              static_cast<std::size_t>(end - block.data()));
  if (text.substr(0, kPipePrefix.size()) != kPipePrefix) return false;
  const std::string_view rest = text.substr(kPipePrefix.size());
  if (rest.empty() || rest.size() > kPipeNameMax || rest.find("..") != std::string_view::npos) return false;
  for (char c : rest)
    if (!NameCharacter(c)) return false;
  *name = std::string(text);
  return true;
}

// Real-time scheduling for this thread alone, when the system lets us.
void RaiseReaderPriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
  if (!g_fifo_refusal_logged.exchange(true))
    LogWarning("Media pipe readers run at normal priority - real-time scheduling not permitted");
}

void ReaderStarted() {
  if (g_running_readers.fetch_add(1) == 0) {
    if (zebcsi::SwitchLink* csi = Csi()) csi->ThreadPriority(zebcsi::kPriorityTimeCritical);
  }
}

void ReaderEnded() {
  if (g_running_readers.fetch_sub(1) == 1) {
    if (zebcsi::SwitchLink* csi = Csi()) csi->ThreadPriority(zebcsi::kPriorityNormal);
  }
}

void MediaPipeReaderThread(std::shared_ptr<OpenPipe> p) {
  RaiseReaderPriority();
  ReaderStarted();
  std::unique_ptr<pipe::Connection> accepted;
  if (p->run.load() && p->server->Accept(pipe::kInfinite, &accepted) == 0) {
    std::shared_ptr<pipe::Connection> connection(std::move(accepted));
    {
      std::lock_guard<std::mutex> lock(p->connection_lock);
      p->connection = connection;
    }
    std::vector<std::uint8_t> frame(2u + p->frame_size);
    frame[0] = static_cast<std::uint8_t>(kMediaFrameTag & 0xFF);
    frame[1] = static_cast<std::uint8_t>(kMediaFrameTag >> 8);
    std::size_t filled = 0;
    while (p->run.load()) {
      std::size_t got = 0;
      if (connection->Read(frame.data() + 2 + filled, p->frame_size - filled, &got, pipe::kInfinite) != 0) break;
      filled += got;
      if (filled < p->frame_size) continue;
      if (zebcsi::SwitchLink* csi = Csi())
        csi->Send(p->handle, zebcsi::kMedia, frame.data(), static_cast<std::uint16_t>(frame.size()));
      filled = 0;
    }
  }
  p->run.store(false);
  ReaderEnded();
}

// Ends the reader (its blocking accept or read is cancelled), waits for it
// and only then closes the pipe, so no handle is used after its close.
void Shut(const std::shared_ptr<OpenPipe>& p) {
  p->run.store(false);
  p->server->Cancel();
  if (std::shared_ptr<pipe::Connection> c = p->Connection()) c->Cancel();
  if (p->reader.joinable()) p->reader.join();
  if (std::shared_ptr<pipe::Connection> c = p->Connection()) c->Close();
  p->server->Close();
}

}  // namespace

int MediaPipeOpen(std::size_t row, const MediaChannelConfig& config) {
  std::string name;
  if (row >= kDriverSetRows || !PipeNameOf(config, &name)) return err::kInvalidParameter;
  MediaPipeRow& r = g_pipes[row];
  std::lock_guard<std::mutex> lock(r.lock);
  if (r.open != nullptr) return err::kConnectionActive;
  if (config.task_type != kG711A && config.task_type != kG711U) return err::kNotSupported;

  auto p = std::make_shared<OpenPipe>();
  pipe::ServerOptions options;
  options.mode = pipe::Mode::kByte;
  options.max_instances = 1;
  options.in_buffer = kPipeInBuffer;
  options.out_buffer = kPipeOutBuffer;
  options.default_timeout_ms = kPipeDefaultTimeoutMs;
  options.log = [](std::string_view line) { LogWarning("%s", SafeText(line, kLogTextMax).c_str()); };
  err::Code rc = pipe::Server::Create(name, options, &p->server);
  if (rc == err::kPipeBusy) return err::kConnectionActive;  // another live server has the name
  if (rc != 0) return static_cast<int>(rc);

  std::uint16_t frames = 1;
  CodecFrameCount(config.task_type, &frames);
  const unsigned size = kFrameUnit * (frames == 0 ? 1u : frames);
  p->frame_size = static_cast<std::uint16_t>(size > kFrameMax ? kFrameMax : size);
  p->handle = static_cast<std::uint16_t>(row + 1);
  try {
    p->reader = std::thread(MediaPipeReaderThread, p);
  } catch (const std::system_error&) {
    p->server->Close();
    return err::kNotEnoughMemory;
  }
  r.open = std::move(p);
  r.write_blocked = false;
  r.unconnected_logged = false;
  r.tail.clear();
  return 0;
}

int MediaPipeClose(std::size_t row) {
  if (row >= kDriverSetRows) return err::kInvalidParameter;
  std::shared_ptr<OpenPipe> p;
  {
    MediaPipeRow& r = g_pipes[row];
    std::lock_guard<std::mutex> lock(r.lock);
    if (r.open == nullptr) return err::kConnectionInvalid;
    p = std::move(r.open);
    r.tail.clear();
  }
  Shut(p);
  return 0;
}

int MediaPipeWrite(std::size_t row, const std::uint8_t* data, std::uint16_t length) {
  // The first two bytes are the DSP's tag, not audio: a write of them alone
  // would hand the client nothing.
  if (row >= kDriverSetRows || data == nullptr || length <= 2) return err::kInvalidParameter;
  MediaPipeRow& r = g_pipes[row];
  std::lock_guard<std::mutex> lock(r.lock);
  if (r.open == nullptr) return err::kConnectionInvalid;
  const std::shared_ptr<pipe::Connection> c = r.open->Connection();
  if (c == nullptr) {
    // No client has connected yet: like a write on a listening pipe.
    if (!r.unconnected_logged) {
      r.unconnected_logged = true;
      LogError("Failed to write to pipe index %d - error %d", static_cast<int>(row), err::kPipeListening);
    }
    return err::kPipeListening;
  }
  // The previous write: what it could not hand over must go first.
  if (!r.tail.empty()) {
    std::size_t written = 0;
    const err::Code rc = c->Write(r.tail.data(), r.tail.size(), kWriteWaitMs, &written);
    r.tail.erase(r.tail.begin(), r.tail.begin() + static_cast<std::ptrdiff_t>(written));
    if (rc == err::kTimeout) {
      if (!r.write_blocked) LogError("Failed to write to pipe index %d - timeout", static_cast<int>(row));
      r.write_blocked = true;
      return err::kTimeout;
    }
    if (rc != 0) {
      r.tail.clear();
      LogError("Failed to write to pipe index %d - error %d", static_cast<int>(row), static_cast<int>(rc));
      return static_cast<int>(rc);
    }
  }
  if (r.write_blocked) {
    r.write_blocked = false;
    LogError("Pipe index %d able to receive data again", static_cast<int>(row));
  }
  std::size_t written = 0;
  const err::Code rc = c->Write(data + 2, length - 2u, 0, &written);
  if (rc == err::kTimeout) {
    // Pending: the rest goes out before the next frame.
    r.tail.assign(data + 2 + written, data + length);
    return 0;
  }
  if (rc != 0) {
    LogError("Failed to write to pipe index %d - error %d", static_cast<int>(row), static_cast<int>(rc));
    return static_cast<int>(rc);
  }
  return 0;
}

int MediaPipeRunningReaders() { return g_running_readers.load(); }

}  // namespace kvt::zbm
