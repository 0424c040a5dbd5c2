/*
 * Turns activity states into row looks and spacing, and keeps the running values behind the
 * overall bar and the upload estimate. OverallProgress remembers its last value and tells the
 * caller how to move the bar. UploadEstimate needs Start before Progress, because the remaining
 * time is worked out from the start time.
 */
#include "upgradewizard/progress.h"

#include <cstdio>

namespace kvt::upgrade {

std::optional<RowLook> LookOf(int v) {
  if (v < 0) return std::nullopt;
  const Rgb grey{130, 130, 130}, blue{0, 0, 190}, green{0, 135, 48}, red{190, 0, 0};
  if (v == 0) return RowLook{grey, "Not Started Yet", std::nullopt, grey, 0, {310, 310, 0, false}};
  if (v < 100)
    return RowLook{blue, "In Progress", blue, blue, v == 1 ? std::nullopt : std::optional<int>(v), {315, 500, -1, false}};
  if (v == 100) return RowLook{green, "Complete", green, std::nullopt, 100, {120, 142, 1, true}};
  return RowLook{red, "Error", red, std::nullopt, std::nullopt, {0, 100, 1, true}};
}

int RowPitch(int rows) {
  if (rows > kMaxRows) rows = kMaxRows;
  // Keeps the divisor at 1 or more; -1 rows would divide by zero.
  if (rows < 0) rows = 0;
  return 253 / (rows + 1);
}

OverallProgress::Move OverallProgress::Set(int v) {
  if (v < value_) return {Move::kIgnore, value_, value_, 0};
  // The end is reached in one jump; smaller rises are spread over about 6000 ms.
  if (v >= 100) {
    int from = value_;
    value_ = 100;
    return {Move::kJump, from, 100, 0};
  }
  int from = value_;
  value_ = v;
  // Also keeps v - from above zero for the division below.
  if (v == 0 || v == from) return {Move::kIgnore, from, v, 0};
  return {Move::kAnimate, from, v, 6000 / (v - from)};
}

void UploadEstimate::Start(long total_k, std::time_t now) {
  total_k_ = total_k;
  start_ = last_time_ = now;
  last_estimate_ = 0;
}

UploadEstimate::Shown UploadEstimate::Progress(long sent_k, std::time_t now) {
  // Avoids dividing by zero for an empty upload.
  if (total_k_ == 0) total_k_ = 1;
  Shown shown{static_cast<int>(sent_k * 100 / total_k_), std::nullopt};
  std::tm a{}, b{};
  localtime_r(&now, &a);
  localtime_r(&last_time_, &b);
  if (a.tm_sec == b.tm_sec) return shown;
  const double elapsed = static_cast<double>(now - start_);
  const int percent = shown.percent == 0 ? 1 : shown.percent;
  const auto remaining = static_cast<long long>((100.0 - percent) / percent * elapsed);
  // A fall is shown at once, but a rise of up to 10 s is held back so the text does not flicker:
  // after 20, 28 is held and 36 is shown.
  if (remaining <= last_estimate_ || remaining > last_estimate_ + 10) {
    char text[64];
    std::snprintf(text, sizeof text, "%02lld minutes %02lld seconds", (remaining / 60) % 60, remaining % 60);
    shown.remaining = text;
    last_estimate_ = remaining;
    last_time_ = now;
  }
  return shown;
}

}  // namespace kvt::upgrade
