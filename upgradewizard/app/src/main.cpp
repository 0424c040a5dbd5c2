// kvt-upgrade-wizard: takes a KVT server through validation, upload and an
// upgrade run, from the administrator's PC.

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstring>

#include "upgradewizard/app.h"
#include "upgradewizard/settings.h"

int main(int argc, char** argv) {
  using namespace kvt::upgrade;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::puts("usage: kvt-upgrade-wizard [--allow-plain-http]\n"
                "  --allow-plain-http  send the login over plain HTTP when the server refuses HTTPS,\n"
                "                      without asking (also KVT_UPGRADE_ALLOW_HTTP=1)");
      return 0;
    }
    if (std::strcmp(argv[i], "--allow-plain-http") == 0) {
      CurrentSettings().allow_plain_http = true;
    } else if (std::strncmp(argv[i], "--", 2) == 0) {
      // Qt's own options have one dash; this one nobody takes.
      std::fprintf(stderr, "kvt-upgrade-wizard: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  QApplication app(argc, argv);
  // What Qt did not take is ours, and only --allow-plain-http is.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--allow-plain-http") != 0) {
      std::fprintf(stderr, "kvt-upgrade-wizard: unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  app.setApplicationName("KVT Upgrade Wizard");
  std::unique_ptr<Operator> op = DesktopOperator();
  if (std::optional<int> code = StartupChecks(*op)) return *code;
  InstallConsentQuestion(*op);

  SplashDialog splash;
  splash.show();
  QElapsedTimer shown;
  shown.start();
  while (shown.elapsed() < CurrentSettings().splash_ms) {
    app.processEvents(QEventLoop::AllEvents, 50);
  }
  MainWindow frame(*op);
  splash.close();
  frame.show();
  return app.exec();
}
