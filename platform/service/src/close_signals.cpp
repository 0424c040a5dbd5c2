#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal.h"

namespace kvt::service {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
constexpr unsigned char kStopByte = 0;

// The write end of the running CloseSignals' pipe; -1 when none runs.
std::atomic<int> g_write_fd{-1};
struct sigaction g_previous[2];

// All the handler does: one byte that names the signal. A full pipe loses
// the byte, but then a close is already on its way.
void OnSignal(int signal_number) {
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

err::Code CloseSignals::Start(std::function<void(int signal)> on_close) {
  if (started_ || !on_close) return err::kInvalidParameter;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return err::LastError();
  int expected = -1;
  if (!g_write_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return err::kAlreadyExists;
  }
  read_fd_ = fds[0];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
  // A signal blocked by whoever started us would never arrive.
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int s : kSignals) sigaddset(&wanted, s);
  ::pthread_sigmask(SIG_UNBLOCK, &wanted, nullptr);

  started_ = true;
  thread_ = std::thread([fd = read_fd_, on_close = std::move(on_close)] {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      unsigned char byte = 0;
      ssize_t n = ::read(fd, &byte, 1);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      if (byte == kStopByte) return;
      on_close(byte);
    }
  });
  return err::kSuccess;
}

void CloseSignals::Stop() {
  if (!started_) return;
  started_ = false;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  int write_fd = g_write_fd.exchange(-1);
  if (write_fd >= 0) {
    unsigned char byte = kStopByte;
    // The pipe may be full of signal bytes; closing it ends the thread too.
    [[maybe_unused]] ssize_t n = ::write(write_fd, &byte, 1);
    ::close(write_fd);
  }
  if (thread_.joinable()) thread_.join();
  ::close(read_fd_);
  read_fd_ = -1;
}

err::Code CloseWaiter::Start() {
  return signals_.Start([this](int) {
    std::lock_guard lock(mutex_);
    closing_ = true;
    closed_.notify_all();
  });
}

void CloseWaiter::Wait() {
  std::unique_lock lock(mutex_);
  closed_.wait(lock, [this] { return closing_; });
}

}  // namespace kvt::service
