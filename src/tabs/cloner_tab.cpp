/*
 * Builds the App Cloner page: a header at the top of a column without margins, with free space
 * below it.
 */
#include "tabs/cloner_tab.h"

#include <QVBoxLayout>

#include "widgets.h"

namespace vek {

ClonerTab::ClonerTab(QWidget* parent, LogBox* log) : QFrame(parent), log(log) {
  setProperty("role", QStringLiteral("page"));
  _build();
}

void ClonerTab::_build() {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  ui::page_header(page, QStringLiteral("App Cloner"),
                  QStringLiteral("Copy apps from a master tablet to this PC, then install them on other tablets."));
  // Takes the spare height, so the header stays at the top.
  page->addStretch();
}

}  // namespace vek
