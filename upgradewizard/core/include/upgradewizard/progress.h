#pragma once
// What the progress view shows, as plain data: each activity row's look for
// a state value, the rows' layout, the overall bar's moves and the upload's
// remaining-time estimate.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace kvt::upgrade {

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

struct Animation {
  int first, last;
  int repeat;        // 0 = hold the frame, -1 = repeat for ever, 1 = once
  bool stop_first;   // stop what plays before
};

// A row's look for state value v; nullopt (below 0) leaves the row as it is.
struct RowLook {
  Rgb name_colour;
  std::string bar_text;
  std::optional<Rgb> bar_colour;
  std::optional<Rgb> text_colour;
  std::optional<int> position;
  Animation animation;
};
std::optional<RowLook> LookOf(int state_value);

inline constexpr int kMaxRows = 11;
// The rows' pitch for `rows` rows (at most 11 shown) and row i's baseline.
int RowPitch(int rows);
inline int RowBaseline(int rows, int i) { return 98 + RowPitch(rows) * (i + 1); }

// The overall bar only grows; a move below 100 is animated over about 6 s.
class OverallProgress {
 public:
  struct Move {
    enum Kind { kIgnore, kJump, kAnimate } kind;
    int from, to;
    int step_ms;  // pause after each position of an animation
  };
  Move Set(int value);
  int value() const { return value_; }

 private:
  int value_ = 0;
};

// The upload dialog's estimate of the time left.
class UploadEstimate {
 public:
  void Start(long total_k, std::time_t now);
  struct Shown {
    int percent;
    std::optional<std::string> remaining;  // "%M minutes %S seconds" when it changes
  };
  Shown Progress(long sent_k, std::time_t now);

 private:
  long total_k_ = 1;
  std::time_t start_ = 0, last_time_ = 0;
  long long last_estimate_ = 0;
};

}  // namespace kvt::upgrade
