#pragma once

// The controls a hands-free benchmark drives on the window's two tablet pages: the App
// Installer's and the Device Owner's device panels and "... as it is plugged in" boxes.
#include <QCheckBox>
#include <string>

#include "app.h"
#include "bench_common.h"
#include "device_panel.h"
#include "pages/device_owner.h"
#include "pages/installer_tab.h"

namespace bench {

struct TabletPages {
  vek::DevicePanel* install_rows;
  vek::DevicePanel* owner_rows;
  QCheckBox* install_box;
  QCheckBox* owner_box;
};

// The pages past the first are built after the first paint; asked for, they are built now. A
// missing one fails the benchmark, named by `who`.
inline TabletPages tablet_pages(vek::App& window, const char* who) {
  auto* installer = qobject_cast<vek::InstallerTab*>(window.page(0));
  auto* owner = qobject_cast<vek::DeviceOwnerTab*>(window.page(2));
  const std::string missing = std::string(who) + ": a control of the tablet pages is missing";
  if (!installer || !owner) fail(missing.c_str());
  const TabletPages pages{installer->findChild<vek::DevicePanel*>(QStringLiteral("device_panel")),
                          owner->findChild<vek::DevicePanel*>(QStringLiteral("device_panel")),
                          installer->findChild<QCheckBox*>(QStringLiteral("hands_free_check")),
                          owner->findChild<QCheckBox*>(QStringLiteral("hands_free_check"))};
  if (!pages.install_rows || !pages.owner_rows || !pages.install_box || !pages.owner_box)
    fail(missing.c_str());
  return pages;
}

// Whether the App Installer's panel counts `n` ready tablets.
inline bool lists(const TabletPages& pages, int n) {
  return pages.install_rows->count_label()->text() ==
         (n == 0 ? QStringLiteral("0 devices connected")
                 : QStringLiteral("%1 device(s) connected").arg(n));
}

}  // namespace bench
