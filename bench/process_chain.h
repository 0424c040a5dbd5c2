#pragma once
// The whole chain as real processes for the benchmarks that drive emulated
// sets through it: kvt-core-emu, zebmanager and vorx in a private root, each
// with its output in a file there, stopped in the reverse order at the end;
// and the raw seqpacket round trip that stands beside the pipe hops.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "testsupport/child_process.h"
#include "testsupport/notify_socket.h"
#include "testsupport/ports.h"
#include "testsupport/temp_root.h"

namespace kvt::bench {

struct ProcessChain {
  kvt::testsupport::TempRoot root;
  std::uint16_t port = kvt::testsupport::FreeUdpPort();  // VORX's HVOPort1
  std::unique_ptr<kvt::testsupport::ChildProcess> core, zbm, vorx;

  // A program of the build's bin/ with its output in `output` under the root.
  std::unique_ptr<kvt::testsupport::ChildProcess> Start(std::vector<std::string> argv, const std::string& output,
                                                        std::map<std::string, std::string> env = {}) {
    argv[0] = (kvt::testsupport::BinDir() / argv[0]).string();
    return std::make_unique<kvt::testsupport::ChildProcess>(
        kvt::testsupport::ChildProcess::Options{std::move(argv), std::move(env), root.path() / output});
  }

  // zebmanager as a service, once it has said it is ready.
  bool StartZebManager(const std::string& output) {
    using namespace std::chrono_literals;
    kvt::testsupport::NotifySocket ready(root.path() / "zbm.notify");
    zbm = Start({"zebmanager", "--service"}, output, {{"NOTIFY_SOCKET", ready.path()}});
    return ready.Next(30s) == "READY=1";
  }

  ~ProcessChain() {
    using namespace std::chrono_literals;
    for (auto* child : {&vorx, &zbm, &core}) {
      if (*child && (*child)->Running()) {
        (*child)->Signal(SIGTERM);
        (*child)->Wait(15s);
      }
    }
    kvt::registry::CloseDatabase();
  }
};

// `count` round trips of a `size`-byte message over a Unix seqpacket pair
// with an echoing thread, in microseconds; fewer when the pair fails.
inline std::vector<double> RawSeqpacketRoundTrips(int count, std::size_t size) {
  using Clock = std::chrono::steady_clock;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return {};
  std::thread echo([fd = fds[1], count] {
    char buffer[256];
    for (int i = 0; i < count; ++i) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(fd, buffer, static_cast<std::size_t>(n), 0) != n) return;
    }
  });
  std::vector<double> out;
  std::vector<char> message(size);
  const auto sent = static_cast<ssize_t>(size);
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (::send(fds[0], message.data(), size, 0) != sent || ::recv(fds[0], message.data(), size, 0) != sent) break;
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::shutdown(fds[0], SHUT_RDWR);  // an echo still waiting after a failure ends
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

}  // namespace kvt::bench
