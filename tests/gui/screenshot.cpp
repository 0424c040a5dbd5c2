// kvt-screenshot PATH: saves the whole screen of $DISPLAY as a PNG, for the
// tests that drive the real programs' windows.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs("usage: kvt-screenshot PATH\nSaves the screen of $DISPLAY as a PNG picture.\n", argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  if (argv[1][0] == '-') {  // a path never starts so: an option this tool does not take
    std::fprintf(stderr, "kvt-screenshot: unknown option %s\nusage: kvt-screenshot PATH\n", argv[1]);
    return 2;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "kvt-screenshot: cannot save %s\n", argv[1]);
    return 1;
  }
  return 0;
}
