// kvt-x11: what the tests that drive the real programs' windows need of the X
// server beyond xdotool, which has no close box, no clipboard reader and no
// ear for the bell.
//   kvt-x11 close WINDOW      asks WINDOW to close, as a window manager's close box does
//   kvt-x11 clipboard         prints the clipboard's text
//   kvt-x11 bell SECONDS      prints "ready", then "1" at the first bell, or "0" when
//                             SECONDS pass without one
// Qt before Xlib, whose macros (Status, Bool) Qt's headers refuse.
#include <QClipboard>
#include <QGuiApplication>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char kUsage[] =
    "usage: kvt-x11 close WINDOW | clipboard | bell SECONDS\n"
    "  close WINDOW    asks the window (its id, as xdotool prints it) to close\n"
    "  clipboard       prints the text on the clipboard of $DISPLAY\n"
    "  bell SECONDS    prints \"ready\", then 1 at the first bell rung, or 0 after SECONDS\n";

int Usage(const char* problem) {
  std::fprintf(stderr, "kvt-x11: %s\n%s", problem, kUsage);
  return 2;
}

bool Number(const char* text, unsigned long* out) {
  char* end = nullptr;
  *out = std::strtoul(text, &end, 0);
  return *text != '\0' && *text != '-' && end != nullptr && *end == '\0';
}

int Close(Display* display, Window window) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return sent != 0 ? 0 : 1;
}

int Bell(Display* display, unsigned long seconds) {
  int xkb_event = 0, xkb_error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, nullptr, &xkb_event, &xkb_error, &major, &minor)) {
    std::fputs("kvt-x11: the X server has no keyboard extension\n", stderr);
    return 1;
  }
  XkbSelectEvents(display, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
  XSync(display, False);
  std::puts("ready");
  std::fflush(stdout);
  int bells = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (bells == 0 && std::chrono::steady_clock::now() < end) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == xkb_event && reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type == XkbBellNotify) ++bells;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("%d\n", bells);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) return Usage("a command is needed");
  const std::string command = argv[1];
  if (command == "clipboard" && argc == 2) {
    QGuiApplication app(argc, argv);
    const QByteArray text = QGuiApplication::clipboard()->text().toUtf8();
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
    return 0;
  }
  unsigned long number = 0;
  if ((command != "close" && command != "bell") || argc != 3 || !Number(argv[2], &number))
    return Usage(("unknown command or option: " + command).c_str());
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("kvt-x11: cannot open the display\n", stderr);
    return 1;
  }
  const int rc = command == "close" ? Close(display, static_cast<Window>(number)) : Bell(display, number);
  XCloseDisplay(display);
  return rc;
}
