#pragma once

// A bench that gives a window its longest texts: four tablets with 40-character models, five
// boards whose ports have 60-character descriptions, and a choice of how many boards at once and
// whether esptool is there. Undone when it goes.

#include <QCoreApplication>
#include <QList>
#include <QMutex>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <utility>

#include "app.h"
#include "fakes/fake_adb_state.h"
#include "firmware/serial_ports.h"
#include "fit.h"
#include "helpers.h"
#include "pages/esp_flasher.h"
#include "preferences.h"
#include "target_panel.h"

namespace vek::test {

inline const QString LONG_MODEL = QStringLiteral("Galaxy_Tab_A7_Lite_Kids_Edition_SM-T22XL");
inline const QString LONG_PORT_DESCRIPTION =
    QStringLiteral("CP2102N USB to UART Bridge Controller - Silicon Labs (COM3a)");

class CrowdedBench {
 public:
  CrowdedBench(int boards_at_once, bool esptool) {
    for (int i = 1; i <= 4; ++i) fake.add_device(QStringLiteral("R52N%1").arg(i), LONG_MODEL);
    fake.save();
    for (int i = 0; i < 5; ++i)
      ports_.append({QStringLiteral("/dev/ttyUSB%1").arg(i), LONG_PORT_DESCRIPTION});
    firmware::set_port_lister([this] {
      QMutexLocker lock(&mutex_);
      return ports_;
    });
    (void)preferences::set_boards_at_once(boards_at_once);
    had_esptool_ = std::exchange(ESPTOOL_INSTALLED, esptool);
  }
  ~CrowdedBench() {
    wait_for_workers();
    firmware::set_port_lister({});
    ESPTOOL_INSTALLED = had_esptool_;
    (void)preferences::set_boards_at_once(1);
  }
  CrowdedBench(const CrowdedBench&) = delete;
  CrowdedBench& operator=(const CrowdedBench&) = delete;

  // Waits until every panel of `app` lists what the bench holds.
  static bool listed(App& app) {
    return wait_until([&] {
      for (const TargetPanel* panel : app.findChildren<TargetPanel*>())
        if (panel->isVisibleTo(&app) && panel->rows().isEmpty()) return false;
      return true;
    });
  }

  FakeAdb fake;

 private:
  QMutex mutex_;
  QList<firmware::PortRecord> ports_;
  bool had_esptool_ = false;
};

// Lets a layout settle: a scroll bar that comes or goes lays its area out again.
inline void settle_layout() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Shows page `page` of `app` at `size` and lets its layout settle.
inline void show_page(App& app, int page, const QSize& size) {
  app.resize(size);
  child<QPushButton>(&app, QStringLiteral("nav_%1").arg(page))->click();
  settle_layout();
}

}  // namespace vek::test
