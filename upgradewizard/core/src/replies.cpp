/*
 * Turns the server's key=value replies into the structs the wizard works with. Keys are recognised
 * by prefix or substring, and number values are read at a fixed offset past the key. Both health
 * readers collect nine check values through MatchCheck and let Verdict sum them up. The progress
 * reader is a small state machine in which mode lines decide whether a line is a file name or a
 * status item. Keys tried earlier win, so the order of the tests is part of the format.
 */
#include "upgradewizard/replies.h"

#include <cstring>

#include "upgradewizard/log.h"
#include "upgradewizard/text.h"

namespace kvt::upgrade {
namespace {

constexpr std::array<std::string_view, 9> kChecks = {"Version", "TGRs", "Memory", "FreeDiskSpace", "Core",
                                                     "Profile", "ZVQ", "Time", "Services"};

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The value of a check key: the text one character after the key.
bool MatchCheck(std::string_view item, std::array<int, 9>& values) {
  // A prefix match is enough. For "Version=1" the key has 7 characters, so the value is read from
  // offset 8. When a key comes again, the later value replaces the earlier.
  for (std::size_t i = 0; i < kChecks.size(); ++i) {
    if (StartsWith(item, kChecks[i])) {
      values[i] = ValueAt(item, kChecks[i].size() + 1);
      return true;
    }
  }
  return false;
}

// A missing check outranks a failed one: any 0 returns 0 even after a 2 has been seen, so failure
// is reported only once all nine values are in.
int Verdict(const std::array<int, 9>& values) {
  bool failed = false;
  for (int v : values) {
    if (v == 0) return 0;
    if (v == 2) failed = true;
  }
  return failed ? 2 : 1;
}

std::string AfterEquals(std::string_view line) {
  // Without a '=' the whole line is returned, so a message sent in an unusual form is still shown.
  std::size_t eq = line.find('=');
  return std::string(eq == std::string_view::npos ? line : line.substr(eq + 1));
}

}  // namespace

PrepReply ParsePrepReply(std::string_view body) {
  PrepReply reply;
  std::array<int, 9> values{};
  for (const std::string& line : SplitReplyLines(body)) {
    if (MatchCheck(line, values)) continue;
    // Must come before the summing up: a configuration error is final, whatever the checks say and
    // whatever lines follow.
    if (StartsWith(line, "ConfigErr")) {
      reply.messages.push_back(AfterEquals(line));
      reply.result = 2;
      return reply;
    }
    if (StartsWith(line, "Error")) reply.messages.push_back(AfterEquals(line));
  }
  reply.result = Verdict(values);
  return reply;
}

int ParseUpgradeStatus(std::string_view body) {
  std::array<int, 9> values{};
  int started = 0, crue = 0;
  // strchr also finds the terminator of its own string, so a NUL in the body would pass for a
  // blank. Cutting there ends the reply as a C string would.
  std::size_t nul = body.find('\0');
  if (nul != std::string_view::npos) body = body.substr(0, nul);
  std::size_t pos = 0;
  while (pos < body.size()) {
    while (pos < body.size() && std::strchr(" \t\r\n\v\f", body[pos]) != nullptr) ++pos;
    std::size_t end = pos;
    while (end < body.size() && std::strchr(" \t\r\n\v\f", body[end]) == nullptr) ++end;
    if (end == pos) break;
    // The cut limits the token only; pos moves on to its real end, so the rest is not read as a
    // new token.
    std::string_view token = body.substr(pos, std::min<std::size_t>(end - pos, 511));
    pos = end;
    // The name may stand anywhere in the token, but the value is read at offset 15, right for a
    // token that starts with the 14-letter name and a '='.
    if (token.find("upgradeStarted") != std::string_view::npos) {
      started = ValueAt(token, 15);
    } else if (!MatchCheck(token, values) && StartsWith(token, "Crue")) {
      crue = ValueAt(token, 5);
    }
  }
  // Tested after the whole reply is read, because Crue may come after upgradeStarted and cancels
  // it.
  if (started == 1 && crue == 0) {
    WriteLog("getUpgradeStatus : upgrade already started");
    return 3;
  }
  return Verdict(values);
}

Summary ParseSummaryReply(std::string_view body) {
  // Matched in this order at the line's start; "coreType" after "coreVer"
  // and "profile", as the server has always been read.
  static constexpr std::pair<std::string_view, SummaryField> kKeys[] = {
      {"version", kVersion}, {"TGRs", kTgrs},         {"memory", kMemory},   {"E:drive", kEDrive},
      {"D:drive", kDDrive},  {"C:drive", kCDrive},    {"coreVer", kCoreVer}, {"profile", kProfile},
      {"zvq", kZvq},         {"coreType", kCoreType}, {"Slot1", kSlot1},     {"Slot2", kSlot2},
      {"Slot3", kSlot3},     {"Slot4", kSlot4},       {"fileTran", kFileTran}, {"buildID", kBuildId}};
  Summary s;
  // These two have a default and are not needed for completeness, so a reply without them shows 0.
  s.field[kFileTran] = "0";
  s.field[kBuildId] = "0";
  for (const std::string& line : SplitReplyLines(body)) {
    bool matched = false;
    for (const auto& [key, field] : kKeys) {
      if (StartsWith(line, key)) {
        // A repeated key overwrites the field, so the last line wins.
        s.field[field] = AfterEquals(line);
        matched = true;
        break;
      }
    }
    if (!matched && StartsWith(line, "Notice")) s.notices.push_back(AfterEquals(line));
  }
  // The D: and C: drives, core type, slots, file transfer and build ID may be absent; an empty
  // value counts as missing.
  s.complete = !s.field[kVersion].empty() && !s.field[kTgrs].empty() && !s.field[kMemory].empty() &&
               !s.field[kEDrive].empty() && !s.field[kCoreVer].empty() && !s.field[kProfile].empty() &&
               !s.field[kZvq].empty();
  return s;
}

ProgressReply ParseProgressReply(std::string_view body) {
  ProgressReply reply;
  // File names may come before any mode line.
  bool file_mode = true;
  // The cut is made before splitting, so a line that crosses the limit is parsed in its shortened
  // form.
  for (const std::string& line : SplitReplyLines(body.substr(0, kMaxProgressReply))) {
    if (line.find("FILE_TRANSFER") != std::string::npos) {
      file_mode = true;
    } else if (line.find("COMP_STATUS") != std::string::npos) {
      file_mode = false;
    } else if (file_mode) {
      // Drops the CR of a CRLF ending, which would otherwise become part of the name; a line left
      // empty by this is no file.
      std::string name = StripControlChars(line);
      if (!name.empty()) reply.files.push_back(std::move(name));
    } else if (line.find("ProgressWidth") != std::string::npos) {
      // "ProgressWidth=150" is read from offset 14 as 150 and then capped at 100.
      int v = ValueAt(line, std::strlen("ProgressWidth") + 1);
      reply.progress.push_back(v > 100 ? 100 : v);
    } else if (line.find("upgradeError") != std::string::npos) {
      int v = ValueAt(line, std::strlen("upgradeError") + 1);
      // Other codes leave an error found earlier in the reply as it is.
      if (v == 1 || v == 6) reply.error = v;
    } else if (line.find("ServiceState") != std::string::npos) {
      reply.service_states.push_back(ValueAt(line, std::strlen("ServiceState") + 1));
    } else if (line.find("Complete") != std::string::npos) {
      if (ValueAt(line, std::strlen("Complete") + 1) == 1) reply.complete = true;
    } else if (line.find("ErrorMsg") != std::string::npos) {
      std::size_t from = std::strlen("ErrorMsg") + 1;
      // A bare "ErrorMsg" ends before this offset, and substr would throw when the offset is past
      // the end.
      reply.error_message = from < line.size() ? line.substr(from) : std::string();
    } else if (std::size_t eq = line.find('='); eq != std::string::npos) {
      // Comes last because the status keys above also contain a '='; tried earlier, it would take
      // them for activities. The split is at the first '=', so the state text may hold more.
      reply.states.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return reply;
}

}  // namespace kvt::upgrade
