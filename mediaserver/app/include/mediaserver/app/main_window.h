#pragma once
// The main window as the program knows it: the 500-ms timer and the close on
// the main queue (core/main_queue.h), the ordered end, and the hooks through
// which a window front-end (Qt, when there is one) shows what the libraries
// hold. Without a front-end the program runs headless with the same
// behaviour: the tree model, the timers and the shutdown order are the
// libraries'.

#include <cstdint>
#include <functional>
#include <string>

#include "mediaserver/core/main_queue.h"
#include "platform/clock.h"
#include "platform/msgloop.h"

namespace kvt::zbm {

// What a window front-end provides; every member may be empty.
struct FrontEnd {
  // Makes the window (hidden unless `show`); 0 or the error.
  std::function<int(bool show)> create;
  // Shows the window (a second start, or window mode after start-up).
  std::function<void()> show;
  // The window is being destroyed.
  std::function<void()> destroy;
  // A message box of the given text and title (window mode only).
  std::function<void(const std::string& text, const std::string& title)> message_box;
  // Service mode: whether the shell must be polled before a tray icon can be
  // added (the tray-poll slot), and the tray icon itself.
  std::function<bool()> shell_needs_polling;
  std::function<void()> tray_poll;  // the slot's callback, every 5 s
  std::function<int()> tray_add;
  std::function<int()> tray_remove;
  // Drives the main queue with the handler until quit, in place of the
  // queue's own Run; the quit code.
  std::function<std::uint32_t(const msgloop::Handler& handler)> run;
};
void SetFrontEnd(FrontEnd front_end);

// Makes the window and its tree; 0 or the error.
int MainWndCreate(bool show);
void MainWndShow();
// The window title, with " - a.b.c.d" once an address is published.
std::string WindowTitle();
void WindowTitleAppendAddress(std::uint32_t address);
// The destruction of the main window: the shutdown of the servers in order,
// then the quit message.
void MainWndOnDestroy();
// Handles one message of the main queue.
void MainWndProc(const msgloop::Message& message);

// Start-up's wait for the resource manager: until its status word reaches 3
// (tasks preloaded), a start-up abort is recorded, or 20 s have passed;
// each new status is logged. The 20 s and the polls are on `clock`.
void ResourceManagerWait(clock::Clock& clock = clock::Default());

void MessageBoxShow(const std::string& text, const std::string& title);

// The program: start-up, the message loop and the end. Returns the exit code,
// which has been reported.
std::uint32_t ZbmMain(int argc, const char* const* argv);

}  // namespace kvt::zbm
