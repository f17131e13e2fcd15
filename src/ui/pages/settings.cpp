/*
 * Builds the settings page and handles its actions: clearing the caches, checking for an update,
 * saving how many tablets and boards are worked on at once, and showing today's count of records.
 * Clearing, checking and counting run as jobs, and their result callbacks write back to the
 * widgets. Clearing and the update check share one status line, set through set_status(). The
 * count is refreshed when the page is shown and shortly after records change, with one count
 * running at a time.
 */
#include "pages/settings.h"

#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "builders.h"
#include "config.h"
#include "log_box.h"
#include "maintenance.h"
#include "paths.h"
#include "preferences.h"
#include "records.h"
#include "update_offer.h"

namespace vek {

SettingsTab::SettingsTab(QWidget* parent, LogBox* log) : QFrame(parent), log_(log) {
  setProperty("role", QStringLiteral("page"));
  build();
}

void SettingsTab::build() {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  ui::page_header(
      page, QStringLiteral("Settings"),
      QStringLiteral("Clear downloaded files and check for a newer version of this tool."));

  // One column of cards that scrolls when the window is too low for all of them.
  QVBoxLayout* content = nullptr;
  QFrame* column = ui::column_frame(&content);
  content->setSpacing(12);
  auto* body = new QHBoxLayout;
  body->setContentsMargins(20, 0, 20, 0);
  body->addWidget(ui::scroll_column(column, this));
  page->addLayout(body, 1);

  QFrame* maintenance = ui::frame("card", this);
  auto* m = new QVBoxLayout(maintenance);
  m->setContentsMargins(16, 14, 16, 14);
  m->setSpacing(0);
  m->addWidget(ui::label(QStringLiteral("Maintenance"), theme::FONT_LG));
  m->addSpacing(4);
  QLabel* cached = ui::label(
      QStringLiteral("Cached APKs and firmware are re-downloaded automatically when needed."),
      theme::FONT_SM, "muted");
  cached->setWordWrap(true);
  m->addWidget(cached);
  m->addSpacing(12);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  clear_btn_ = ui::secondary_button(QStringLiteral("  Clear cache"), QStringLiteral("trash-2"), 16,
                                    38, theme::FONT, maintenance);
  clear_btn_->setObjectName(QStringLiteral("clear_btn"));
  clear_btn_->setProperty("tone", QStringLiteral("danger"));
  update_btn_ = ui::primary_button(QStringLiteral("  Check for updates"),
                                   QStringLiteral("arrow-up-circle"), 16, 38, maintenance);
  update_btn_->setObjectName(QStringLiteral("update_btn"));
  status_ = ui::label(QString(), theme::FONT_SM, "muted", maintenance);
  status_->setObjectName(QStringLiteral("status"));
  status_->setWordWrap(true);
  row->addWidget(clear_btn_);
  row->addSpacing(10);
  row->addWidget(update_btn_);
  row->addSpacing(10);
  // The status takes the width the two buttons leave, and wraps within it.
  row->addWidget(status_, 1);
  m->addLayout(row);
  content->addWidget(maintenance);
  content->addWidget(build_bench());

  QFrame* about = ui::frame("card", this);
  auto* a = new QVBoxLayout(about);
  a->setContentsMargins(16, 14, 16, 14);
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
  // The object names depend on the row's index: row 0 is the version and any other row is named as
  // the data folder. A row added to the list needs a name of its own here.
  for (int i = 0; i < rows.size(); ++i) {
    grid->addWidget(ui::label(rows[i].first, theme::FONT_SM, "muted", about), i, 0);
    QLabel* value = ui::label(rows[i].second, theme::MONO, nullptr, about);
    value->setObjectName(i == 0 ? QStringLiteral("version_value")
                                : QStringLiteral("data_folder_value"));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setWordWrap(true);  // a long data folder goes on over two lines
    grid->addWidget(value, i, 1);
  }
  grid->setColumnStretch(1, 1);
  a->addLayout(grid);
  content->addWidget(about);
  // Takes up the spare height, so the cards keep together at the top of a tall window.
  content->addStretch();

  connect(clear_btn_, &QPushButton::clicked, this, &SettingsTab::clear_cache);
  connect(update_btn_, &QPushButton::clicked, this, &SettingsTab::check_update);
}

// Adds one labelled menu of numbers to the grid and returns it, so the caller can name it. `save`
// is a plain function pointer, copied into the handler, and is called with the number picked:
// choosing "4" calls save(4).
QComboBox* SettingsTab::at_once_row(QGridLayout* grid, int row, const QString& label,
                                    const QList<int>& choices, int current, Status (*save)(int),
                                    QWidget* parent) {
  QLabel* title = ui::label(label, theme::FONT, nullptr, parent);
  grid->addWidget(title, row, 0);
  QComboBox* menu = ui::option_menu(parent);
  // Drops the colon meant for the eye: "Tablets at once:" is announced as "Tablets at once".
  menu->setAccessibleName(QString(label).remove(QLatin1Char(':')));
  title->setBuddy(menu);  // screen readers on Linux name a menu by its label
  // Room for the number beside the arrow, whatever the style's own guess.
  menu->setMinimumWidth(96);
  for (int n : choices) menu->addItem(QString::number(n));
  menu->setCurrentText(QString::number(current));
  // textActivated fires when the user picks an item and not on setCurrentText(), so showing the
  // stored value does not save it again.
  connect(menu, &QComboBox::textActivated, this, [this, save](const QString& value) {
    // The choice still holds for this run; the technician learns it will not outlive it.
    if (const Status saved = save(value.toInt()); !saved)
      log_->log(QStringLiteral("Could not save the setting: ") + saved.error(),
                QStringLiteral("warn"));
  });
  grid->addWidget(menu, row, 1);
  return menu;
}

QFrame* SettingsTab::build_bench() {
  QFrame* bench = ui::frame("card", this);
  bench->setObjectName(QStringLiteral("bench_card"));
  auto* b = new QVBoxLayout(bench);
  b->setContentsMargins(16, 14, 16, 14);
  b->setSpacing(0);
  b->addWidget(ui::label(QStringLiteral("Bench"), theme::FONT_LG));
  b->addSpacing(12);
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  at_once_menu_ =
      at_once_row(grid, 0, QStringLiteral("Tablets at once:"), preferences::TABLETS_AT_ONCE_CHOICES,
                  preferences::tablets_at_once(), &preferences::set_tablets_at_once, bench);
  at_once_menu_->setObjectName(QStringLiteral("at_once_menu"));
  boards_menu_ =
      at_once_row(grid, 1, QStringLiteral("Boards at once:"), preferences::BOARDS_AT_ONCE_CHOICES,
                  preferences::boards_at_once(), &preferences::set_boards_at_once, bench);
  boards_menu_->setObjectName(QStringLiteral("boards_at_once_menu"));
  records_btn_ =
      ui::secondary_button(QStringLiteral("  Open records"), QString(), 16, 34, theme::FONT, bench);
  records_btn_->setObjectName(QStringLiteral("records_btn"));
  connect(records_btn_, &QPushButton::clicked, this, &SettingsTab::open_records);
  grid->addWidget(records_btn_, 0, 3);
  // Column 2 holds no widget. Its stretch pushes the records button in column 3 to the right edge,
  // away from the menus.
  grid->setColumnStretch(2, 1);
  b->addLayout(grid);
  b->addSpacing(10);
  // Shows the text for an empty input until the first count, started by showEvent(), has its
  // result.
  today_label_ = ui::label(records::today_text({}), theme::FONT_SM, "muted", bench);
  today_label_->setObjectName(QStringLiteral("today_label"));
  today_label_->setWordWrap(true);
  b->addWidget(today_label_);
  // Starting a running timer begins its 200 ms again, so a burst of rows leads to one count. Rows
  // at 0, 100 and 250 ms give a single count at about 450 ms.
  recount_ = new QTimer(this);
  recount_->setSingleShot(true);
  recount_->setInterval(200);
  connect(recount_, &QTimer::timeout, this, &SettingsTab::count_today);
  // Rows are written on the jobs' threads; the count follows while the page is shown, and says
  // so when a row could not be written.
  const auto recount = [this] {
    // A hidden page skips the count, as showEvent() makes a new one when the page comes back.
    if (isVisible()) recount_->start();
  };
  // The queued connection moves the call to the UI thread, where the timer lives and where the
  // page may be asked whether it is visible.
  connect(records::notifier(), &records::Notifier::appended, this, recount, Qt::QueuedConnection);
  connect(records::notifier(), &records::Notifier::not_written, this, recount,
          Qt::QueuedConnection);
  return bench;
}

void SettingsTab::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  count_today();
}

// Reads the day's records in a job. A call that comes during a count just sets count_again_, and
// the result callback then counts once more. Three such calls lead to one further count, which is
// enough because it reads the folder anew.
void SettingsTab::count_today() {
  if (count_job_.running()) {
    count_again_ = true;
    return;
  }
  count_again_ = false;
  count_job_ = jobs::start(
      this, {},
      [dir = records::folder()](jobs::Reporter&) {
        // The date is taken once for both reads, so a count that runs across midnight does not mix
        // two days.
        const QDate today = QDate::currentDate();
        return records::day_line(records::read_day(today, dir), records::lost_row(today, dir));
      },
      [this](const records::DayLine& line) {
        today_label_->setText(line.text);
        today_label_->setToolTip(line.tip);
        // Needs count_job_ to have stopped counting as running by now; otherwise the call would
        // merely set the flag again.
        if (count_again_) count_today();
      });
}

// Makes the folder first, so it can be opened before any record exists; mkpath() also succeeds
// when the folder is already there. The handler is a callable that may be empty, so it is tested
// before the call. All three ways to fail end in the same log line.
void SettingsTab::open_records() {
  const QString folder = records::folder();
  const bool made = QDir().mkpath(folder);
  const auto& open = updater::platform().open_url;
  if (!made || !open || !open(QUrl::fromLocalFile(folder).toString()))
    log_->log(QStringLiteral("Could not open the records folder %1.")
                  .arg(QDir::toNativeSeparators(folder)),
              QStringLiteral("error"));
}

// Style rules that match on a property are not applied again when it changes, hence the repolish
// after the new tone. The tooltip is set on each call too, so the reason for a failed check does
// not linger over a later status.
void SettingsTab::set_status(const QString& text, const char* tone, const QString& tip) {
  status_->setText(text);
  status_->setToolTip(tip);
  status_->setProperty("tone", QString::fromLatin1(tone));
  ui::repolish(status_);
}

// Empties the APK and firmware cache folders in a job. It refuses while an earlier clearing runs
// or jobs::caches_busy() says so, and leaves the button enabled for another try.
void SettingsTab::clear_cache() {
  // A running job may be about to read a file that would go (the APK it installs next).
  if (clear_job_.running() || jobs::caches_busy()) {
    set_status(QStringLiteral("Stop the running jobs before clearing the cache."), "warning");
    return;
  }
  clear_btn_->setEnabled(false);
  jobs::Sinks sinks;
  // The counterpart of uses_cache, which the installer page sets on its jobs: this job removes the
  // files that those work with.
  sinks.clears_cache = true;
  sinks.ask_before_close = true;
  clear_job_ = jobs::start(
      this, std::move(sinks),
      [folders = QStringList{paths::apk_cache_dir(), paths::firmware_cache_dir()}](
          jobs::Reporter&) { return maintenance::clear_folders(folders); },
      [this](const maintenance::ClearResult& result) {
        // Comes before the outcome is looked at, so the button returns after a failure as well.
        clear_btn_->setEnabled(true);
        // An error is tested before the number of files, so it is reported even if some files were
        // removed. Removing none without an error is a normal outcome and is shown without a log
        // entry.
        if (!result.status) {
          set_status(QStringLiteral("Could not clear the cache."), "danger");
          log_->log(QStringLiteral("Error clearing cache: %1").arg(result.status.error()),
                    QStringLiteral("error"));
        } else if (result.removed > 0) {
          set_status(QStringLiteral("Cleared %1 file(s).").arg(result.removed), "success");
          log_->log(QStringLiteral("Cache cleared - %1 file(s) removed.").arg(result.removed),
                    QStringLiteral("success"));
        } else {
          set_status(QStringLiteral("Cache is already empty."), "muted");
        }
      });
}

// The button stays off until show_result() turns it on again, so a second check cannot be started
// from it meanwhile. The job passes its stop flag to the check.
void SettingsTab::check_update() {
  set_status(QStringLiteral("Checking..."), "muted");
  update_btn_->setEnabled(false);
  check_job_ = jobs::start(
      this, {}, [](jobs::Reporter& r) { return updater::check(r.stop_flag()); },
      [this](const updater::Decision& decision) { show_result(decision); });
}

// Tests the cases in order: a check that failed, then nothing to offer, then a version to offer.
// The failure has to come first, or a check without an answer could be shown as up to date.
void SettingsTab::show_result(const updater::Decision& decision) {
  update_btn_->setEnabled(true);
  if (!decision.checked) {
    // The line stays short; why is one hover away.
    set_status(QStringLiteral("Could not check for updates."), "danger", decision.checked.error());
    return;
  }
  if (!decision.should_offer) {
    set_status(QStringLiteral("Up to date (v%1).").arg(config::VERSION), "success");
    return;
  }
  // The line names the version before the offer is made, so "Checking..." is already gone by then.
  set_status(QStringLiteral("Version %1 available.").arg(decision.version), "primary");
  update_offer::offer(this, log_, decision, false);
}

}  // namespace vek
