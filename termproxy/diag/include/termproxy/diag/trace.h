#pragma once
// The trace: the text that the trace window shows, with the menu state
// that selects which message traces go into it. The model lives here so
// that the service mode, the terminal, vorxctl and the Qt window all see
// the same trace; the views only display it.
//
// The buffer keeps the last 32 KB of text under a lock of its own, never
// the set-table lock, so that a line is written (and a fatal line ends the
// program) while another thread holds the set table for ever. Views are told
// of new text on the main thread through the refresh command 275; followers
// on other threads wait for it with WaitForTraceText.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kvt::vorx {

inline constexpr std::size_t kTraceBufferSize = 32768;
// Dropped beyond the new text's length when the buffer overflows.
inline constexpr std::size_t kTraceTrimExtra = 3276;

// Menu and command ids of the main window.
inline constexpr std::uint32_t kMenuExit = 271;
inline constexpr std::uint32_t kMenuCopy = 272;
inline constexpr std::uint32_t kMenuClearWindow = 273;
inline constexpr std::uint32_t kMenuSelectAll = 274;
inline constexpr std::uint32_t kRefreshCommand = 275;  // not on the menu
inline constexpr std::uint32_t kMenuDisableAll = 288;
inline constexpr std::uint32_t kMenuRxPelivox = 289;
inline constexpr std::uint32_t kMenuTxPelivox = 290;
inline constexpr std::uint32_t kMenuRxStimulus = 291;
inline constexpr std::uint32_t kMenuTxStimulus = 292;
inline constexpr std::uint32_t kMenuRxFunctional = 293;
inline constexpr std::uint32_t kMenuTxFunctional = 294;
inline constexpr std::uint32_t kMenuMediaChannel = 295;
inline constexpr std::uint32_t kMenuAbout = 511;

// Show states of the main window: hidden, and the ones ToggleWindow flips.
inline constexpr std::int32_t kShowHidden = 0;
inline constexpr std::int32_t kShowNormal = 1;
inline constexpr std::int32_t kShowShown = 5;

struct MenuItem {
  std::uint32_t id;
  const char* menu;  // "&File" ...
  const char* text;  // as the menu shows it
  const char* name;  // the word vorxctl takes for it
};
// The items of menu 1 in menu order.
std::span<const MenuItem> MenuItems();
// The item with that id or vorxctl name; null when none.
const MenuItem* FindMenuItem(std::uint32_t id);
const MenuItem* FindMenuItem(std::string_view name);

// ---- The trace window ----------------------------------------------------------

// The window exists from its creation at start-up until the quit message
// (unless a fatal line stops the program); without it lines reach the log
// file only.
void OpenTraceWindow();
void CloseTraceWindow();
bool TraceWindowExists();

// Shows a text, preceded by the pending time stamp; 0.
int TraceLine(const char* text);
// Appends to the buffer, dropping the oldest text when it would pass 32 KB
// (the new text's length plus 3276 characters, then on to just after the
// next line feed), and asks for a refresh. 0; 6 without a trace window, 87
// for a null text; 0 and nothing appended while text output is disabled.
int AppendTraceText(const char* text);
// Formats into a 512-character line and shows it; its length, or -1 for a
// null format. For traces with constant formats of their own.
int TracePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// TracePrintf for a line of the given level, while LoggingLevel reaches it.
int TraceAtLevel(std::int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line "FMpp=> 72 17 ..." (a functional message: the first byte has bits
// 0x70 set) or "SMpp<= ...": nothing while the window is hidden or the port
// filter names another port; 87 for no bytes.
int TraceHexMessage(int direction, std::uint16_t port, const std::uint8_t* bytes, std::size_t length);
// Diagshell's output callback.
int OnCliOutput(const char* text);

// The buffer as the window shows it.
std::string TraceBufferText();
// Text is counted from the start of the run: AppendedTraceEnd is the count
// of every character ever appended. ReadTraceText copies what is still held
// from `from` on (from the oldest held character when `from` was dropped)
// and returns the new end.
std::uint64_t AppendedTraceEnd();
std::uint64_t ReadTraceText(std::uint64_t from, std::string* out);
// Waits until text past `from` was appended, `timeout_ms` passed or
// StopTraceFollowers was called; true when there is new text.
bool WaitForTraceText(std::uint64_t from, int timeout_ms);
// Wakes every waiter for good (shutdown).
void StopTraceFollowers();
bool TraceFollowersStopped();

// ---- Menu state ---------------------------------------------------------------

// One per item 289 to 295; 0 or 1.
bool TraceSelected(std::uint32_t menu_id);
// The maintenance key sequence's filter: 0 every set, else one stimulus port.
std::int32_t TracePortFilter();
void SetTracePortFilter(std::int32_t port);
bool TextOutputDisabled();
// Checked and enabled states as the menu shows them.
bool MenuItemChecked(std::uint32_t menu_id);
bool MenuItemEnabled(std::uint32_t menu_id);

// Menu actions on the model (the main window's command handler runs them).
void EmptyTraceBuffer();             // 273
void ToggleTextOutput();             // 288
void ToggleTraceSelection(std::uint32_t menu_id);  // 289 to 295

// The window show command last applied.
std::int32_t ShowState();
void SetShowState(std::int32_t state);
// Hidden (0) becomes shown (5) and 5 becomes 0; any other state is applied
// again unchanged. The views show it.
void ToggleWindow();

// ---- Views --------------------------------------------------------------------

// A display of the trace (the terminal, the Qt window). Its calls come on
// the main thread.
class TraceView {
 public:
  virtual ~TraceView() = default;
  virtual void Refresh() = 0;                    // new text may be there
  virtual void Show(std::int32_t show_state) = 0;
  virtual void Copy() {}
  virtual void SelectAll() {}
  // Another start of VORX asked the running one to show itself: restore a
  // minimised window and bring it to the front (a hidden one stays hidden).
  virtual void Raise() {}
};
void AddTraceView(TraceView* view);
void RemoveTraceView(TraceView* view);
// Runs each view's Refresh; the refresh command's handler. It clears the
// request, so that a later append asks again.
void RefreshTraceViews();
void CopyTraceSelection();
void SelectAllTraceText();
void RaiseTraceViews();

// Back to the state of a fresh run (tests).
void ResetTraceForTest();

}  // namespace kvt::vorx
