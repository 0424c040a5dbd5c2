#pragma once
// The core's end of the switch link: the message pipe that ZebCsi connects
// to, one link at a time, each frame handed to the emulator.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "sim/core_emulator.h"

namespace kvt::sim {

class LinkServer {
 public:
  LinkServer(CoreEmulator& core, pipe::LogFn log) : core_(core), log_(std::move(log)) {}
  ~LinkServer() { Stop(); }
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  err::Code Start(const std::string& pipe_name);
  void Stop();

 private:
  void Run();
  void Serve(const std::shared_ptr<pipe::Connection>& connection);

  CoreEmulator& core_;
  pipe::LogFn log_;
  std::unique_ptr<pipe::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::shared_ptr<pipe::Connection> current_;
};

}  // namespace kvt::sim
