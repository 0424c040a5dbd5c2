#pragma once
// Lines that a datagram from a sender who is no known set makes VORX log are
// limited per sender and kind, so that untrusted input cannot fill the disk:
// the first few of each kind pass, the rest are counted, and the sender's
// count is logged at most once a minute ("*** 19997 similar lines from 10.7.0.66
// suppressed.\r\n") and at the end of the run. Lines about known sets, and
// warning and fatal lines, are never held back.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvt::vorx {

// The table behind the limit, on explicit time.
class LineLimit {
 public:
  struct Options {
    unsigned first = 3;                  // lines of one sender and kind that pass
    std::uint64_t report_ms = 60000;     // at most one count per sender and kind this often
    std::size_t senders = 256;           // entries; past them all new senders share one
  };
  // A sender of the shared entry.
  static constexpr std::uint64_t kOtherSenders = ~std::uint64_t{0};

  LineLimit() : LineLimit(Options{}) {}
  explicit LineLimit(Options options) : options_(options) {}

  struct Verdict {
    bool write = false;
    std::uint64_t sender = 0;          // the entry's sender (kOtherSenders when shared)
    std::uint64_t report = 0;          // the sender's lines suppressed, to report before this one; 0 none
  };
  // `sender` is the sender's address (SenderKey); `kind` the line's
  // beginning with each number as '#' (KindOf).
  Verdict Admit(std::uint64_t sender, std::string_view kind, std::uint64_t now_ms);
  // Every count not yet reported, once: {sender, count}.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> TakeCounts();

  static std::uint64_t SenderKey(const sockaddr_in& sender);
  static std::string KindOf(std::string_view text);

 private:
  struct Sender {
    std::map<std::string, unsigned, std::less<>> written;  // lines written, by kind
    std::uint64_t suppressed = 0;  // since the last report
    std::uint64_t since_ms = 0;    // the last report, or the first suppression after it
    std::uint64_t last_ms = 0;     // the last line
  };
  void MakeRoom(std::uint64_t now_ms);

  Options options_;
  std::map<std::uint64_t, Sender> senders_;
};

// While one lives on a thread, what that thread logs was caused by a
// datagram from `sender`, who is no known set.
class StrangerLogScope {
 public:
  explicit StrangerLogScope(const sockaddr_in& sender);
  ~StrangerLogScope();
  // The sender has just become a set row: the rest of what this thread logs
  // for the datagram is about a known set.
  static void SenderKnown();
  StrangerLogScope(const StrangerLogScope&) = delete;
  StrangerLogScope& operator=(const StrangerLogScope&) = delete;

 private:
  const sockaddr_in* previous_;
  sockaddr_in sender_;
};

// For the log function: false when the line is held back. A count due is
// logged (through `write`) before the line.
bool AdmitStrangerLine(const char* text, std::uint16_t severity, void (*write)(const char* text));
// Logs every count not yet reported (at the end of the run).
void ReportStrangerCounts(void (*write)(const char* text));

}  // namespace kvt::vorx
