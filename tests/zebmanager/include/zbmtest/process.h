#pragma once
// zebmanager and kvt-core-emu as real processes in the caller's private
// root (testsupport::TempRoot), and zebmanager's log as a test reads it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mediaserver/testsupport/client.h"
#include "testsupport/child_process.h"

namespace kvt::zbmtest {

class Processes {
 public:
  explicit Processes(std::filesystem::path root) : root_(std::move(root)) {}
  // Stops zebmanager (SIGTERM) and then the core.
  ~Processes();
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // A program of the build's bin folder, its output in the root.
  std::unique_ptr<testsupport::ChildProcess> Start(std::vector<std::string> argv, const std::string& output) const;
  // kvt-core-emu with `args`; true once its control socket answers.
  bool StartCore(std::vector<std::string> args = {});
  void StartZebManager(std::vector<std::string> args = {"--service"});
  // SIGTERM to a zebmanager that runs, and its exit status (10 s at most);
  // nullopt when none runs.
  std::optional<int> StopZebManager();
  testsupport::ChildProcess* core() { return core_.get(); }
  testsupport::ChildProcess* zebmanager() { return zbm_.get(); }

  std::filesystem::path LogFile() const { return root_ / "logs" / "Qrv" / "ZebManager.log"; }
  std::string Log() const;
  // The texts of the log's lines, without time, process and severity.
  std::vector<std::string> LogTexts() const;
  // The lines that hold `text`.
  std::size_t CountInLog(const std::string& text) const;
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Connects `client` once zebmanager serves its pipe (it answers a request
  // it does not know) and identifies it as `file`; false when that did not
  // happen within `within`.
  bool ServeClient(Client* client, const std::string& file,
                   std::chrono::milliseconds within = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path root_;
  std::unique_ptr<testsupport::ChildProcess> core_;
  std::unique_ptr<testsupport::ChildProcess> zbm_;
};

}  // namespace kvt::zbmtest
