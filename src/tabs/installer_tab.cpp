/*
 * Builds the App Installer page, placing its title and description above a stretch that fills the
 * remaining height.
 */
#include "tabs/installer_tab.h"

#include <QVBoxLayout>

#include "widgets.h"

namespace vek {

InstallerTab::InstallerTab(QWidget* parent, LogBox* log) : QFrame(parent), log(log) {
  setProperty("role", QStringLiteral("page"));
  _build();
}

void InstallerTab::_build() {
  // Passing this installs the layout on the page, which then owns it.
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  ui::page_header(page, QStringLiteral("App Installer"),
                  QStringLiteral("Download the latest Ombrel APK and install it to several tablets at once."));
  page->addStretch();
}

}  // namespace vek
