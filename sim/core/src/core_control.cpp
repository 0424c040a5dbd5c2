/*
 * Sends text commands to a core emulator over its control socket and reads its journal back.
 * Connect comes first; Run then carries one command and its answer, and the journal methods are
 * built on Run. Journal lines start with a sequence number, so a caller can take LastSeq, cause
 * something, and wait for what is newer.
 */
#include "sim/core_control.h"

#include <charconv>
#include <thread>

namespace kvt::sim {

err::Code CoreControl::Connect(int wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // The first attempt is made even with a wait of 0, and only a missing file is worth another
    // try.
    err::Code rc = client_.Connect(kCoreProgram, wait_ms);
    // The emulator may not have made its socket yet.
    if (rc != err::kFileNotFound || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

err::Code CoreControl::Run(std::string_view command, std::vector<std::string>* lines, int timeout_ms) {
  service::ControlClient::Answer answer;
  err::Code rc = client_.Request(command, timeout_ms, &answer);
  if (lines) *lines = answer.lines;
  // A failed request outranks the code in the answer, which means something only once the request
  // went through.
  return rc != 0 ? rc : answer.code;
}

std::vector<std::string> CoreControl::Journal(std::uint64_t after) {
  std::vector<std::string> lines;
  // The result of Run is dropped, so a failed request gives just the lines that came, if any.
  Run("journal " + std::to_string(after), &lines);
  return lines;
}

std::uint64_t CoreControl::LastSeq() {
  auto lines = Journal();
  return lines.empty() ? 0 : JournalSeq(lines.back());
}

std::optional<std::string> CoreControl::WaitForJournal(const std::vector<std::string>& parts,
                                                       std::chrono::milliseconds timeout, std::uint64_t after) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const std::string& line : Journal(after)) {
      bool all = true;
      // All parts must be in the same line, in any order; with no parts, the first line matches.
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return line;
      after = std::max(after, JournalSeq(line));
    }
    // Checked after a full pass, so a timeout of 0 still looks at the journal once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::uint64_t JournalSeq(std::string_view line) {
  std::uint64_t seq = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), seq);
  // "12 rx bye" gives 12. Text without a leading number gives 0, which no entry has, since
  // numbering starts at 1.
  return ec == std::errc{} ? seq : 0;
}

}  // namespace kvt::sim
