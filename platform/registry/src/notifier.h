#pragma once
// The process's notifier thread. It holds a connection of its own and, while
// any notification is armed, looks at PRAGMA data_version every few
// milliseconds: that number moves when any other connection, in this or
// another process, commits. Then it reads the change counters of each
// watched key and runs the callbacks of those that moved.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tree.h"

namespace kvt::registry::detail {

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  static std::shared_ptr<Notifier> Start(std::filesystem::path file);
  ~Notifier();

  // `base` is the key's counters read when the caller armed it.
  void Arm(std::uint64_t handle, std::int64_t key, bool subtree, std::uint32_t filter, const Counters& base,
           std::function<void()> callback);
  // Drops the notifications armed through `handle`; waits for one of their
  // callbacks that is running, unless called from that callback.
  void Cancel(std::uint64_t handle);
  // A commit of this process: look now rather than at the next poll.
  void Poke();
  // Ends the thread and drops every notification.
  void Stop();

 private:
  struct Watch {
    std::uint64_t handle;
    std::int64_t key;
    bool subtree;
    std::uint32_t filter;
    Counters base;
    std::function<void()> callback;
  };

  explicit Notifier(std::filesystem::path file) : file_(std::move(file)) {}
  void Run();
  // The watches whose key changed, taken out of the list.
  std::vector<Watch> Collect(Db& db);
  static bool Changed(const Watch& watch, const Counters& now);

  const std::filesystem::path file_;
  std::mutex mu_;
  std::condition_variable wake_;     // the thread: work, poke or stop
  std::condition_variable settled_;  // Cancel: a callback finished
  std::vector<Watch> watches_;
  bool poked_ = false;
  bool stop_ = false;
  std::uint64_t running_ = 0;  // handle whose callback runs now, 0 none
  std::thread thread_;
};

}  // namespace kvt::registry::detail
