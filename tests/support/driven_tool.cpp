// The program as a technician runs it, with one hand of its own for tests that end it from
// outside: it presses the App Installer's button once the page lists the tablets asked for.
//   VEK_TEST_BLOB_BASE    the address of the blob store to use (a loopback test store)
//   VEK_TEST_INSTALL_ON   press "Download & Install" once this many tablets are ticked
//   VEK_TEST_CLOSE_MARK   then close the window (which asks, since a job runs), creating this
//                         file first
#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTimer>

#include "app.h"
#include "config.h"
#include "device_panel.h"
#include "pages/installer_tab.h"

namespace {

void take_a_hand() {
  const QString base = qEnvironmentVariable("VEK_TEST_BLOB_BASE");
  if (!base.isEmpty()) vek::config::set_endpoints(vek::config::endpoints_for_base(base));
  const int tablets = qEnvironmentVariableIntValue("VEK_TEST_INSTALL_ON");
  if (tablets <= 0) return;
  auto* timer = new QTimer;
  timer->setInterval(50);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, tablets] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* page = top->findChild<vek::InstallerTab*>();
      if (!page) continue;
      auto* panel = page->findChild<vek::DevicePanel*>(QStringLiteral("device_panel"));
      auto* button = page->findChild<QPushButton*>(QStringLiteral("install_btn"));
      if (!panel || !button || !button->isEnabled() || panel->get_selected().size() < tablets)
        continue;
      timer->stop();
      button->click();
      const QString mark = qEnvironmentVariable("VEK_TEST_CLOSE_MARK");
      if (!mark.isEmpty()) {
        QTimer::singleShot(300, top, [top, mark] {
          QFile(mark).open(QIODevice::WriteOnly);
          top->close();
        });
      }
      return;
    }
  });
  timer->start();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(take_a_hand)

int main(int argc, char** argv) {
  return vek::main(argc, argv);
}
