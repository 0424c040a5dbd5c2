/*
 * Runs kvt-core-emu and zebmanager as child processes for tests and reads back what zebmanager
 * logs. Each program's output goes to its own file under root_. The core is meant to be up first:
 * StartCore reports whether its control connection answered, while StartZebManager returns at once
 * and leaves the waiting to WaitLog or ServeClient.
 */
#include "zbmtest/process.h"

#include <signal.h>

#include <sstream>
#include <thread>

#include "sim/core_control.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::zbmtest {

// zebmanager is listed before the core it talks to.
Processes::~Processes() { testsupport::StopInOrder({&zbm_, &core_}, std::chrono::seconds(10)); }

std::unique_ptr<testsupport::ChildProcess> Processes::Start(std::vector<std::string> argv,
                                                            const std::string& output) const {
  return testsupport::StartProgram(std::move(argv), root_ / output);
}

bool Processes::StartCore(std::vector<std::string> args) {
  args.insert(args.begin(), "kvt-core-emu");
  core_ = Start(std::move(args), "core.out");
  sim::CoreControl control;
  // The connection is just a readiness probe and ends with this local object; a test opens its
  // own.
  return control.Connect(5000) == 0;
}

void Processes::StartZebManager(std::vector<std::string> args) {
  args.insert(args.begin(), "zebmanager");
  zbm_ = Start(std::move(args), "zbm.out");
}

std::optional<int> Processes::StopZebManager() {
  // No value means there was nothing to stop; -1 below means it did not end within 10 seconds.
  if (!zbm_ || !zbm_->Running()) return std::nullopt;
  zbm_->Signal(SIGTERM);
  return zbm_->Wait(std::chrono::seconds(10)).value_or(-1);
}

std::string Processes::Log() const { return testsupport::ReadFile(LogFile()); }

std::vector<std::string> Processes::LogTexts() const {
  std::vector<std::string> texts;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    // The marker is 7 characters long, so at + 7 is where the message starts; lines without it are
    // dropped.
    if (const std::size_t at = line.find(" ZBM - "); at != std::string::npos) texts.push_back(line.substr(at + 7));
  }
  return texts;
}

std::size_t Processes::CountInLog(const std::string& text) const {
  std::size_t n = 0;
  // Counts lines, so a line holding the text twice adds one.
  for (const std::string& line : LogTexts()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool Processes::WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return testsupport::WaitForText(LogFile(), text, timeout);
}

bool Processes::ServeClient(Client* client, const std::string& file, std::chrono::milliseconds within) const {
  constexpr std::uint16_t kUnknown = 0x99;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    // An answer to this probe, even to an unknown code, shows that requests are being served.
    // Until then each round connects afresh; after it, Identify decides the result without another
    // try.
    if (client->Connect(1000) == 0 && client->Request(kUnknown, 0) == 0 &&
        client->WaitResponse(zbmwire::ResponseCode(kUnknown), 0, 1000))
      return client->Identify(file) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kvt::zbmtest
