/*
 * Builds the ESP Flasher page as one column that starts with its title and a line of explanation.
 */
#include "tabs/esp_flasher.h"

#include <QVBoxLayout>

#include "widgets.h"

namespace vek {

EspFlasherTab::EspFlasherTab(QWidget* parent, LogBox* log) : QFrame(parent), log(log) {
  // Set before the widget is first polished, so a style sheet rule that selects on it applies
  // without a repolish.
  setProperty("role", QStringLiteral("page"));
  _build();
}

void EspFlasherTab::_build() {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  ui::page_header(page, QStringLiteral("ESP Firmware Flasher"),
                  QStringLiteral("Detects the chip on the board and flashes the firmware built for it."));
  page->addStretch();
}

}  // namespace vek
