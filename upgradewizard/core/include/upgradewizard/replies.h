#pragma once
// The server's CGI replies the wizard reads: lines (or, for the upgrade
// status, blank-separated tokens) of key=value items.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvt::upgrade {

// The nine health checks: 0 not yet known, 2 failed, anything else passed.
struct PrepReply {
  int result = 0;                     // 0 not yet complete, 1 passed, 2 failed
  std::vector<std::string> messages;  // "Error" and "ConfigErr" texts, to show in order
};
PrepReply ParsePrepReply(std::string_view body);

// 3 when the upgrade already runs; else as ParsePrepReply's result.
int ParseUpgradeStatus(std::string_view body);

enum SummaryField {
  kVersion, kMemory, kTgrs, kEDrive, kDDrive, kCDrive, kCoreVer, kCoreType, kProfile, kZvq,
  kSlot1, kSlot2, kSlot3, kSlot4, kFileTran, kBuildId, kSummaryFields
};
struct Summary {
  std::array<std::string, kSummaryFields> field{};
  std::vector<std::string> notices;  // "Notice" texts, to show in order
  bool complete = false;
};
Summary ParseSummaryReply(std::string_view body);

// One progress reply, in the order its lines came.
struct ProgressReply {
  std::vector<std::string> files;      // files the server asks for
  std::vector<int> progress;           // each "ProgressWidth", capped at 100
  std::vector<int> service_states;     // each "ServiceState"
  std::vector<std::pair<std::string, std::string>> states;  // activity key, state text
  bool complete = false;
  int error = 0;                       // 1 critical, 6 error, else 0
  std::string error_message;
};
// `body` is what one read returned; at most 2048 bytes of it count.
ProgressReply ParseProgressReply(std::string_view body);
inline constexpr std::size_t kMaxProgressReply = 2048;

}  // namespace kvt::upgrade
