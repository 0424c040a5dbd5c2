/*
 * Keeps unknown senders from flooding the log. A StrangerLogScope marks the current thread as
 * working for one sender, and AdmitStrangerLine then asks a shared LineLimit whether a line may be
 * written. Lines held back are counted per sender, and the count is written later in their place,
 * either during a later admission or through ReportStrangerCounts.
 */
#include "termproxy/diag/stranger_log.h"

#include <arpa/inet.h>

#include <cstdio>

#include "platform/clock.h"

namespace kvt::vorx {

std::uint64_t LineLimit::SenderKey(const sockaddr_in& sender) {
  // By address alone: fresh ports of one host do not each buy their few lines.
  return ntohl(sender.sin_addr.s_addr);
}

std::string LineLimit::KindOf(std::string_view text) {
  // Numbers (addresses, ports, sizes) vary within one kind; the bytes that
  // some lines show at their end lie past the part kept.
  std::string kind;
  for (std::size_t i = 0; i < text.size() && kind.size() < 64; ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) {
      kind += text[i];
    } else if (kind.empty() || kind.back() != '#') {
      kind += '#';
    }
  }
  return kind;
}

void LineLimit::MakeRoom(std::uint64_t now_ms) {
  // Senders quiet for a report period with nothing left to report go first.
  for (auto it = senders_.begin(); it != senders_.end();) {
    const bool idle = now_ms - it->second.last_ms >= options_.report_ms && it->second.suppressed == 0;
    // The shared entry stays even when idle. Going on from what erase returns keeps the iterator
    // valid.
    it = idle && it->first != kOtherSenders ? senders_.erase(it) : std::next(it);
  }
}

LineLimit::Verdict LineLimit::Admit(std::uint64_t sender, std::string_view kind, std::uint64_t now_ms) {
  auto it = senders_.find(sender);
  if (it == senders_.end()) {
    if (senders_.size() >= options_.senders) MakeRoom(now_ms);
    // Still full, so the line is charged to the shared entry, which may bring the map to one more
    // than options_.senders.
    if (senders_.size() >= options_.senders) sender = kOtherSenders;
    it = senders_.try_emplace(sender).first;
  }
  Sender& s = it->second;
  s.last_ms = now_ms;
  Verdict v;
  v.sender = sender;
  auto written = s.written.find(kind);
  if (written == s.written.end()) written = s.written.emplace(std::string(kind), 0).first;
  // The allowance is per kind, but the suppressed count below covers all kinds of one sender.
  if (written->second < options_.first) {
    ++written->second;
    v.write = true;
    return v;
  }
  // The period starts at the first line held back, not at the last report. With 60000 ms, a first
  // suppression at 62001 is not yet reported at 120000.
  if (s.suppressed++ == 0) s.since_ms = now_ms;
  if (now_ms - s.since_ms >= options_.report_ms) {
    v.report = s.suppressed;
    s.suppressed = 0;
  }
  return v;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> LineLimit::TakeCounts() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
  for (auto& [sender, s] : senders_) {
    if (s.suppressed == 0) continue;
    counts.emplace_back(sender, s.suppressed);
    s.suppressed = 0;
  }
  return counts;
}

namespace {

// Per thread, so a scope does not limit lines that other threads log.
thread_local const sockaddr_in* t_stranger = nullptr;

std::mutex g_mutex;
LineLimit& Limit() {
  static LineLimit limit;
  return limit;
}

void WriteCount(std::uint64_t sender, std::uint64_t count, void (*write)(const char*)) {
  char text[128];
  if (sender == LineLimit::kOtherSenders) {
    std::snprintf(text, sizeof text, "*** %llu similar lines from other unknown senders suppressed.\r\n",
                  static_cast<unsigned long long>(count));
  } else {
    // The key is the address in host order: 0x0A070042 prints as 10.7.0.66.
    const auto address = static_cast<std::uint32_t>(sender);
    std::snprintf(text, sizeof text, "*** %llu similar lines from %u.%u.%u.%u suppressed.\r\n",
                  static_cast<unsigned long long>(count), address >> 24, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
  }
  write(text);
}

}  // namespace

// Scopes may nest on a thread; each restores the one before it when it ends.
StrangerLogScope::StrangerLogScope(const sockaddr_in& sender) : previous_(t_stranger), sender_(sender) {
  t_stranger = &sender_;
}

StrangerLogScope::~StrangerLogScope() { t_stranger = previous_; }

// From here on the thread's lines pass unlimited, until an enclosing scope is restored.
void StrangerLogScope::SenderKnown() { t_stranger = nullptr; }

bool AdmitStrangerLine(const char* text, std::uint16_t severity, void (*write)(const char* text)) {
  if (t_stranger == nullptr || severity != 0) return true;
  LineLimit::Verdict v;
  {
    std::lock_guard lock(g_mutex);
    v = Limit().Admit(LineLimit::SenderKey(*t_stranger), LineLimit::KindOf(text), clock::Default().NowMs());
  }
  // Written after the lock is released, so other threads need not wait for the log output.
  if (v.report != 0) WriteCount(v.sender, v.report, write);
  return v.write;
}

void ReportStrangerCounts(void (*write)(const char* text)) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
  {
    std::lock_guard lock(g_mutex);
    counts = Limit().TakeCounts();
  }
  for (const auto& [sender, count] : counts) WriteCount(sender, count, write);
}

}  // namespace kvt::vorx
