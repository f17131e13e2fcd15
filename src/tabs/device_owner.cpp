/*
 * Builds the Device Owner page, whose constructor marks the frame as a page and then lays out its
 * header.
 */
#include "tabs/device_owner.h"

#include <QVBoxLayout>

#include "widgets.h"

namespace vek {

DeviceOwnerTab::DeviceOwnerTab(QWidget* parent, LogBox* log) : QFrame(parent), log(log) {
  setProperty("role", QStringLiteral("page"));
  _build();
}

void DeviceOwnerTab::_build() {
  auto* page = new QVBoxLayout(this);
  // Replaces the style's default margins, which would inset the header from the page's edges.
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  ui::page_header(page, QStringLiteral("Device Owner"),
                  QStringLiteral("Make the Ombrel app the device administrator, so the tablet runs in kiosk mode."));
  page->addStretch();
}

}  // namespace vek
