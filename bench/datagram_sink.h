/*
 * Binds a UDP socket to a loopback port the kernel picks and leaves that port in `address`, where
 * senders find it, while a thread drains the socket until destruction.
 */
#pragma once
// The sets' end for VORX benchmarks: a loopback socket whose own thread
// takes every datagram and throws it away.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

struct DatagramSink {
  int fd = -1;
  sockaddr_in address{};
  std::atomic<bool> stop{false};
  std::thread reader;
  DatagramSink() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // With 100 ms at most in each recv, the reader looks at `stop` again even when nothing
    // arrives.
    timeval wait{0, 100000};
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    reader = std::thread([this] {
      char buffer[2048];
      while (!stop) ::recv(fd, buffer, sizeof buffer, 0);
    });
  }
  ~DatagramSink() {
    stop = true;
    // Joined before the close, so the thread cannot read a descriptor number that has since been
    // reused.
    reader.join();
    ::close(fd);
  }
  DatagramSink(const DatagramSink&) = delete;
  DatagramSink& operator=(const DatagramSink&) = delete;
};
