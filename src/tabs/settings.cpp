/*
 * Builds the Settings page in its constructor, so the header is in place before the page is first
 * shown.
 */
#include "tabs/settings.h"

#include <QVBoxLayout>

#include "widgets.h"

namespace vek {

SettingsTab::SettingsTab(QWidget* parent, LogBox* log) : QFrame(parent), log(log) {
  setProperty("role", QStringLiteral("page"));
  _build();
}

void SettingsTab::_build() {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  ui::page_header(page, QStringLiteral("Settings"),
                  QStringLiteral("Clear downloaded files and check for a newer version of this tool."));
  // Without this stretch the header could be given the page's spare height.
  page->addStretch();
}

}  // namespace vek
