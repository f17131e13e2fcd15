#include "pages/settings.h"

#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "config.h"
#include "maintenance.h"
#include "paths.h"
#include "preferences.h"
#include "records.h"
#include "update_offer.h"
#include "widgets.h"
#include "worker.h"

namespace vek {

SettingsTab::SettingsTab(QWidget* parent, LogBox* log) : QFrame(parent), log(log) {
  setProperty("role", QStringLiteral("page"));
  _build();
}

void SettingsTab::_build() {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  ui::page_header(
      page, QStringLiteral("Settings"),
      QStringLiteral("Clear downloaded files and check for a newer version of this tool."));

  auto* content = new QVBoxLayout;
  content->setContentsMargins(20, 0, 20, 12);
  content->setSpacing(16);
  page->addLayout(content, 1);

  QFrame* maintenance = ui::frame("card", this);
  auto* m = new QVBoxLayout(maintenance);
  m->setContentsMargins(16, 16, 16, 16);
  m->setSpacing(0);
  m->addWidget(ui::label(QStringLiteral("Maintenance"), theme::FONT_LG));
  m->addSpacing(4);
  m->addWidget(ui::label(
      QStringLiteral("Cached APKs and firmware are re-downloaded automatically when needed."),
      theme::FONT_SM, "muted"));
  m->addSpacing(12);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  clear_btn = ui::secondary_button(QStringLiteral("  Clear cache"), QStringLiteral("trash-2"), 16,
                                   38, theme::FONT, maintenance);
  clear_btn->setObjectName(QStringLiteral("clear_btn"));
  clear_btn->setProperty("tone", QStringLiteral("danger"));
  update_btn = ui::primary_button(QStringLiteral("  Check for updates"),
                                  QStringLiteral("arrow-up-circle"), 16, 38, maintenance);
  update_btn->setObjectName(QStringLiteral("update_btn"));
  status = ui::label(QString(), theme::FONT_SM, "muted", maintenance);
  status->setObjectName(QStringLiteral("status"));
  row->addWidget(clear_btn);
  row->addSpacing(10);
  row->addWidget(update_btn);
  row->addSpacing(10);
  row->addWidget(status, 1);
  m->addLayout(row);
  content->addWidget(maintenance);
  content->addWidget(_build_bench());

  QFrame* about = ui::frame("card", this);
  auto* a = new QVBoxLayout(about);
  a->setContentsMargins(16, 16, 16, 16);
  a->setSpacing(0);
  a->addWidget(ui::label(QStringLiteral("About"), theme::FONT_LG));
  a->addSpacing(8);
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(4);
  grid->setColumnMinimumWidth(0, 110);
  const QList<QPair<QString, QString>> rows{
      {QStringLiteral("Version"), config::VERSION},
      {QStringLiteral("Data folder"), paths::user_data_root()},
  };
  for (int i = 0; i < rows.size(); ++i) {
    grid->addWidget(ui::label(rows[i].first, theme::FONT_SM, "muted", about), i, 0);
    QLabel* value = ui::label(rows[i].second, theme::MONO, nullptr, about);
    value->setObjectName(i == 0 ? QStringLiteral("version_value")
                                : QStringLiteral("data_folder_value"));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(value, i, 1);
  }
  grid->setColumnStretch(1, 1);
  a->addLayout(grid);
  content->addWidget(about);
  content->addStretch();

  connect(clear_btn, &QPushButton::clicked, this, &SettingsTab::_clear_cache);
  connect(update_btn, &QPushButton::clicked, this, &SettingsTab::_check_update);
}

QFrame* SettingsTab::_build_bench() {
  QFrame* bench = ui::frame("card", this);
  bench->setObjectName(QStringLiteral("bench_card"));
  auto* b = new QVBoxLayout(bench);
  b->setContentsMargins(16, 16, 16, 16);
  b->setSpacing(0);
  b->addWidget(ui::label(QStringLiteral("Bench"), theme::FONT_LG));
  b->addSpacing(12);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(ui::label(QStringLiteral("Tablets at once:"), theme::FONT, nullptr, bench));
  at_once_menu = new QComboBox(bench);
  at_once_menu->setObjectName(QStringLiteral("at_once_menu"));
  at_once_menu->setFont(theme::font(theme::FONT));
  at_once_menu->setFixedHeight(34);
  for (int n : preferences::TABLETS_AT_ONCE_CHOICES) at_once_menu->addItem(QString::number(n));
  at_once_menu->setCurrentText(QString::number(preferences::tablets_at_once()));
  connect(at_once_menu, &QComboBox::textActivated, this,
          [](const QString& value) { preferences::set_tablets_at_once(value.toInt()); });
  row->addWidget(at_once_menu);
  row->addStretch(1);
  records_btn =
      ui::secondary_button(QStringLiteral("  Open records"), QString(), 16, 34, theme::FONT, bench);
  records_btn->setObjectName(QStringLiteral("records_btn"));
  connect(records_btn, &QPushButton::clicked, this, &SettingsTab::_open_records);
  row->addWidget(records_btn);
  b->addLayout(row);
  return bench;
}

void SettingsTab::_open_records() {
  const QString folder = records::folder();
  const bool made = QDir().mkpath(folder);
  const auto& open = updater::platform().open_url;
  if (!made || !open || !open(QUrl::fromLocalFile(folder).toString()))
    log->log(QStringLiteral("Could not open the records folder %1.")
                 .arg(QDir::toNativeSeparators(folder)),
             QStringLiteral("error"));
}

void SettingsTab::_set_status(const QString& text, const char* tone) {
  status->setText(text);
  status->setProperty("tone", QString::fromLatin1(tone));
  ui::repolish(status);
}

void SettingsTab::_clear_cache() {
  const maintenance::ClearResult result =
      maintenance::clear_folders({paths::APK_CACHE_DIR(), paths::FIRMWARE_CACHE_DIR()});
  if (result.error) {
    _set_status(QStringLiteral("Could not clear the cache."), "danger");
    log->log(QStringLiteral("Error clearing cache: %1").arg(*result.error),
             QStringLiteral("error"));
  } else if (result.removed > 0) {
    _set_status(QStringLiteral("Cleared %1 file(s).").arg(result.removed), "success");
    log->log(QStringLiteral("Cache cleared - %1 file(s) removed.").arg(result.removed),
             QStringLiteral("success"));
  } else {
    _set_status(QStringLiteral("Cache is already empty."), "muted");
  }
}

void SettingsTab::_check_update() {
  _set_status(QStringLiteral("Checking..."), "muted");
  update_btn->setEnabled(false);
  check_job_ = jobs::start(
      this, {}, [](jobs::Reporter&) { return updater::check(); },
      [this](const updater::Decision& decision) { _show_result(decision); });
}

void SettingsTab::_show_result(const updater::Decision& decision) {
  update_btn->setEnabled(true);
  if (decision.check_failed) {
    _set_status(QStringLiteral("Could not check for updates."), "danger");
    return;
  }
  if (!decision.should_offer) {
    _set_status(QStringLiteral("Up to date (v%1).").arg(config::VERSION), "success");
    return;
  }
  _set_status(QStringLiteral("Version %1 available.").arg(decision.version), "primary");
  update_offer::offer(this, log, decision, false);
}

}  // namespace vek
