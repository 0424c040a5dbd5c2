#pragma once
// The whole chain as real processes for the benchmarks that drive emulated
// sets through it: kvt-core-emu, zebmanager and vorx in a private root, each
// with its output in a file there, stopped in the reverse order at the end;
// and the raw seqpacket round trip that stands beside the pipe hops.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "sim/core_control.h"
#include "testsupport/child_process.h"
#include "testsupport/notify_socket.h"
#include "testsupport/ports.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::bench {

struct ProcessChain {
  kvt::testsupport::TempRoot root;
  std::uint16_t port = kvt::testsupport::FreeUdpPort();  // VORX's HVOPort1
  std::unique_ptr<kvt::testsupport::ChildProcess> core, zbm, vorx;

  // A program of the build's bin/ with its output in `output` under the root.
  std::unique_ptr<kvt::testsupport::ChildProcess> Start(std::vector<std::string> argv, const std::string& output,
                                                        std::map<std::string, std::string> env = {}) {
    return kvt::testsupport::StartProgram(std::move(argv), root.path() / output, std::move(env));
  }

  // zebmanager as a service, once it has said it is ready.
  bool StartZebManager(const std::string& output) {
    using namespace std::chrono_literals;
    kvt::testsupport::NotifySocket ready(root.path() / "zbm.notify");
    zbm = Start({"zebmanager", "--service"}, output, {{"NOTIFY_SOCKET", ready.path()}});
    return ready.Next(30s) == "READY=1";
  }

  // The three programs with sets registering by automatic DN assignment,
  // zebmanager publishing the loopback address; true once vorx has the
  // core's information. Without the VDI multiplexer its switch-link channel
  // is free for the 92nd set.
  bool UpWithAutoDn(bool vdi_mux = true) {
    using namespace std::chrono_literals;
    namespace registry = kvt::registry;
    registry::Key vorx_key, zbm_key;
    if (registry::CreateKey("SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration", &vorx_key) != 0 ||
        registry::CreateKey("SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration", &zbm_key) != 0)
      return false;
    const std::uint32_t hvo = port, published = ntohl(inet_addr("127.0.0.1")), off = 0;
    const std::uint8_t on = 1;
    vorx_key.SetValue("HVOPort1", registry::kDword, &hvo, sizeof hvo);
    vorx_key.SetValue("RegistrationMode", registry::kBinary, &on, 1);
    vorx_key.SetValue("AutoAssignDn", registry::kBinary, &on, 1);
    vorx_key.SetValue("RegistrationPassword", registry::kSz, "", 1);
    zbm_key.SetValue("PublishedIpAddress", registry::kDword, &published, sizeof published);
    if (!vdi_mux && zbm_key.SetValue("StartVdiMux", registry::kDword, &off, sizeof off) != 0) return false;
    registry::CloseDatabase();
    core = Start({"kvt-core-emu"}, "kvt-core-emu.out");
    kvt::sim::CoreControl control;
    if (control.Connect(10000) != 0) return false;
    if (!StartZebManager("zebmanager.out")) return false;
    vorx = Start({"vorx", "--service"}, "vorx.out");
    return kvt::testsupport::WaitForText(root.log_folder() / "VORX.log", "CORE RAS received all information", 30s);
  }

  ~ProcessChain() {
    kvt::testsupport::StopInOrder({&vorx, &zbm, &core});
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
