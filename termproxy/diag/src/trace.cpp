// The trace model: buffer, trim rule, show state, trace selections and the
// menu's state, and the views that display them.

#include "termproxy/diag/trace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/bytes.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/run_state.h"

namespace kvt::vorx {
namespace {

// Rows of one menu must stay next to each other: TraceWindow opens a new menu whenever the menu
// string differs from the row before. The fourth column is the name the string form of
// FindMenuItem looks up.
constexpr MenuItem kMenuItems[] = {
    {kMenuExit, "&File", "E&xit PELIVOX Terminal Proxy Server", "exit"},
    {kMenuCopy, "&Edit", "&Copy\tCtrl+C", "copy"},
    {kMenuClearWindow, "&Edit", "C&lear Window", "clear"},
    {kMenuSelectAll, "&Edit", "Select &All", "select-all"},
    {kMenuDisableAll, "&View", "&Disable All", "disable-all"},
    {kMenuRxPelivox, "&View", "Received &PELIVOX", "rx-pelivox"},
    {kMenuTxPelivox, "&View", "Sent P&ELIVOX", "tx-pelivox"},
    {kMenuRxStimulus, "&View", "Received &stimulus messages", "rx-stimulus"},
    {kMenuTxStimulus, "&View", "Sent s&timulus messages", "tx-stimulus"},
    {kMenuRxFunctional, "&View", "Received &functional messages", "rx-functional"},
    {kMenuTxFunctional, "&View", "Sent fun&ctional messages", "tx-functional"},
    {kMenuMediaChannel, "&View", "&Media channel information", "media"},
    {kMenuAbout, "&Help", "A&bout PELIVOX Terminal Proxy Server...", "about"},
};

// Counts an unbroken run of ids: 289 to 295 gives 7. An item added to the run must keep the ids
// consecutive, because g_selected is indexed by id minus kMenuRxPelivox.
constexpr std::size_t kSelections = kMenuMediaChannel - kMenuRxPelivox + 1;

bool IsSelection(std::uint32_t id) { return id >= kMenuRxPelivox && id <= kMenuMediaChannel; }

struct TraceState {
  std::mutex mutex;  // the trace lock: never the set-table lock
  // Signalled after an append and after the stop; waiters test the state again under the mutex.
  std::condition_variable appended;
  // The extra character keeps room for the closing zero when the buffer is full.
  char buffer[kTraceBufferSize + 1] = {};  // guarded by mutex
  std::size_t length = 0;                  // guarded by mutex
  // Trimming and emptying leave this count alone, so the buffer always holds the characters from
  // end - length up to end. Followers keep their place by it.
  std::uint64_t end = 0;    // characters appended in the run; guarded by mutex
  bool stopped = false;     // followers told to leave; guarded by mutex
  // Not owned: a view must be removed before it is destroyed.
  std::vector<TraceView*> views;  // guarded by mutex
};

TraceState& State() {
  static TraceState state;
  return state;
}

std::atomic<bool> g_window_exists{false};
std::atomic<bool> g_output_disabled{false};
// True from the request for a refresh until RefreshTraceViews starts.
std::atomic<bool> g_refresh_requested{false};
std::array<std::atomic<std::int32_t>, kSelections> g_selected{};
std::atomic<std::int32_t> g_port_filter{0};
std::atomic<std::int32_t> g_show_state{kShowHidden};

// Every view, copied out of the lock: views are called without it.
std::vector<TraceView*> Views() {
  // Copying avoids a deadlock: TraceWindow::Refresh calls TraceBufferText, which takes this same
  // non-recursive mutex.
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.views;
}

// One refresh request stands for every change until the views have run.
void RequestRefresh() {
  if (g_refresh_requested.exchange(true)) return;
  // A failed post clears the flag again. Left set, it would make every later request return early
  // and the views would stop refreshing.
  if (MainWindow().Post(kWmCommand, kRefreshCommand) != 0) g_refresh_requested = false;
}

}  // namespace

std::span<const MenuItem> MenuItems() { return kMenuItems; }

const MenuItem* FindMenuItem(std::uint32_t id) {
  for (const MenuItem& item : kMenuItems) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

const MenuItem* FindMenuItem(std::string_view name) {
  for (const MenuItem& item : kMenuItems) {
    if (name == item.name) return &item;
  }
  return nullptr;
}

void OpenTraceWindow() { g_window_exists = true; }
void CloseTraceWindow() { g_window_exists = false; }
bool TraceWindowExists() { return g_window_exists.load(); }

int TraceLine(const char* text) {
  if (!TraceWindowExists()) return 0;
  // Asked only once a window exists, so no stamp is taken for text that has nowhere to go.
  if (TakeTraceTimeStamp()) {
    const std::string stamp = CurrentTimeStamp();
    AppendTraceText(stamp.c_str());
  }
  AppendTraceText(text);
  return 0;
}

// The checks run in this order: without a window even a null text gives 6, and disabled output
// drops the text but still reports 0.
int AppendTraceText(const char* text) {
  if (!TraceWindowExists()) return 6;
  if (text == nullptr) return 87;
  if (g_output_disabled.load()) return 0;
  // No caller sends a text as long as the buffer; one that did is cut to it.
  const std::size_t length = std::min(std::strlen(text), kTraceBufferSize);
  TraceState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Makes room at the front. With 32000 characters in lines of 1000 and 1000 arriving, the cut
    // starts at 4276, finds the line feed at 4999 and becomes 5000; 27000 stay and 28000 are held
    // afterwards. Without a line feed the cut stays at 4276.
    if (s.length + length > kTraceBufferSize) {
      std::size_t cut = length + kTraceTrimExtra;
      if (cut >= s.length) {
        // Everything held goes, which leaves room for any text, since its length was limited to
        // the buffer size above.
        cut = s.length;
      } else if (const void* lf = std::memchr(s.buffer + cut, '\n', s.length - cut)) {
        cut = static_cast<std::size_t>(static_cast<const char*>(lf) - s.buffer) + 1;
      }
      // The ranges overlap, hence memmove; the extra character carries the closing zero along.
      std::memmove(s.buffer, s.buffer + cut, s.length - cut + 1);
      s.length -= cut;
    }
    std::memcpy(s.buffer + s.length, text, length);
    s.length += length;
    s.buffer[s.length] = '\0';
    s.end += length;
  }
  s.appended.notify_all();
  RequestRefresh();
  return 0;
}

namespace {

// Formats into 512 characters, so longer output is cut to 511 and the closing zero. The result is
// the length after the cut, not the length vsnprintf wanted, and it is the same when no window
// takes the line.
__attribute__((format(printf, 1, 0))) int TraceFormatted(const char* format, va_list args) {
  char line[512];
  if (std::vsnprintf(line, sizeof line, format, args) < 0) return -1;
  TraceLine(line);
  return static_cast<int>(std::strlen(line));
}

}  // namespace

int TracePrintf(const char* format, ...) {
  if (format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int n = TraceFormatted(format, args);
  va_end(args);
  return n;
}

int TraceAtLevel(std::int32_t level, const char* format, ...) {
  if (format == nullptr) return -1;
  // A level equal to LoggingLevel is still traced.
  if (LoggingLevel < level) return 0;
  va_list args;
  va_start(args, format);
  const int n = TraceFormatted(format, args);
  va_end(args);
  return n;
}

// Hidden windows and filtered ports return 0 before the bytes are checked, so a null pointer gives
// 87 only when the message would have been shown. A filter of 0 lets every port through.
int TraceHexMessage(int direction, std::uint16_t port, const std::uint8_t* bytes, std::size_t length) {
  if (ShowState() == kShowHidden) return 0;
  const std::int32_t filter = TracePortFilter();
  if (filter != 0 && filter != port) return 0;
  if (bytes == nullptr || length == 0) return 87;
  constexpr std::size_t kLineSize = 256;
  char head[16];
  // The kind depends on bits 4 to 6 of the first byte all being set: 0x72 gives FM, 0x9C gives SM.
  const int used = std::snprintf(head, sizeof head, "%s%02X%s", (bytes[0] & 0x70) == 0x70 ? "FM" : "SM", port,
                                 direction != 0 ? "=>" : "<=");
  // Each byte takes three characters; the line end and its zero must fit.
  std::size_t shown = 0;
  while (shown < length && static_cast<std::size_t>(used) + 3 * shown + 3 + 2 < kLineSize) ++shown;
  // After a head of six characters the loop above stops at 82 bytes: 6 + 3 * 82 + 2 makes 254
  // characters, and one byte more would not leave room for the zero.
  std::string line = head;
  if (shown > 0) {
    line += ' ';
    bytes::AppendHex(&line, {bytes, shown}, bytes::Case::kUpper, " ");
  }
  line += "\r\n";
  TraceLine(line.c_str());
  return 0;
}

int OnCliOutput(const char* text) {
  TraceLine(text);
  return 0;
}

std::string TraceBufferText() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return std::string(s.buffer, s.length);
}

std::uint64_t AppendedTraceEnd() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.end;
}

// Appends to out what came after position from and returns the position to pass next time. With
// end 40000 and 30000 held, the buffer starts at 10000: from 12000 copies 28000 characters, while
// from 5000 is moved up to 10000 and the lost text is skipped.
std::uint64_t ReadTraceText(std::uint64_t from, std::string* out) {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::uint64_t start = s.end - s.length;
  if (from < start) from = start;
  if (from < s.end) out->append(s.buffer + (from - start), static_cast<std::size_t>(s.end - from));
  return s.end;
}

// False means a timeout or a stop; after a stop it is false even if unread text is waiting.
bool WaitForTraceText(std::uint64_t from, int timeout_ms) {
  TraceState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.appended.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.stopped || s.end > from; });
  return !s.stopped && s.end > from;
}

void StopTraceFollowers() {
  TraceState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Set under the mutex so that a follower cannot test the flag, miss the change and then sleep
    // through the notification.
    s.stopped = true;
  }
  s.appended.notify_all();
}

bool TraceFollowersStopped() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.stopped;
}

bool TraceSelected(std::uint32_t menu_id) {
  // The range test must come first, as it keeps the index inside g_selected.
  return IsSelection(menu_id) && g_selected[menu_id - kMenuRxPelivox].load() != 0;
}

std::int32_t TracePortFilter() { return g_port_filter.load(); }
void SetTracePortFilter(std::int32_t port) { g_port_filter = port; }
bool TextOutputDisabled() { return g_output_disabled.load(); }

bool MenuItemChecked(std::uint32_t menu_id) {
  if (menu_id == kMenuDisableAll) return TextOutputDisabled();
  return TraceSelected(menu_id);
}

// Only the seven selections are greyed; Disable All stays usable, or output could not be turned on
// again from the menu.
bool MenuItemEnabled(std::uint32_t menu_id) { return !(IsSelection(menu_id) && TextOutputDisabled()); }

void EmptyTraceBuffer() {
  TraceState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The end count is kept, so followers' positions stay valid and they go on with the next text
    // appended.
    s.length = 0;
    s.buffer[0] = '\0';
  }
  RequestRefresh();
}

void ToggleTextOutput() {
  if (!TextOutputDisabled()) {
    // Written before the flag is set, since AppendTraceText drops text once it is. Enabling clears
    // the flag first for the same reason.
    TraceLine("Text output disabled\r\n");
    g_output_disabled = true;
  } else {
    g_output_disabled = false;
    TraceLine("Text output enabled\r\n");
  }
}

void ToggleTraceSelection(std::uint32_t menu_id) {
  if (!IsSelection(menu_id)) return;
  std::atomic<std::int32_t>& flag = g_selected[menu_id - kMenuRxPelivox];
  flag = flag.load() != 0 ? 0 : 1;
}

std::int32_t ShowState() { return g_show_state.load(); }
void SetShowState(std::int32_t state) { g_show_state = state; }

// Any state other than hidden and shown is kept, though the views are still told of it.
void ToggleWindow() {
  std::int32_t state = ShowState();
  if (state == kShowShown) {
    state = kShowHidden;
  } else if (state == kShowHidden) {
    state = kShowShown;
  }
  SetShowState(state);
  for (TraceView* view : Views()) view->Show(state);
}

void AddTraceView(TraceView* view) {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.views.push_back(view);
}

// Copies already handed out by Views() keep the pointer, so remove a view on the thread that runs
// the views.
void RemoveTraceView(TraceView* view) {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.views.erase(std::remove(s.views.begin(), s.views.end(), view), s.views.end());
}

void RefreshTraceViews() {
  // Cleared before the views run: a change that arrives during the refresh then posts a new
  // request instead of being lost.
  g_refresh_requested = false;
  for (TraceView* view : Views()) view->Refresh();
}

void CopyTraceSelection() {
  for (TraceView* view : Views()) view->Copy();
}

void SelectAllTraceText() {
  for (TraceView* view : Views()) view->SelectAll();
}

void RaiseTraceViews() {
  for (TraceView* view : Views()) view->Raise();
}

// The only place where the end count goes back and the stop is lifted, so positions read earlier
// are meaningless afterwards.
void ResetTraceForTest() {
  TraceState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.length = 0;
    s.buffer[0] = '\0';
    s.end = 0;
    s.stopped = false;
    s.views.clear();
  }
  g_window_exists = false;
  g_output_disabled = false;
  g_refresh_requested = false;
  for (auto& flag : g_selected) flag = 0;
  g_port_filter = 0;
  g_show_state = kShowHidden;
}

}  // namespace kvt::vorx
