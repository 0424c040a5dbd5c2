#pragma once
// What /proc shows of a running process: its resident memory and its open
// descriptors, for soaks that watch them stay flat.

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvt::bench {

struct ProcessSample {
  bool alive = false;  // in /proc and not a zombie
  long rss_kb = -1;
  long fds = -1;
};

inline ProcessSample SampleProcess(pid_t pid) {
  ProcessSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  FILE* status = std::fopen((dir + "/status").c_str(), "r");
  if (status == nullptr) return s;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "State:", 6) == 0) s.alive = std::strchr(line + 6, 'Z') == nullptr;
    if (std::strncmp(line, "VmRSS:", 6) == 0) s.rss_kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(status);
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  if (!ec) s.fds = n;
  return s;
}

}  // namespace kvt::bench
