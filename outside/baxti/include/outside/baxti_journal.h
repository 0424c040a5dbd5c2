#pragma once
// Every BAXTI_ call and every callback, in the order they began: kept in
// memory for tests (the latest kKept entries) and, when asked, written line by
// line to a file under $KVT_ROOT.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside/baxti.h"
#include "platform/errors.h"

namespace kvt::baxti {

class Journal {
 public:
  enum class Kind : std::uint8_t {
    kCall,      // a BAXTI_ function; result is its result
    kCallback,  // BAXTI called the framework (journaled before it runs)
    kReturn,    // a create callback returned: result, and the id it gave as the one arg
  };

  struct Entry {
    std::uint64_t seq = 0;
    Kind kind = Kind::kCall;
    std::string name;                // "BAXTI_Register", "OnPathOpen"
    std::vector<std::int64_t> args;  // in the order of the C arguments; records go to `caps`
    std::vector<CapSet> caps;        // capability sets passed, in order
    std::int64_t result = 0;
    std::string note;   // texts returned, a skipped callback
    bool done = false;  // a call's result is known

    // "#12 call BAXTI_Register(1, 5, 3) = 0"
    std::string Line() const;
  };

  static constexpr std::size_t kKept = 16384;

  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // A call starts: its number is taken now, so whatever it causes comes after.
  std::uint64_t Begin(Entry entry);
  void Finish(std::uint64_t seq, std::int64_t result, std::string note = {});
  // An entry that is complete at once (callbacks).
  std::uint64_t Add(Entry entry);

  // Completed entries numbered above `after`, oldest first.
  std::vector<Entry> Entries(std::uint64_t after = 0) const;
  std::vector<Entry> Find(std::string_view name, std::uint64_t after = 0) const;
  std::size_t Count(std::string_view name, std::uint64_t after = 0) const;
  // The first completed entry above `after` with that name (and matching).
  std::optional<Entry> WaitFor(std::string_view name, std::chrono::milliseconds timeout,
                               std::uint64_t after = 0,
                               const std::function<bool(const Entry&)>& match = {}) const;
  // The number of the latest entry begun.
  std::uint64_t LastSeq() const;
  // Forgets the kept entries; numbering goes on.
  void Clear();

  // Writes every later entry to $KVT_ROOT/<relative_name>, replacing the file.
  // 87 for an empty or absolute name or one that climbs with "..".
  err::Code OpenFile(std::string_view relative_name);
  void CloseFile();
  bool FileOpen() const;

 private:
  Entry* FindLocked(std::uint64_t seq);
  void WriteLocked(const Entry& entry);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<Entry> entries_;
  std::uint64_t last_ = 0;
  std::FILE* file_ = nullptr;
};

// The one journal of the process.
Journal& GetJournal();

}  // namespace kvt::baxti
