/*
 * Drives the cloner page through its own widgets, with a fake adb in place of real tablets, and
 * checks the app list, the log, the progress bar, the adb commands and the library folder. A
 * typical test plugs tablets into the fake, builds the page, picks a source, fetches its apps,
 * ticks some and clones them. Fetching and cloning run on workers, so results may be read only
 * after wait_for_workers or wait_until has returned. A tablet plugged after the page is built
 * shows up only through a refresh, or through a device service the page was built to follow. The
 * library folder and the recorded dialogs outlive a single test, so the fixture clears both before
 * each one.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "app_list_model.h"
#include "builders.h"
#include "cloner.h"
#include "device_panel.h"
#include "device_service.h"
#include "fakes/fake_adb_state.h"
#include "helpers.h"
#include "jobs/clone.h"
#include "log_box.h"
#include "pages/cloner_tab.h"
#include "paths.h"
#include "probe.h"
#include "recording_reporter.h"
#include "theme.h"

using namespace vek;
using vek::adb::DeviceRecord;
using vek::cloner::CloneApp;
using vek::test::child;
using vek::test::Probe;

namespace {

using Lines = QList<std::pair<QString, QString>>;  // message, kind

const QString MASTER = QStringLiteral("MASTER01");
const QString T1 = QStringLiteral("TAB01");
const QString T2 = QStringLiteral("TAB02");

// Must match the menu's text exactly, two spaces included. Tablets are plugged with underscores in
// the model ("Master_Tab") but shown with blanks, so callers pass "Master Tab". The two-argument
// arg() fills both places in one pass, so a "%2" inside a model would not be replaced.
QString label_of(const QString& serial, const QString& model) {
  return QStringLiteral("%1  [%2]").arg(model, serial);
}

QByteArray read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_file(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(content);
}

// Sends the events straight to the widget, so both have been handled by the time this returns.
// `at` is in the widget's own coordinates; for a list that means its viewport, not the view around
// it. The release reports no buttons held, since the left one is already up by then.
void click(QWidget* widget, const QPoint& at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
}

// The longest time the UI thread was kept from a 5 ms heartbeat while `action` ran from the
// event loop and the loop ran on until `done` and 300 ms more (time for the drawing).
double longest_stall_ms(const std::function<void()>& action, const std::function<bool()>& done) {
  // Each beat measures its distance from the beat before. With beats at 5 and 10 ms and an action
  // that blocks until 180 ms, the next beat sees a gap of 170 ms, and that is the stall.
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  qint64 longest = 0;
  QTimer beat;
  beat.setTimerType(Qt::PreciseTimer);
  beat.setInterval(5);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  beat.start();
  // Queued instead of called directly, so that the action runs inside the event loop like a real
  // click and holds up the beats if it is slow.
  QTimer::singleShot(0, action);
  qint64 settled = -1;
  // After 60 seconds the loop gives up and still returns a number, so callers must check for
  // themselves that the action had its effect.
  while (clock.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (settled < 0 && done()) settled = clock.elapsed();
    if (settled >= 0 && clock.elapsed() > settled + 300) break;
  }
  // Counts the time since the last beat too, or a stall that no later beat followed would go
  // unseen.
  longest = std::max(longest, clock.elapsed() - last);
  return double(longest);
}

// Every entry of a folder, hidden ones included, sorted.
QStringList entries(const QString& dir) {
  QStringList names =
      QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  names.sort();
  return names;
}

// Gives each test an empty library folder, a fake adb and a log for the page to write to. The
// widget pointers belong to `page`: they are null until make_page runs and dangle once the page is
// reset. The clone path is plug, make_page, pick, fetch, tick, clone, in that order, because each
// step uses what the one before it put on the page.
class ClonerTabTest : public ::testing::Test {
 protected:
  // paths::apk_cache_dir names the same folder for each test, so apps saved by one test would
  // otherwise be listed in the next.
  void SetUp() override {
    cache = paths::apk_cache_dir();
    QDir(cache).removeRecursively();
    QDir().mkpath(cache);
    test::dialogs().shown.clear();
  }
  // The page goes first, then workers still running are waited for, because `fake` and `log` are
  // destroyed right after this and must not be in use by then.
  void TearDown() override {
    page.reset();
    test::wait_for_workers();
  }

  // Builds the page and looks up its controls by object name, so renaming one of those objects
  // breaks the tests here. Tablets plugged before the call are in the source menu when it returns,
  // unless the page follows a device service, where they arrive later.
  ClonerTab& make_page() {
    page = std::make_unique<ClonerTab>(nullptr, &log);
    source_menu = child<QComboBox>(page.get(), "source_menu");
    source_refresh_btn = child<QPushButton>(page.get(), "source_refresh_btn");
    fetch_btn = child<QPushButton>(page.get(), "fetch_btn");
    search_box = child<QLineEdit>(page.get(), "search_box");
    app_scroll = child<QListView>(page.get(), "app_scroll");
    app_model = child<AppListModel>(page.get(), "app_model");
    app_count_label = child<QLabel>(page.get(), "app_count_label");
    target_panel = child<DevicePanel>(page.get(), "target_panel");
    clone_btn = child<QPushButton>(page.get(), "clone_btn");
    progress = child<QProgressBar>(page.get(), "progress");
    progress_label = child<QLabel>(page.get(), "progress_label");
    // Drops whatever was logged during construction, so that tests can compare the whole log with
    // what their own steps wrote.
    log.clear();
    return *page;
  }

  // A tablet with the given model; apps are added with fake.add_package.
  void plug(const QString& serial, const QString& model) { fake.add_device(serial, model); }

  // QComboBox emits textActivated only for a choice made by the user, not for setCurrentIndex. The
  // signal is therefore emitted by hand, or the page would never hear of the new source.
  void pick(const QString& label) {
    const int index = source_menu->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    source_menu->setCurrentIndex(index);
    emit source_menu->textActivated(label);
  }

  // Waits for the listing to finish, so rows, message and log can be read straight away. Tests
  // that need to see the page while it is busy click fetch_btn themselves.
  void fetch() {
    fetch_btn->click();
    ASSERT_TRUE(test::wait_for_workers());
  }

  void clone() {
    clone_btn->click();
    ASSERT_TRUE(test::wait_for_workers(20000));
  }

  // The label is looked up on each call, and a missing label reads as an empty message. While rows
  // are shown the message is expected to be empty.
  QString message() const {
    auto* l = page->findChild<QLabel*>(QStringLiteral("app_message"));
    return l ? l->text() : QString();
  }

  // The rows of the app list as the view shows them.
  int row_count() const { return app_model->rowCount(); }
  QModelIndex row(int i) const { return app_model->index(i); }
  QString row_package(int i) const { return row(i).data(AppListModel::PackageRole).toString(); }
  bool row_ticked(int i) const { return row(i).data(Qt::CheckStateRole).toInt() == Qt::Checked; }

  QStringList row_names() const {
    QStringList names;
    for (int i = 0; i < row_count(); ++i) names << row(i).data().toString();
    return names;
  }

  // Sets the tick through the model, with no mouse involved. Only rows now shown are searched, so
  // ticking an app that the search box hides fails the test; tick first, then search.
  void tick(const QString& package, bool on = true) {
    for (int i = 0; i < row_count(); ++i) {
      if (row_package(i) == package) {
        app_model->setData(row(i), on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
        return;
      }
    }
    FAIL() << "no row for " << package.toStdString();
  }

  // Gives bare serials, so two tablets that share a serial cannot be told apart in the result.
  QStringList targets() const {
    QStringList serials;
    for (const DeviceRecord& d : target_panel->get_selected()) serials << d.serial;
    return serials;
  }

  Lines lines() const {
    Lines out;
    for (const LogBox::Line& l : log.lines()) out.append({l.message, l.kind});
    return out;
  }

  // Install command lines the fake got, without "-s".
  QList<QStringList> installs_on(const QString& serial) const {
    QList<QStringList> out;
    for (const QStringList& c : fake.calls()) {
      // The prefix test takes in both "install" and "install-multiple". The size check comes first
      // so that short commands such as "devices -l" are not indexed past their end.
      if (c.size() > 2 && c[0] == "-s" && c[1] == serial && c[2].startsWith("install"))
        out.append(c.mid(2));
    }
    return out;
  }

  // Saves an app in the library as a finished clone job leaves it.
  void save_app(const QString& package, const QString& name, const QStringList& files) {
    const QString dir = QDir(cache).filePath(package);
    // The content names its own file ("old base.apk"), which lets a test tell a copy that was left
    // alone from one that was pulled again.
    for (const QString& f : files) write_file(QDir(dir).filePath(f), "old " + f.toUtf8());
    ASSERT_TRUE(cloner::write_meta(dir, name, package).ok());
  }

  // Declared before `log` and `page`: members are destroyed in reverse order, so the fake outlives
  // whatever still refers to it.
  test::FakeAdb fake;
  LogBox log;
  QString cache;
  std::unique_ptr<ClonerTab> page;
  // The page's controls, found by their object names.
  QComboBox* source_menu = nullptr;
  QPushButton* source_refresh_btn = nullptr;
  QPushButton* fetch_btn = nullptr;
  QLineEdit* search_box = nullptr;
  QListView* app_scroll = nullptr;
  AppListModel* app_model = nullptr;
  QLabel* app_count_label = nullptr;
  DevicePanel* target_panel = nullptr;
  QPushButton* clone_btn = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* progress_label = nullptr;
};

// Goes from an untouched page, through a clone with nothing chosen and a fetch of an empty
// library, to a library app that has no APK file. The refusals differ: the first shows a dialog
// and starts no job, while the last runs a job that logs its errors.
TEST_F(ClonerTabTest, NewPageAndTheLibrary) {
  ClonerTab& p = make_page();
  EXPECT_EQ(message(), NOT_FETCHED);
  EXPECT_TRUE(app_count_label->text().isEmpty());
  EXPECT_EQ(source_menu->count(), 1);
  EXPECT_EQ(source_menu->currentText(), LOCAL_CACHE_LABEL);
  EXPECT_FALSE(search_box->isEnabled());
  EXPECT_EQ(fetch_btn->text(), FETCH_LABEL);
  EXPECT_TRUE(fetch_btn->isEnabled());
  EXPECT_TRUE(clone_btn->isEnabled());
  EXPECT_EQ(clone_btn->text(), "  Install Selected Apps Now");
  EXPECT_EQ(progress_label->text(), IDLE_LABEL);
  EXPECT_EQ(ui::fraction(progress), 0.0);

  // Nothing ticked yet: the job refuses with a warning.
  clone_btn->click();
  ASSERT_EQ(test::dialogs().shown.size(), 1);
  EXPECT_EQ(test::dialogs().shown[0].kind, "warning");
  EXPECT_EQ(test::dialogs().shown[0].title, "Nothing to clone");
  EXPECT_EQ(test::dialogs().shown[0].text,
            "Select a source, at least one app, and at least one target device.");
  EXPECT_FALSE(Probe::busy(p));

  fetch();
  EXPECT_EQ(lines(), Lines({{"Found 0 app(s) saved on this PC.", "info"}}));
  EXPECT_EQ(message(), EMPTY_LOCAL);
  EXPECT_FALSE(search_box->isEnabled());

  // A folder with a record but no APK file is listed, and cannot be installed.
  plug(T1, "Tab_A");
  // T1 was plugged after the page was built, so a refresh is needed before it can be a target.
  // Without a target the clone below would stop at the warning dialog instead of reaching the
  // missing APK.
  source_refresh_btn->click();
  ASSERT_TRUE(test::wait_for_workers());  // the list is read off the UI thread
  QDir().mkpath(cache + "/com.example.empty");
  ASSERT_TRUE(cloner::write_meta(cache + "/com.example.empty", "Empty", "com.example.empty").ok());
  save_app("com.example.beta", "beta", {"base.apk"});
  fetch();
  // Sorted without regard to case, so "beta" stands before "Empty".
  EXPECT_EQ(row_names(), QStringList({"beta", "Empty"}));
  EXPECT_EQ(app_count_label->text(), "2 of 2 app(s) shown");
  EXPECT_TRUE(search_box->isEnabled());
  log.clear();
  tick("com.example.empty");
  clone();
  EXPECT_EQ(lines(), Lines({{"\nLoading Empty (com.example.empty) from the PC library...", "info"},
                            {"  No APK files are saved for this app.", "error"},
                            {"\nNothing was cloned - no app could be read.", "error"}}));
  EXPECT_EQ(progress_label->text(), "Nothing was cloned.");
  EXPECT_TRUE(clone_btn->isEnabled());
  EXPECT_TRUE(fetch_btn->isEnabled());
  EXPECT_FALSE(Probe::busy(p));
  EXPECT_TRUE(installs_on(T1).isEmpty());
}

// Ticks belong to the fetched list, not to the rows on screen: a search hides rows without
// unticking them, while a new fetch starts from nothing. Two of the packages end in "app", which
// gives two rows with the same name.
TEST_F(ClonerTabTest, TicksSurviveSearchAndAFetchDropsThem) {
  plug(MASTER, "Master_Tab");
  plug(T1, "Tab_A");
  fake.add_package(MASTER, "com.google.android.youtube", {{"/data/app/yt-1/base.apk", "yt"}});
  fake.add_package(MASTER, "org.first.app", {{"/data/app/f-1/base.apk", "f"}});
  fake.add_package(MASTER, "org.example.notes", {{"/data/app/n-1/base.apk", "n"}});
  fake.add_package(MASTER, "com.second.app", {{"/data/app/s-1/base.apk", "s"}});
  ClonerTab& p = make_page();
  pick(label_of(MASTER, "Master Tab"));
  fetch();
  EXPECT_EQ(lines(), Lines({{"Reading installed apps from Master Tab [MASTER01]...", "info"},
                            {"Found 4 third-party app(s).", "info"}}));
  // Equal names keep the tablet's order.
  EXPECT_EQ(row_names(), QStringList({"App", "App", "Notes", "Youtube"}));
  EXPECT_EQ(row_package(0), "org.first.app");
  EXPECT_EQ(row_package(1), "com.second.app");

  tick("com.google.android.youtube");
  search_box->setText("zzz");
  EXPECT_EQ(message(), "No app matches that search.");
  EXPECT_TRUE(app_count_label->text().isEmpty());
  // Blanks alone count as no search, so all four rows return. The next query shows that blanks
  // around a word are ignored as well, and so is its case.
  search_box->setText("   ");
  EXPECT_EQ(row_count(), 4);
  EXPECT_EQ(app_count_label->text(), "4 of 4 app(s) shown");
  search_box->setText(" NOTES");
  EXPECT_EQ(row_names(), QStringList({"Notes"}));
  EXPECT_EQ(app_count_label->text(), "1 of 4 app(s) shown");
  search_box->clear();
  ASSERT_EQ(row_count(), 4);
  // After sorting, Youtube is row 3 and Notes row 2, so these two lines check that the tick came
  // back on its own app and not on a neighbour.
  EXPECT_TRUE(row_ticked(3));
  EXPECT_FALSE(row_ticked(2));

  // A ticked app hidden by the search is still cloned.
  search_box->setText("notes");
  log.clear();
  clone();
  // The command is for Youtube although Notes is the only row on screen. A single file, so plain
  // "install" is used, and its path is the library copy that was just pulled from the master.
  EXPECT_EQ(
      installs_on(T1),
      QList<QStringList>({{"install", "-r", cache + "/com.google.android.youtube/base.apk"}}));
  EXPECT_EQ(lines().last(), std::make_pair(QString("\nInstalled 1 of 1 app/device combination(s)."),
                                           QString("success")));
  EXPECT_EQ(search_box->text(), "notes");

  // Fetching again drops every tick; the search text stays and still filters.
  fetch();
  EXPECT_EQ(row_names(), QStringList({"Notes"}));
  EXPECT_TRUE(Probe::selected_apps(p).isEmpty());
  search_box->clear();
  for (int i = 0; i < row_count(); ++i) EXPECT_FALSE(row_ticked(i));
}

// A click counts only on the check box, which includes the name beside it, while the space key
// acts on the current row. The ampersand in the first name matters because Qt controls usually
// read one as a shortcut mark.
TEST_F(ClonerTabTest, RowsTickByTheirCheckBoxOrSpace) {
  save_app("com.example.tj", "Tom & Jerry", {"base.apk"});
  save_app("com.example.zz", "Zz", {"base.apk"});
  ClonerTab& p = make_page();
  // The window gets a size and is shown because visualRect and check_rect give useful positions
  // only once the view has been laid out; the processEvents call below lets that happen.
  p.resize(1100, 750);
  p.show();
  fetch();
  QCoreApplication::processEvents();
  ASSERT_EQ(row_names(), QStringList({"Tom & Jerry", "Zz"}));
  EXPECT_TRUE(message().isEmpty());

  QListView* view = app_scroll;
  ASSERT_TRUE(view->isVisible());
  // The cast is not checked at run time, so it holds only as long as the page gives this list an
  // AppRowDelegate.
  const auto* rows = static_cast<AppRowDelegate*>(view->itemDelegate());
  const QRect first = view->visualRect(row(0));
  const QRect check = rows->check_rect(first, row(0));
  // The check box holds the whole name, its "&" shown as it is, and leaves room for the package.
  EXPECT_GT(check.width(),
            QFontMetrics(theme::font(theme::FONT)).horizontalAdvance(QString("Tom & Jerry")));
  EXPECT_LT(
      check.right(),
      first.right() -
          QFontMetrics(theme::font(theme::MONO)).horizontalAdvance(QString("com.example.tj")));

  // The press and release go to the viewport, because visualRect, and so check_rect, is in the
  // viewport's coordinates.
  click(view->viewport(), check.center());
  EXPECT_TRUE(row_ticked(0));
  click(view->viewport(), QPoint(first.right() - 10, first.center().y()));  // on the package
  EXPECT_TRUE(row_ticked(0));
  // Four pixels from the left edge is on the box itself, while the first click landed in the
  // middle of the name. This one unticks the row, so both parts of the rectangle toggle it.
  click(view->viewport(), QPoint(check.left() + 4, check.center().y()));
  EXPECT_FALSE(row_ticked(0));

  view->setFocus();
  view->setCurrentIndex(row(1));
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  QApplication::sendEvent(view, &space);
  EXPECT_TRUE(row_ticked(1));
  EXPECT_EQ(Probe::selected_apps(p), QList<CloneApp>({{"com.example.zz", "Zz"}}));
}

// In a narrow column a long package name gives way beside its row's check box, never over it;
// a long name keeps at least half the row. The row's tooltip holds both whole.
TEST_F(ClonerTabTest, ALongPackageNeverCoversItsRowsCheckBox) {
  const QString package = "com.example.field.service.notes.professional.edition.for.tablets";
  save_app(package, "Field Notes", {"base.apk"});
  // The second package begins with the first, so the tooltip check in the loop can look for the
  // same string in both rows.
  save_app(package + ".two", "Field Notes Professional Edition For Every Tablet", {"base.apk"});
  ClonerTab& p = make_page();
  p.resize(640, 600);
  p.show();
  fetch();
  QCoreApplication::processEvents();
  QListView* view = app_scroll;
  const auto* rows = static_cast<AppRowDelegate*>(view->itemDelegate());
  for (int i = 0; i < 2; ++i) {
    const QRect line = view->visualRect(row(i));
    const QRect check = rows->check_rect(line, row(i));
    EXPECT_FALSE(check.intersects(rows->package_rect(line, row(i)))) << i;
    // The smaller of two widths is required. A short name needs only its own text width, and a
    // name wider than half the row must still get that half, less 4 pixels. In a row 400 pixels
    // wide, a 90 pixel name needs 90 and a 500 pixel one needs 196.
    EXPECT_GE(
        check.width(),
        std::min(
            line.width() / 2 - 4,
            QFontMetrics(theme::font(theme::FONT)).horizontalAdvance(row(i).data().toString())))
        << i;
    EXPECT_TRUE(row(i).data(Qt::ToolTipRole).toString().contains(package)) << i;
  }
}

// Measures how long the UI thread is held during a fetch, a search and the clearing of that
// search. The limits are wall-clock times, so a heavily loaded machine can affect them. The label
// checks in between prove that each step did its work, as longest_stall_ms does not report an
// action that never finished.
TEST_F(ClonerTabTest, TenThousandAppsKeepTheWindowResponsive) {
  plug(MASTER, "Master_Tab");
  // The packages are appended directly and saved once, after the loop, so the fake's state is not
  // written out for each of the 10000 entries.
  for (int i = 0; i < 10000; ++i)
    fake.device(MASTER).packages.append({QStringLiteral("com.vendor.app%1").arg(i), {}});
  fake.save();
  ClonerTab& p = make_page();
  p.resize(1100, 750);
  p.show();
  pick(label_of(MASTER, "Master Tab"));

  const double fetch_ms =
      longest_stall_ms([&] { fetch_btn->click(); }, [&] { return !Probe::busy(p); });
  ASSERT_EQ(app_count_label->text(), "10000 of 10000 app(s) shown");
  // This app is not among the matches for "app12", so its tick must survive a search that hides
  // it, and is checked after the search is cleared.
  tick("com.vendor.app9999");
  const double search_ms =
      longest_stall_ms([&] { search_box->setText("app12"); }, [] { return true; });
  // "app12" matches app12 itself, app120 to app129 and app1200 to app1299: 1 + 10 + 100 = 111.
  EXPECT_EQ(app_count_label->text(), "111 of 10000 app(s) shown");
  const double clear_ms = longest_stall_ms([&] { search_box->clear(); }, [] { return true; });
  EXPECT_EQ(app_count_label->text(), "10000 of 10000 app(s) shown");
  EXPECT_EQ(Probe::selected_apps(p), QList<CloneApp>({{"com.vendor.app9999", "App9999"}}));

  EXPECT_LT(fetch_ms, 200);
  EXPECT_LT(search_ms, 200);
  EXPECT_LT(clear_ms, 200);
  std::printf("longest stalls: fetch %.0f ms, search %.0f ms, clear %.0f ms\n", fetch_ms, search_ms,
              clear_ms);
}

// The chosen source tablet is never offered as a target, while the library as source leaves each
// tablet on the target side. A refresh must not be mistaken for a new choice: only picking another
// source empties the list, the ticks and the search.
TEST_F(ClonerTabTest, SourceChoiceResetsTheListAndHidesTheMaster) {
  plug(MASTER, "Master_Tab");
  plug(T1, "Tab_A");
  fake.add_package(MASTER, "com.example.maps", {{"/data/app/m-1/base.apk", "m"}});
  ClonerTab& p = make_page();
  // The library entry plus the two tablets.
  EXPECT_EQ(source_menu->count(), 3);
  EXPECT_EQ(targets(), QStringList({MASTER, T1}));

  const QString master_label = label_of(MASTER, "Master Tab");
  pick(master_label);
  ASSERT_TRUE(Probe::source(p).has_value());
  EXPECT_EQ(Probe::source(p)->serial, MASTER);
  EXPECT_EQ(targets(), QStringList({T1}));
  fetch();
  tick("com.example.maps");
  search_box->setText("map");

  // A refresh that still finds the master keeps the list, the ticks and the search.
  source_refresh_btn->click();
  ASSERT_TRUE(test::wait_for_workers());
  EXPECT_EQ(source_menu->currentText(), master_label);
  EXPECT_EQ(search_box->text(), "map");
  ASSERT_EQ(row_count(), 1);
  EXPECT_TRUE(row_ticked(0));
  EXPECT_EQ(targets(), QStringList({T1}));

  // Back to the library: everything resets and the master is a target again.
  pick(LOCAL_CACHE_LABEL);
  EXPECT_FALSE(Probe::source(p).has_value());
  EXPECT_EQ(message(), NOT_FETCHED);
  EXPECT_TRUE(search_box->text().isEmpty());
  EXPECT_FALSE(search_box->isEnabled());
  EXPECT_TRUE(Probe::ticks(p).isEmpty());
  EXPECT_EQ(targets(), QStringList({MASTER, T1}));

  // The master unplugged: it stays the chosen source, marked as away, with its list.
  pick(master_label);
  fetch();
  tick("com.example.maps");
  log.clear();
  fake.unplug(MASTER);
  source_refresh_btn->click();
  ASSERT_TRUE(test::wait_for_workers());
  // Still three entries: the library, T1, and the unplugged master, which keeps its place under a
  // changed label.
  EXPECT_EQ(source_menu->count(), 3);
  EXPECT_EQ(source_menu->currentText(), master_label + " (disconnected)");
  ASSERT_TRUE(Probe::source(p).has_value());
  EXPECT_EQ(Probe::source(p)->serial, MASTER);
  EXPECT_EQ(Probe::apps(p).size(), 1);
  EXPECT_TRUE(row_ticked(0));
  EXPECT_EQ(targets(), QStringList({T1}));  // never a target, listed or not
  EXPECT_EQ(lines(),
            Lines({{"The master tablet Master Tab [" + MASTER + "] was disconnected.", "warn"}}));
}

// The first fetch succeeds, so the second has a loaded list and an active search to clear away. A
// failed listing has to end on its own message and leave both buttons usable for another try.
TEST_F(ClonerTabTest, FailedListingShowsTheFailure) {
  plug(MASTER, "Master_Tab");
  fake.add_package(MASTER, "com.example.maps", {{"/data/app/m-1/base.apk", "m"}});
  make_page();
  pick(label_of(MASTER, "Master Tab"));
  fetch();
  search_box->setText("map");
  // The canned reply replaces the fake's normal answer to this exact command, written without "-s"
  // and the serial. Its error text has to come back in the last log line.
  fake.device(MASTER).responses.insert("shell pm list packages -3", {"", "cmd: Failure", 1});
  fake.save();
  log.clear();
  fetch();
  EXPECT_EQ(message(), FETCH_FAILED);
  EXPECT_FALSE(search_box->isEnabled());
  EXPECT_EQ(fetch_btn->text(), FETCH_LABEL);
  EXPECT_TRUE(fetch_btn->isEnabled());
  EXPECT_TRUE(clone_btn->isEnabled());
  EXPECT_EQ(progress->maximum(), 1000);  // determinate again
  EXPECT_EQ(lines().last(),
            std::make_pair(QString("Failed to get packages: cmd: Failure"), QString("error")));
}

// The answer belongs to the source that was chosen when the fetch began. If it arrives after
// another source was picked, the page must throw it away, or a tablet's apps would be listed under
// the library. The busy state still has to end, even though the result is not used.
TEST_F(ClonerTabTest, AFetchForAnEarlierSourceIsDropped) {
  plug(MASTER, "Master_Tab");
  fake.add_package(MASTER, "com.example.maps", {{"/data/app/m-1/base.apk", "m"}});
  ClonerTab& p = make_page();
  pick(label_of(MASTER, "Master Tab"));
  // Clicked directly, because the fetch() helper would wait for the worker and the busy state
  // checked below would be over.
  fetch_btn->click();
  EXPECT_FALSE(fetch_btn->isEnabled());
  EXPECT_EQ(fetch_btn->text(), FETCHING_LABEL);
  EXPECT_FALSE(clone_btn->isEnabled());
  EXPECT_EQ(progress->maximum(), 0);  // indeterminate
  // The technician switches to the library before the tablet's list arrives.
  pick(LOCAL_CACHE_LABEL);
  ASSERT_TRUE(test::wait_for_workers());
  EXPECT_TRUE(Probe::apps(p).isEmpty());
  EXPECT_EQ(message(), NOT_FETCHED);
  EXPECT_FALSE(Probe::busy(p));
  EXPECT_TRUE(fetch_btn->isEnabled());
  EXPECT_EQ(fetch_btn->text(), FETCH_LABEL);
  EXPECT_TRUE(clone_btn->isEnabled());
  EXPECT_EQ(progress->maximum(), 1000);
  // The dropped answer is not silent: the last line in the log is a warning.
  EXPECT_EQ(lines().last().second, "warn");
}

// Built inside a LiveDevicesScope, the source menu and the target panel follow the bench.
TEST_F(ClonerTabTest, SourceMenuFollowsTheBenchByTheRefreshRules) {
  plug(MASTER, "Master_Tab");
  plug(T1, "Tab_A");
  fake.add_package(MASTER, "com.example.maps", {{"/data/app/m-1/base.apk", "m"}});
  // `service` is local to the test and is destroyed before TearDown resets the page, so the page
  // has to outlast the service it follows.
  device_service::DeviceService service(nullptr, 100);
  service.start();
  {
    // The scope only has to cover the construction of the page. It has ended by the time the
    // tablets are waited for below, and the page goes on following the bench.
    const LiveDevicesScope scope(&service);
    make_page();
  }
  ClonerTab& p = *page;
  const auto menu = [&] {
    QStringList entries;
    for (int i = 0; i < source_menu->count(); ++i) entries << source_menu->itemText(i);
    return entries;
  };
  const QString master_label = label_of(MASTER, "Master Tab");
  // Nothing clicks refresh here, so the entries arrive when the service reports them and have to
  // be waited for.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return menu() == QStringList{LOCAL_CACHE_LABEL, master_label, label_of(T1, "Tab A")};
      },
      2000));
  EXPECT_EQ(targets(), QStringList({MASTER, T1}));
  pick(master_label);
  fetch();
  tick("com.example.maps");
  search_box->setText("map");
  // With the master chosen as source, the panel offers T1 alone, so the first check box found is
  // expected to be T1's.
  target_panel->findChildren<QCheckBox*>().first()->setChecked(false);  // T1 left out

  // A new tablet: listed as a source and a ticked target; the chosen source keeps its list.
  plug(T2, "Tab_B");
  // Four entries now: the library and three tablets.
  ASSERT_TRUE(test::wait_until([&] { return source_menu->count() == 4; }, 2000));
  EXPECT_EQ(source_menu->currentText(), master_label);
  EXPECT_EQ(search_box->text(), "map");
  ASSERT_EQ(row_count(), 1);
  EXPECT_TRUE(row_ticked(0));
  // T1 is still listed although it is not ticked, so the panel's devices and its selection are
  // checked separately.
  EXPECT_EQ(Probe::devices(*target_panel), (QList<DeviceRecord>{{T1, "Tab A"}, {T2, "Tab B"}}));
  EXPECT_EQ(targets(), QStringList({T2}));

  // The master blinks: chosen all along, its list, ticks and search kept, never a target, and
  // the log says both what happened and that it is over.
  log.clear();
  fake.unplug(MASTER);
  ASSERT_TRUE(test::wait_until(
      [&] { return source_menu->currentText() == master_label + " (disconnected)"; }, 2000));
  EXPECT_EQ(source_menu->count(), 4);
  ASSERT_TRUE(Probe::source(p).has_value());
  EXPECT_EQ(search_box->text(), "map");
  EXPECT_TRUE(row_ticked(0));
  EXPECT_EQ(targets(), QStringList({T2}));  // T1 stays left out, as the technician chose
  // An empty fault puts the tablet back on the bench under the same serial.
  fake.set_fault(MASTER, "");
  ASSERT_TRUE(test::wait_until([&] { return source_menu->currentText() == master_label; }, 2000));
  EXPECT_EQ(source_menu->count(), 4);
  EXPECT_EQ(search_box->text(), "map");
  EXPECT_TRUE(row_ticked(0));
  EXPECT_EQ(targets(), QStringList({T2}));
  // Compares the whole log since it was cleared, so repeated disconnect lines while the master was
  // away would fail here too.
  EXPECT_EQ(lines(),
            Lines({{"The master tablet Master Tab [" + MASTER + "] was disconnected.", "warn"},
                   {"The master tablet Master Tab [" + MASTER + "] is back.", "info"}}));
  // Only the watcher and the fetch reached adb: nothing read the list on the UI thread.
  for (const QStringList& c : fake.calls()) EXPECT_NE(c, QStringList({"devices", "-l"}));
}

// The master shares its serial with another tablet: when that one leaves, the master is still
// the source, listed, and never one of the targets.
TEST_F(ClonerTabTest, TheMasterStaysTheSourceWhenItsTwinLeaves) {
  const QString shared = QStringLiteral("0123456789ABCDEF");
  plug(shared, "Master_Tab");
  plug(shared, "Twin_Tab");
  plug(T1, "Tab_A");
  fake.add_package(shared, "com.example.maps", {{"/data/app/m-1/base.apk", "m"}});
  device_service::DeviceService service(nullptr, 100);
  service.start();
  {
    const LiveDevicesScope scope(&service);
    make_page();
  }
  // Tablets that share a serial are numbered in the menu, and the master was plugged first, so it
  // is "#1".
  const QString master_label = "Master Tab  [" + shared + " #1]";
  ASSERT_TRUE(test::wait_until([&] { return source_menu->count() == 4; }, 3000));
  pick(master_label);
  fetch();
  tick("com.example.maps");
  EXPECT_EQ(targets(), QStringList({shared, T1}));  // the twin and T1

  log.clear();
  // Addressed by position, since the serial would fit both tablets. Index 1 is the twin, which was
  // plugged second.
  fake.devices[1].fault = "unplugged";
  fake.save();
  ASSERT_TRUE(test::wait_until([&] { return source_menu->count() == 3; }, 3000));
  EXPECT_EQ(source_menu->currentText(), master_label);
  ASSERT_TRUE(Probe::source(*page).has_value());
  // The id keeps its "#1" even though the serial has become unique again; without the number the
  // page would be looking for a different device.
  EXPECT_EQ(adb::device_id(*Probe::source(*page)), shared + "#1");
  EXPECT_TRUE(row_ticked(0));
  EXPECT_EQ(targets(), QStringList({T1}));
  // Nothing was lost from the technician's point of view, so no disconnect line may appear.
  EXPECT_TRUE(lines().isEmpty());

  // The clone reads the master and installs on T1 alone.
  clone();
  QStringList installed_on;
  for (const QStringList& e : fake.effects()) installed_on << e[0];
  // The list holds one entry for each effect, so this also proves that there was exactly one
  // install and that the master received none.
  EXPECT_EQ(installed_on, QStringList({T1}));
}

// A pull that arrives in pieces over a pipe, where adb prints no percentage, still moves the
// bar from the local file's size; with the sizes unknown it behaves as before.
TEST_F(ClonerTabTest, PullInPiecesMovesTheBarFromTheFileSize) {
  plug(MASTER, "Master_Tab");
  plug(T1, "Tab_A");
  fake.device(MASTER).pull_ms = 1600;
  fake.save();
  fake.add_package(MASTER, "com.example.maps",
                   {{"/data/app/m-1/base.apk", QByteArray(400000, 'm')}});
  make_page();
  pick(label_of(MASTER, "Master Tab"));
  fetch();
  // A set, so that a value reported several times counts once and the check below asks for
  // distinct steps.
  std::set<int> seen;
  const auto watching =
      QObject::connect(progress, &QProgressBar::valueChanged, [&](int v) { seen.insert(v); });

  tick("com.example.maps");
  clone();
  // The bar runs from 0 to 1000. At least three different values strictly between the ends are
  // needed, so a jump from start to finish does not pass.
  EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](int v) { return v > 0 && v < 1000; }), 3);
  EXPECT_TRUE(fake.calls().contains(
      QStringList({"-s", MASTER, "shell", "stat", "-c", "%s", "/data/app/m-1/base.apk"})));
  EXPECT_EQ(progress_label->text(), "Done. 1 of 1 installed.");

  // The tablet refuses stat: only the closing line, so the bar waits for the end.
  fake.device(MASTER).responses.insert("shell stat -c %s /data/app/m-1/base.apk",
                                       {"", "stat: unknown option -- c", 1});
  fake.save();
  seen.clear();
  // No new fetch or tick is needed, because the ticks stay in place after a clone.
  clone();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int v) { return v == 0 || v == 1000; }));
  EXPECT_EQ(progress_label->text(), "Done. 1 of 1 installed.");
  // The lambda refers to the local `seen`, while the page lives on until TearDown. A value change
  // after the test body had returned would write to a set that no longer exists.
  QObject::disconnect(watching);
}

// One split app from a master, two targets, the second refuses; with progress lines and
// without them (adb through a pipe prints only the closing line).
class SplitCloneTest : public ClonerTabTest, public ::testing::WithParamInterface<const char*> {};

// Follows one app from the master through the library to both targets and checks the log line by
// line, then the commands and the files. The pull mode comes from the parameter, and nothing
// expected below depends on it, so the log must read the same in both modes.
TEST_P(SplitCloneTest, LogOrderAndLibraryCopy) {
  plug(MASTER, "Master_Tab");
  plug(T1, "Tab_A");
  plug(T2, "Tab_B");
  fake.device(MASTER).pull_mode = GetParam();
  // T2 is reachable but turns the install down, so it gets its own section in the log and is
  // counted as a failed combination.
  fake.device(T2).fault = "refuse_install";
  fake.save();
  fake.add_package(MASTER, "com.example.maps",
                   {{"/data/app/~~k1==/com.example.maps-9/base.apk", "base bytes"},
                    {"/data/app/~~k1==/com.example.maps-9/split_config.arm64_v8a.apk", "abi"},
                    {"/data/app/~~k1==/com.example.maps-9/split_config.xxhdpi.apk", "dpi"}});
  // An earlier copy, with a file that the new one lacks, is replaced as a whole.
  save_app("com.example.maps", "Old name", {"base.apk", "split_gone.apk"});

  ClonerTab& p = make_page();
  pick(label_of(MASTER, "Master Tab"));
  fetch();
  tick("com.example.maps");
  log.clear();
  fake.clear_calls();
  // Clicked directly, to see the busy page before the worker's end has been handled.
  clone_btn->click();
  EXPECT_TRUE(Probe::busy(p));
  EXPECT_FALSE(clone_btn->isEnabled());
  EXPECT_FALSE(fetch_btn->isEnabled());
  ASSERT_TRUE(test::wait_for_workers(20000));

  const Lines got = lines();
  // One line for the app, three for its files, two for each of the two targets and two of summary:
  // 1 + 3 + 4 + 2 = 10. It is an ASSERT because the lines below index up to got[9].
  ASSERT_EQ(got.size(), 10) << got.size();
  EXPECT_EQ(got[0],
            std::make_pair(QString("\nCloning Maps (com.example.maps) from the master device..."),
                           QString("info")));
  EXPECT_EQ(got[1], std::make_pair(QString("    Saving base.apk to the PC..."), QString("dim")));
  EXPECT_EQ(got[2], std::make_pair(QString("    Saving split_config.arm64_v8a.apk to the PC..."),
                                   QString("dim")));
  EXPECT_EQ(got[3], std::make_pair(QString("    Saving split_config.xxhdpi.apk to the PC..."),
                                   QString("dim")));
  EXPECT_EQ(got[4], std::make_pair(QString("\n-- Tab A [TAB01] --"), QString("info")));
  EXPECT_EQ(got[5], std::make_pair(QString("  Installed Maps"), QString("success")));
  EXPECT_EQ(got[6], std::make_pair(QString("\n-- Tab B [TAB02] --"), QString("info")));
  EXPECT_EQ(got[7].second, "error");
  EXPECT_TRUE(got[7].first.startsWith("  Failed: "));
  EXPECT_TRUE(got[7].first.contains("INSTALL_FAILED_VERSION_DOWNGRADE"));
  EXPECT_EQ(got[8], std::make_pair(QString("\nInstalled 1 of 2 app/device combination(s)."),
                                   QString("warn")));
  EXPECT_EQ(got[9], std::make_pair(QString("Failed on: Tab B [TAB02]"), QString("warn")));
  EXPECT_EQ(progress_label->text(), "Done. 1 of 2 installed.");
  // A full bar means that the work is over, not that it all succeeded.
  EXPECT_DOUBLE_EQ(ui::fraction(progress), 1.0);
  EXPECT_FALSE(Probe::busy(p));
  EXPECT_TRUE(clone_btn->isEnabled());
  EXPECT_TRUE(fetch_btn->isEnabled());

  const QString dir = cache + "/com.example.maps";
  const QStringList files{dir + "/base.apk", dir + "/split_config.arm64_v8a.apk",
                          dir + "/split_config.xxhdpi.apk"};
  // The files go to adb in the order the tablet listed them, base first, and from their final
  // place in the library, not from the staging folder.
  EXPECT_EQ(installs_on(T1),
            QList<QStringList>({QStringList{"install-multiple", "-r", "-t"} + files}));
  EXPECT_EQ(installs_on(T2), installs_on(T1));
  // Hidden entries are included, so this also proves that neither a staging folder nor a set-aside
  // old copy remains.
  EXPECT_EQ(entries(cache), QStringList({"com.example.maps"}));
  EXPECT_EQ(entries(dir), QStringList({"base.apk", "meta.json", "split_config.arm64_v8a.apk",
                                       "split_config.xxhdpi.apk"}));
  EXPECT_EQ(read_file(dir + "/split_config.xxhdpi.apk"), "dpi");
  // The record now carries the name derived from the package, in place of "Old name".
  EXPECT_EQ(cloner::read_meta(dir)->value("name").toString(), "Maps");
  // The list is not re-read on its own.
  EXPECT_EQ(Probe::apps(p).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(PullOutput, SplitCloneTest, ::testing::Values("terminal", "pipe"));

// One of three apps cannot be read from the master. It has to drop out before the install step and
// be named at the end, while the other two still reach both tablets.
TEST_F(ClonerTabTest, UnreadableAppIsSkippedForEveryTarget) {
  plug(MASTER, "Master_Tab");
  plug(T1, "Tab_A");
  plug(T2, "Tab_B");
  fake.add_package(MASTER, "com.example.alpha", {{"/data/app/a-1/base.apk", "a"}});
  fake.add_package(MASTER, "com.example.beta",
                   {{"/data/app/b-1/base.apk", "b"}, {"/data/app/b-1/split_x.apk", "bx"}});
  fake.add_package(MASTER, "com.example.gone", {});
  // The package is listed, but asking for its files gives no output and a failing exit code.
  fake.device(MASTER).responses.insert("shell pm path com.example.gone", {"", "", 1});
  fake.save();
  make_page();
  pick(label_of(MASTER, "Master Tab"));
  fetch();
  for (const char* pkg : {"com.example.alpha", "com.example.beta", "com.example.gone"}) tick(pkg);
  log.clear();
  clone();
  Lines got = lines();
  EXPECT_TRUE(got.contains(
      std::make_pair(QString("  No APK paths found on the device."), QString("error"))));
  // Every install worked, yet an app is missing on every target: no green summary.
  ASSERT_GE(got.size(), 2);
  // Two readable apps on two tablets make four combinations. The unreadable app is not part of
  // that number, so "4 of 4" alone would hide it; the warning kind and the line after it make up
  // for that.
  EXPECT_EQ(
      got[got.size() - 2],
      std::make_pair(QString("\nInstalled 4 of 4 app/device combination(s)."), QString("warn")));
  EXPECT_EQ(got.last(), std::make_pair(QString("Could not read: Gone."), QString("warn")));
  EXPECT_EQ(progress_label->text(), "Done. 4 of 4 installed.");
  EXPECT_EQ(
      installs_on(T1),
      QList<QStringList>({{"install", "-r", cache + "/com.example.alpha/base.apk"},
                          {"install-multiple", "-r", "-t", cache + "/com.example.beta/base.apk",
                           cache + "/com.example.beta/split_x.apk"}}));
  // An app that could not be read must not leave an empty folder in the library.
  EXPECT_FALSE(QFileInfo::exists(cache + "/com.example.gone"));
}

TEST_F(ClonerTabTest, OneRefusedInstallFromTheLibrary) {
  plug(T1, "Tab_A");
  plug(T2, "Tab_B");
  // The refusal goes by file name, which is why the two apps are saved as alpha.apk and beta.apk
  // and not both as base.apk. T2 then takes Alpha and turns down Beta, which makes 3 of 4.
  fake.device(T2).refuse_apks = {"beta.apk"};
  fake.save();
  save_app("com.example.alpha", "Alpha", {"alpha.apk"});
  save_app("com.example.beta", "Beta", {"beta.apk"});
  make_page();
  fetch();
  tick("com.example.alpha");
  tick("com.example.beta");
  log.clear();
  clone();
  const Lines got = lines();
  EXPECT_EQ(got.first(),
            std::make_pair(QString("\nLoading Alpha (com.example.alpha) from the PC library..."),
                           QString("info")));
  // Alpha goes in on both tablets, so the refusal of Beta on T2 stops neither the other app nor
  // the other tablet.
  EXPECT_EQ(got.count(std::make_pair(QString("  Installed Alpha"), QString("success"))), 2);
  EXPECT_EQ(
      got[got.size() - 2],
      std::make_pair(QString("\nInstalled 3 of 4 app/device combination(s)."), QString("warn")));
  EXPECT_EQ(got.last(), std::make_pair(QString("Failed on: Tab B [TAB02]"), QString("warn")));
  EXPECT_EQ(progress_label->text(), "Done. 3 of 4 installed.");
  // Installing from the library leaves it as it was.
  EXPECT_EQ(entries(cache + "/com.example.beta"), QStringList({"beta.apk", "meta.json"}));
}

// The second of three files fails, so the job breaks off with one file already pulled. That is the
// case where writing straight into the library folder would leave a mix of old and new files.
TEST_F(ClonerTabTest, FailedPullKeepsTheEarlierCopy) {
  plug(MASTER, "Master_Tab");
  plug(T1, "Tab_A");
  fake.device(MASTER).pull_mode = "terminal";
  fake.device(MASTER).fail_pull_files = {"/data/app/m-1/split_b.apk"};
  fake.save();
  fake.add_package(MASTER, "com.example.maps",
                   {{"/data/app/m-1/base.apk", "new base"},
                    {"/data/app/m-1/split_b.apk", QByteArray(4000, 'b')},
                    {"/data/app/m-1/split_c.apk", "new c"}});
  save_app("com.example.maps", "Maps", {"base.apk", "split_b.apk", "split_c.apk"});
  const QByteArray old_meta = read_file(cache + "/com.example.maps/meta.json");

  make_page();
  pick(label_of(MASTER, "Master Tab"));
  fetch();
  tick("com.example.maps");
  log.clear();
  clone();
  const Lines got = lines();
  // The app's line, two files, the error and the closing line. There is none for split_c.apk,
  // because the pull stops at the first failure.
  ASSERT_EQ(got.size(), 5);
  EXPECT_EQ(got[1].first, "    Saving base.apk to the PC...");
  EXPECT_EQ(got[2].first, "    Saving split_b.apk to the PC...");
  EXPECT_EQ(got[3].second, "error");
  EXPECT_TRUE(got[3].first.startsWith("  Pull failed: ")) << got[3].first.toStdString();
  EXPECT_TRUE(got[3].first.contains("remote read failed: I/O error"));
  EXPECT_EQ(got[4], std::make_pair(QString("\nNothing was cloned - no app could be read."),
                                   QString("error")));
  EXPECT_EQ(progress_label->text(), "Nothing was cloned.");
  EXPECT_TRUE(installs_on(T1).isEmpty());

  // The saved copy is untouched and nothing half-pulled is left or listed.
  const QString dir = cache + "/com.example.maps";
  EXPECT_EQ(entries(cache), QStringList({"com.example.maps"}));
  EXPECT_EQ(entries(dir), QStringList({"base.apk", "meta.json", "split_b.apk", "split_c.apk"}));
  // The first file was pulled in full before the failure, so "new base" would show up here if it
  // had gone anywhere but a staging folder.
  EXPECT_EQ(read_file(dir + "/base.apk"), "old base.apk");
  EXPECT_EQ(read_file(dir + "/meta.json"), old_meta);
  EXPECT_EQ(cloner::local_library(cache), QList<CloneApp>({{"com.example.maps", "Maps"}}));
}

// An app's files are all saved into one folder under their bare names, so two of the same name
// would overwrite each other. Names that differ only in case count as the same, since some file
// systems keep just one of them. The test holds that the check comes before the first pull and
// costs only the app concerned.
TEST_F(ClonerTabTest, AppWithTwoFilesOfOneNameIsRefusedBeforeAnyPull) {
  plug(MASTER, "Master_Tab");
  plug(T1, "Tab_A");
  fake.add_package(MASTER, "com.example.twin",
                   {{"/data/app/t-1/base.apk", "first"}, {"/data/app/t-2/base.apk", "second"}});
  fake.add_package(MASTER, "com.example.case",
                   {{"/data/app/c-1/base.apk", "lower"}, {"/data/app/c-1/Base.apk", "upper"}});
  fake.add_package(MASTER, "com.example.fine", {{"/data/app/f-1/base.apk", "f"}});
  save_app("com.example.twin", "Twin", {"base.apk"});  // an earlier copy stays as it was

  make_page();
  pick(label_of(MASTER, "Master Tab"));
  fetch();
  for (const char* pkg : {"com.example.twin", "com.example.case", "com.example.fine"}) tick(pkg);
  log.clear();
  fake.clear_calls();
  clone();

  const Lines got = lines();
  EXPECT_TRUE(got.contains(std::make_pair(
      QString("  Refused \"com.example.twin\": two of its files would be saved as \"base.apk\"."),
      QString("error"))));
  EXPECT_TRUE(got.contains(std::make_pair(
      QString("  Refused \"com.example.case\": two of its files would be saved as \"Base.apk\"."),
      QString("error"))));
  ASSERT_GE(got.size(), 2);
  // Only the app that could be read is counted, so 1 of 1 was installed. The kind is still a
  // warning because two ticked apps are missing.
  EXPECT_EQ(
      got[got.size() - 2],
      std::make_pair(QString("\nInstalled 1 of 1 app/device combination(s)."), QString("warn")));
  // The names stand in alphabetical order, although Twin was ticked first.
  EXPECT_EQ(got.last(), std::make_pair(QString("Could not read: Case, Twin."), QString("warn")));
  EXPECT_EQ(progress_label->text(), "Done. 1 of 1 installed.");
  // Nothing of the refused apps was pulled or installed; the other app went through.
  for (const QStringList& c : fake.calls()) {
    // In a recorded call, "-s" and the serial come first, then the command, so c[3] is the remote
    // path of a pull.
    if (c.size() > 3 && c[2] == "pull") {
      EXPECT_TRUE(c[3].startsWith("/data/app/f-1/")) << c[3].toStdString();
    }
  }

  EXPECT_EQ(installs_on(T1),
            QList<QStringList>({{"install", "-r", cache + "/com.example.fine/base.apk"}}));
  // The refused app's earlier copy is kept, but it is not installed in place of the failed one, as
  // the single command checked above shows.
  EXPECT_EQ(read_file(cache + "/com.example.twin/base.apk"), "old base.apk");
  EXPECT_FALSE(QFileInfo::exists(cache + "/com.example.case"));
}

// Bad names are tried at each way in: a record in the library, the tablet's package list, the job
// called directly, and the file paths that a valid package reports. Whichever layer meets one has
// to refuse it, and the files on disk must be the same afterwards.
TEST_F(ClonerTabTest, HostileNamesAreRefusedAndNothingIsTouched) {
  plug(MASTER, "Master_Tab");
  plug(T1, "Tab_A");
  for (const char* bad : {"..", "a/../../x", "x;reboot"}) fake.add_package(MASTER, bad, {});
  // The package name is valid here and only the path is not: its last part, "passwd", is no .apk
  // file name. The next app has one good file and one bad, and the bad one is enough to refuse the
  // whole app.
  fake.add_package(MASTER, "com.example.passwd", {{"/data/app/../../etc/passwd", "root:x"}});
  fake.add_package(MASTER, "com.example.txt",
                   {{"/data/app/t-1/base.apk", "t"}, {"/data/app/t-1/notes.txt", "n"}});
  // Something beside the library that a bad name would reach.
  const QString outside = QFileInfo(cache).path() + "/keep-me.txt";
  write_file(outside, "precious");
  write_file(cache + "/evil/meta.json", R"({"name": "Evil", "pkg": "../../outside"})");

  make_page();
  fetch();
  EXPECT_EQ(
      lines(),
      Lines({{"Skipped a saved app with an unusable package name: \"../../outside\"", "error"},
             {"Found 0 app(s) saved on this PC.", "info"}}));

  pick(label_of(MASTER, "Master Tab"));
  log.clear();
  fetch();
  EXPECT_EQ(lines(), Lines({{"Reading installed apps from Master Tab [MASTER01]...", "info"},
                            {"Skipped \"..\": not a valid package name.", "error"},
                            {"Skipped \"a/../../x\": not a valid package name.", "error"},
                            {"Skipped \"x;reboot\": not a valid package name.", "error"},
                            {"Found 2 third-party app(s).", "info"}}));
  // Both apps with unusable files are listed, because a fetch asks only for package names. Their
  // paths are not looked at until the clone.
  EXPECT_EQ(row_names(), QStringList({"Passwd", "Txt"}));

  // The job refuses bad names on its own too, before anything reaches the tablet or the disk.
  fake.clear_calls();
  const DeviceRecord master{MASTER, "Master Tab"};
  const DeviceRecord target{T1, "Tab A"};
  test::RecordingReporter job_log;
  // Called directly on the test's own thread, so the page's filter has no part in it and the
  // reporter is complete once the call returns.
  jobs::clone_apps({{{"..", "Dots"},
                     {"a/../../x", "Up"},
                     {"x;reboot", "Reboot"},
                     {"com.example.passwd", "Passwd"},
                     {"com.example.txt", "Txt"}},
                    {target},
                    master,
                    paths::apk_cache_dir()},
                   job_log);
  const Lines got = job_log.lines();
  for (const char* bad : {"..", "a/../../x", "x;reboot"}) {
    EXPECT_TRUE(got.contains(std::make_pair(
        QString("  Refused \"%1\": not a valid package name.").arg(bad), QString("error"))))
        << bad;
  }
  EXPECT_TRUE(got.contains(std::make_pair(
      QString("  Refused remote file \"/data/app/../../etc/passwd\": not a plain .apk file name."),
      QString("error"))));
  EXPECT_TRUE(got.contains(
      std::make_pair(QString("  Refused remote file \"/data/app/t-1/notes.txt\": not a plain .apk "
                             "file name."),
                     QString("error"))));
  EXPECT_EQ(got.last(), std::make_pair(QString("\nNothing was cloned - no app could be read."),
                                       QString("error")));
  // Only the two valid packages were asked for, and nothing was pulled or installed.
  EXPECT_EQ(fake.calls(),
            QList<QStringList>({{"-s", MASTER, "shell", "pm", "path", "com.example.passwd"},
                                {"-s", MASTER, "shell", "pm", "path", "com.example.txt"}}));
  EXPECT_EQ(read_file(outside), "precious");
  // "evil" is the folder this test wrote itself, so the job added nothing, not even a staging
  // folder.
  EXPECT_EQ(entries(cache), QStringList({"evil"}));
  EXPECT_EQ(entries(QFileInfo(cache).path()).contains("keep-me.txt"), true);
}

}  // namespace
