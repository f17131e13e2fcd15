#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <utility>

#include "app.h"
#include "board_panel.h"
#include "builders.h"
#include "config.h"
#include "core_probe.h"
#include "csv.h"
#include "device_panel.h"
#include "device_service.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "firmware/serial_ports.h"
#include "helpers.h"
#include "jobs/runner.h"
#include "log_box.h"
#include "pages/esp_flasher.h"
#include "paths.h"
#include "preferences.h"
#include "probe.h"
#include "records.h"
#include "theme.h"

using vek::App;
using vek::LogBox;
using vek::test::child;
using vek::test::forget_window_place;
using vek::test::Probe;

namespace {

// The navigation buttons, in NAV order.
QList<QPushButton*> nav_buttons(const App& app) {
  QList<QPushButton*> out;
  for (int i = 0; i < vek::NAV.size(); ++i)
    out << child<QPushButton>(&app, QStringLiteral("nav_%1").arg(i));
  return out;
}

// What a page shows: every visible control with its kind, name, place and size, text and state.
QStringList content(const QWidget* page) {
  QStringList out;
  for (const QWidget* w : page->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(w))
      text = label->text();
    else if (const auto* button = qobject_cast<const QAbstractButton*>(w))
      text = button->text() + (button->isChecked() ? " [x]" : "");
    else if (const auto* menu = qobject_cast<const QComboBox*>(w))
      text = menu->currentText();
    else if (const auto* edit = qobject_cast<const QPlainTextEdit*>(w))
      text = edit->toPlainText();
    const QRect r(w->mapTo(page, QPoint(0, 0)), w->size());
    out << QStringLiteral("%1 %2 (%3,%4 %5x%6) %7 %8")
               .arg(QLatin1String(w->metaObject()->className()), w->objectName())
               .arg(r.x())
               .arg(r.y())
               .arg(r.width())
               .arg(r.height())
               .arg(text, w->isEnabled() ? "" : "[disabled]");
  }
  return out;
}

// Waits until the window's device watcher has its first list and no worker runs.
void settle(App& app) {
  auto* live = child<vek::device_service::DeviceService>(&app, "live_devices");
  ASSERT_TRUE(vek::test::wait_until([&] { return live->devices().has_value(); }, 10000));
  ASSERT_TRUE(vek::test::wait_for_workers());
  QCoreApplication::processEvents();
}

// What assistive technology reads for a control.
QString accessible(QWidget* w, QAccessible::Text what = QAccessible::Name) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
  return face ? face->text(what) : QString();
}

// The label that names a control beside it (how a menu is named on Linux), or empty.
QString label_of(QWidget* w) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
  if (!face) return {};
  const auto labels = face->relations(QAccessible::Label);
  return labels.isEmpty() ? QString() : labels.first().first->text(QAccessible::Name);
}

QList<QRect> screen_areas() {
  QList<QRect> areas;
  for (const QScreen* screen : QGuiApplication::screens()) areas << screen->availableGeometry();
  return areas;
}

}  // namespace

// The first paint waits for the page it shows and no other, nor for adb; the rest, and the
// device watcher, follow right after it, without a switch.
TEST(MainWindow, OnlyTheFirstPageIsBuiltBeforeThePaintAndTheRestFollow) {
  vek::test::FakeAdb fake;
  App app;
  const QList<QWidget*> built = Probe::built(app);
  ASSERT_EQ(built.size(), 5);
  EXPECT_NE(built[0], nullptr);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(built[i], nullptr) << i;
  EXPECT_TRUE(built[0]->isVisibleTo(&app));
  EXPECT_FALSE(vek::test::CoreProbe::watching(
      *child<vek::device_service::DeviceService>(&app, "live_devices")));
  app.show();
  settle(app);
  ASSERT_TRUE(vek::test::wait_until([&] { return !Probe::built(app).contains(nullptr); }, 5000));
  EXPECT_EQ(Probe::current(app), 0);
  auto* tab_container = child<QStackedWidget>(&app, "tab_container");
  EXPECT_EQ(tab_container->currentWidget(), Probe::built(app)[0]);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tab_container->widget(i), Probe::built(app)[i]) << i;
  EXPECT_TRUE(vek::test::wait_for_workers());
}

// A page switched to before it was built is built at once and shows exactly what it shows
// when it was built after the first paint: every control, text, state, place and size.
TEST(MainWindow, EveryPageSwitchedToRightAfterStartShowsItsFullContent) {
  vek::test::FakeAdb fake;
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  QList<QStringList> settled_pages;
  {
    App app;
    app.show();
    ASSERT_TRUE(vek::test::wait_until([&] { return !Probe::built(app).contains(nullptr); }));
    settle(app);
    for (int i = 0; i < 5; ++i) {
      child<QPushButton>(&app, QStringLiteral("nav_%1").arg(i))->click();
      QCoreApplication::processEvents();
      settled_pages << content(Probe::built(app)[i]);
    }
  }
  for (int i = 1; i < 5; ++i) {
    App app;
    app.show();
    ASSERT_EQ(Probe::built(app)[i], nullptr) << i;
    child<QPushButton>(&app, QStringLiteral("nav_%1").arg(i))->click();
    QWidget* page = Probe::built(app)[i];
    ASSERT_NE(page, nullptr) << i;
    EXPECT_EQ(child<QStackedWidget>(&app, "tab_container")->currentWidget(), page);
    EXPECT_TRUE(page->isVisible());
    settle(app);
    const QStringList shown = content(page);
    EXPECT_GT(shown.size(), 10) << i;
    EXPECT_EQ(shown, settled_pages[i]) << i;
  }
}

// A job started on the App Installer before the other pages exist: they are built while it
// runs, their device lists show the bench, its lines and the start-up update check's line
// each reach the one log once, in order.
TEST(MainWindow, AJobStartedBeforeTheOtherPagesExistReachesThemWhenBuilt) {
  vek::test::FakeAdb fake;
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  const QString hold = QDir(fake.dir()).filePath("hold");
  ASSERT_TRUE(QFile(hold).open(QIODevice::WriteOnly));
  fake.device("R52N").install_hold = hold;
  fake.save();
  const QString apk = QDir(vek::paths::apk_cache_dir()).filePath(vek::config::PRODUCT.apk_filename);
  QFile::remove(apk);
  QFile::remove(apk + ".etag");
  vek::test::BlobStore store;
  store.set("/apk/vek-ombrel.apk",
            vek::test::BlobAnswer::file(QByteArray(150000, 'A'), "\"apk-v2\""));
  store.set("/apk/release.json",
            vek::test::BlobAnswer::json(QStringLiteral(R"({"ombrel": {"url": "%1",
                "version": "1.4.2", "changelog": ["Fixes"]}})")
                                            .arg(store.url("/apk/vek-ombrel.apk"))
                                            .toUtf8()));
  store.set("/tools/release.json",
            vek::test::BlobAnswer::json(
                R"({"macos": {"url": "https://x.example/v.dmg", "version": "1.5.0"}})"));
  vek::config::set_endpoints(vek::config::endpoints_for_base(store.base_url()));
  auto& shown = vek::test::dialogs().shown;
  shown.clear();
  vek::test::dialogs().answer = false;  // the update offer is declined

  App app;
  auto* installer = Probe::built(app)[0];
  auto* first_panel = child<vek::DevicePanel>(installer, "device_panel");
  const QList<vek::adb::DeviceRecord> bench{{"R52N", "Galaxy Tab A"}};
  ASSERT_TRUE(vek::test::wait_until([&] { return first_panel->get_selected() == bench; }));
  auto* install_btn = child<QPushButton>(installer, "install_btn");
  install_btn->click();
  ASSERT_TRUE(vek::test::wait_until([&] {
    for (const QStringList& c : fake.calls())
      if (c.contains("install")) return true;
    return false;
  }));
  for (int i = 1; i < 5; ++i) ASSERT_EQ(Probe::built(app)[i], nullptr) << i;

  app.show();
  ASSERT_TRUE(vek::test::wait_until([&] { return !Probe::built(app).contains(nullptr); }));
  const auto panels = app.findChildren<vek::DevicePanel*>();
  ASSERT_EQ(panels.size(), 3);
  for (const vek::DevicePanel* panel : panels) EXPECT_EQ(panel->get_selected(), bench);
  // And they follow the bench from there, as the first page does.
  fake.add_device("T2", QStringLiteral("Tab_B"));
  ++fake.track_generation;
  fake.save();
  const QList<vek::adb::DeviceRecord> grown{{"R52N", "Galaxy Tab A"}, {"T2", "Tab B"}};
  EXPECT_TRUE(vek::test::wait_until([&] {
    for (const vek::DevicePanel* panel : panels)
      if (Probe::devices(*panel) != grown) return false;
    return true;
  }));
  EXPECT_FALSE(install_btn->isEnabled());

  QFile::remove(hold);
  ASSERT_TRUE(vek::test::wait_until([&] { return install_btn->isEnabled(); }, 20000));
  for (int i : {4, 1, 2, 3, 0}) child<QPushButton>(&app, QStringLiteral("nav_%1").arg(i))->click();
  ASSERT_TRUE(vek::test::wait_for_workers());
  QCoreApplication::processEvents();
  vek::config::set_endpoints({});
  vek::test::dialogs().answer = true;

  QStringList messages;
  for (const LogBox::Line& l : child<LogBox>(&app, "LogBox")->lines()) messages << l.message;
  ASSERT_FALSE(messages.isEmpty());
  EXPECT_EQ(messages.first(), "Vek Provisioning Tool v1.4.2 ready.");
  EXPECT_EQ(messages.count("Version 1.5.0 is available."), 1);
  EXPECT_EQ(messages.count("\n-- Galaxy Tab A [R52N] --"), 1);
  EXPECT_EQ(messages.count("\nInstalled on 1 of 1 device(s)."), 1);
  EXPECT_LT(messages.indexOf("\n-- Galaxy Tab A [R52N] --"),
            messages.indexOf("\nInstalled on 1 of 1 device(s)."));
  int offers = 0;
  for (const auto& box : shown) offers += box.title == "Update available";
  EXPECT_EQ(offers, 1);
  QFile::remove(apk);
  QFile::remove(apk + ".etag");
}

TEST(MainWindow, LayoutAndReadyLine) {
  App app;
  const auto nav = nav_buttons(app);
  auto* tab_container = child<QStackedWidget>(&app, "tab_container");
  EXPECT_EQ(app.windowTitle(), "Vek Provisioning Tool");
  EXPECT_EQ(app.minimumSize(), QSize(880, 600));
  ASSERT_EQ(nav.size(), 5);
  EXPECT_EQ(app.findChild<QPushButton*>("nav_5"), nullptr);
  const QStringList labels{"   App Installer", "   App Cloner", "   Device Owner", "   ESP Flasher",
                           "   Settings"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(nav[i]->text(), labels[i]);
  EXPECT_EQ(app.findChild<QLabel*>("version_label")->text(), "Tool v1.4.2");
  ASSERT_EQ(Probe::tabs(app).size(), 5);
  EXPECT_EQ(tab_container->currentIndex(), 0);
  EXPECT_EQ(Probe::current(app), 0);
  EXPECT_TRUE(nav[0]->property("selected").toBool());
  EXPECT_FALSE(nav[1]->property("selected").toBool());
  const auto lines = child<LogBox>(&app, "LogBox")->lines();
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.last().message, "Vek Provisioning Tool v1.4.2 ready.");
  EXPECT_EQ(lines.last().kind, "info");
  EXPECT_EQ(app.findChild<QPushButton*>("clear_log_btn")->text(), "  Clear");
}

TEST(MainWindow, MinimumSizeKeepsSidebarAndConsole) {
  App app;
  app.resize(880, 600);
  app.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(app.findChild<QFrame*>("sidebar")->width(), 250);
  EXPECT_EQ(app.findChild<QWidget*>("console")->height(), 190);
  EXPECT_GT(child<QStackedWidget>(&app, "tab_container")->height(), 0);
  EXPECT_EQ(child<QStackedWidget>(&app, "tab_container")->width(), 880 - 250);
}

// A row is read for its state: at the smallest window and at the default one, with long tablet
// models and long port descriptions, every row's state shows whole inside its panel, the count
// line and the page's progress label stay in view, and nothing covers the boards' rows.
TEST(MainWindow, EveryRowsStateIsReadableAtTheMinimumAndDefaultSizes) {
  const QString model = QStringLiteral("Galaxy_Tab_A7_Lite_Kids_Edition_SM-T22XL");  // 40
  ASSERT_EQ(model.size(), 40);
  vek::test::FakeAdb fake;
  for (const char* serial : {"R52N1", "R52N2", "R52N3"}) fake.add_device(serial, model);
  fake.save();
  QMutex ports_mutex;
  QList<vek::firmware::PortRecord> ports;
  const QString description =
      QStringLiteral("CP2102N USB to UART Bridge Controller - Silicon Labs (COM3a)");
  ASSERT_EQ(description.size(), 60);
  for (int i = 0; i < 5; ++i) ports.append({QStringLiteral("/dev/ttyUSB%1").arg(i), description});
  vek::firmware::set_port_lister([&] {
    QMutexLocker lock(&ports_mutex);
    return ports;
  });
  ASSERT_TRUE(vek::preferences::set_boards_at_once(4).ok());
  const bool had_esptool = std::exchange(vek::ESPTOOL_INSTALLED, true);
  {
    App app;
    app.show();
    const auto panels = app.findChildren<vek::TargetPanel*>();
    ASSERT_TRUE(vek::test::wait_until([&] {
      for (const vek::TargetPanel* panel : panels)
        if (panel->rows().isEmpty()) return false;
      return true;
    }));
    const auto inside = [](const QWidget* w, const QWidget* outer) {
      const QRect r(w->mapTo(outer, QPoint(0, 0)), w->size());
      return outer->rect().contains(r);
    };
    for (const QSize size : {QSize(880, 600), QSize(1060, 680)}) {
      app.resize(size);
      for (int page = 0; page < 4; ++page) {
        child<QPushButton>(&app, QStringLiteral("nav_%1").arg(page))->click();
        QWidget* tab = Probe::tabs(app)[page];
        for (vek::TargetPanel* panel : tab->findChildren<vek::TargetPanel*>()) {
          if (!panel->isVisible()) continue;
          const bool boards = qobject_cast<vek::BoardPanel*>(panel) != nullptr;
          for (const auto& row : panel->rows())
            panel->set_state(row.id, boards ? "Writing... 100%" : "Installing...", "info");
          QCoreApplication::processEvents();
          const QString where = QStringLiteral("%1x%2 page %3 %4")
                                    .arg(size.width())
                                    .arg(size.height())
                                    .arg(page)
                                    .arg(panel->objectName());
          const QWidget* viewport = panel->findChild<QScrollArea*>()->viewport();
          const auto states = panel->findChildren<QLabel*>("row_state");
          ASSERT_EQ(states.size(), panel->rows().size()) << where.toStdString();
          for (const QLabel* state : states) {
            const QRect r(state->mapTo(viewport, QPoint(0, 0)), state->size());
            EXPECT_GE(r.left(), 0) << where.toStdString();
            EXPECT_LE(r.right(), viewport->width() - 1) << where.toStdString();
            EXPECT_GE(state->width(), state->fontMetrics().horizontalAdvance(state->text()))
                << where.toStdString();
          }
          // The name gave way, and says itself whole as its tooltip.
          for (const QCheckBox* box : panel->findChildren<QCheckBox*>())
            EXPECT_FALSE(box->toolTip().isEmpty()) << where.toStdString();
          const QLabel* count = panel->count_label();
          EXPECT_TRUE(count->isVisible() && !count->text().isEmpty()) << where.toStdString();
          EXPECT_GE(count->height(), count->sizeHint().height()) << where.toStdString();
          EXPECT_TRUE(inside(count, panel)) << where.toStdString();
          EXPECT_TRUE(inside(panel, tab))
              << where.toStdString() << " " << panel->mapTo(tab, QPoint(0, 0)).x() << ","
              << panel->mapTo(tab, QPoint(0, 0)).y() << " " << panel->width() << "x"
              << panel->height() << " in " << tab->width() << "x" << tab->height();
          EXPECT_GE(viewport->height(), states[0]->height()) << where.toStdString();
          if (boards) {
            const QWidget* arrival = tab->findChild<QWidget*>("arrival_check");
            const QRect a(arrival->mapTo(tab, QPoint(0, 0)), arrival->size());
            const QRect p(panel->mapTo(tab, QPoint(0, 0)), panel->size());
            EXPECT_FALSE(a.intersects(p)) << where.toStdString();
            EXPECT_TRUE(inside(arrival, tab)) << where.toStdString();
          }
        }
        // Every page's progress label that is meant to show (the Device Owner page shows its
        // own only while it waits for new tablets).
        const QLabel* progress = tab->findChild<QLabel*>("progress_label");
        if (!progress || progress->isHidden()) continue;
        EXPECT_TRUE(progress->isVisible()) << page;
        EXPECT_GE(progress->height(), progress->sizeHint().height()) << size.width() << " " << page;
        EXPECT_TRUE(inside(progress, tab)) << size.width() << " " << page;
      }
    }
    EXPECT_TRUE(vek::test::wait_for_workers());
  }
  vek::firmware::set_port_lister({});
  vek::ESPTOOL_INSTALLED = had_esptool;
  ASSERT_TRUE(vek::preferences::set_boards_at_once(1).ok());
}

TEST(MainWindow, SwitchingRaisesWithoutRebuilding) {
  App app;
  const auto nav = nav_buttons(app);
  auto* tab_container = child<QStackedWidget>(&app, "tab_container");
  const QList<QWidget*> before = Probe::tabs(app);
  for (int i : {3, 3, 1, 4, 0}) {
    nav[i]->click();
    EXPECT_EQ(tab_container->currentWidget(), before[i]);
    EXPECT_EQ(Probe::current(app), i);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(nav[j]->property("selected").toBool(), j == i);
  }
  EXPECT_EQ(Probe::tabs(app), before);
  EXPECT_EQ(tab_container->count(), 5);
}

TEST(MainWindow, ClearEmptiesTheLog) {
  App app;
  auto* log = child<LogBox>(&app, "LogBox");
  log->log("something", "warn");
  app.findChild<QPushButton*>("clear_log_btn")->click();
  EXPECT_TRUE(log->toPlainText().isEmpty());
}

// adb that does not answer the device list holds nothing up: the window shows with empty
// panels, takes input, and the panels fill once the list arrives.
TEST(MainWindow, ShowsWithoutWaitingForAdbAndFillsThePanelsLater) {
  vek::test::FakeAdb fake;
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  fake.list_hold = QDir(fake.dir()).filePath("hold");
  ASSERT_TRUE(QFile(fake.list_hold).open(QIODevice::WriteOnly));
  fake.save();

  QElapsedTimer shown;
  shown.start();
  App app;
  app.show();
  QCoreApplication::processEvents();
  // The pages not shown are built after the first paint, and they do not wait for adb either.
  ASSERT_TRUE(vek::test::wait_until([&] { return !Probe::built(app).contains(nullptr); }, 5000));
  EXPECT_LT(shown.elapsed(), 5000);  // a device-list read would wait for the hold (20 s)
  const auto panels = app.findChildren<vek::DevicePanel*>();
  ASSERT_EQ(panels.size(), 3);
  for (const vek::DevicePanel* panel : panels) EXPECT_TRUE(Probe::devices(*panel).isEmpty());

  child<QPushButton>(&app, "nav_2")->click();
  EXPECT_EQ(Probe::current(app), 2);
  panels[0]->findChild<QPushButton*>("refresh_btn")->click();  // waits off the UI thread
  bool ticked = false;
  QTimer::singleShot(0, &app, [&] { ticked = true; });
  EXPECT_TRUE(vek::test::wait_until([&] { return ticked; }, 1000));

  QFile::remove(fake.list_hold);
  const QList<vek::adb::DeviceRecord> want{{"R52N", "Galaxy Tab A"}};
  EXPECT_TRUE(vek::test::wait_until(
      [&] {
        for (const vek::DevicePanel* panel : panels)
          if (panel->get_selected() != want) return false;
        return true;
      },
      2000));
  EXPECT_TRUE(vek::test::wait_for_workers());
}

TEST(MainWindow, ClosingEndsTheEventLoopWithoutWaitingForJobs) {
  auto* app = new App;  // never destroyed, as in the program
  app->show();
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  vek::jobs::start(
      app, {},
      [&release, &returned](vek::jobs::Reporter&) {
        while (!release) QThread::msleep(5);
        returned = true;
      },
      [] {});
  QTimer::singleShot(50, app, [app] { app->close(); });
  const int rc = QApplication::exec();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(returned);  // the job was abandoned, not joined
  EXPECT_GE(vek::test::CoreProbe::job_threads(), 1);
  release = true;
  EXPECT_TRUE(vek::test::wait_for_workers());
}

// Closing while a job runs asks first. No keeps the window and the job; Yes ends the job's
// children at once and the job still writes its records before the window goes.
TEST(MainWindow, ClosingDuringAJobAsksThenStopsItAndKeepsItsRecords) {
  vek::test::FakeAdb fake;
  fake.hang_seconds = 60;
  fake.add_device("HUNG1", QStringLiteral("Tab_H"));
  fake.set_fault("HUNG1", "hang");
  QDir(vek::records::folder()).removeRecursively();
  App app;
  app.show();
  auto* panel = child<vek::DevicePanel>(Probe::tabs(app)[2], "device_panel");
  ASSERT_TRUE(vek::test::wait_until([&] { return panel->get_selected().size() == 1; }, 5000));
  child<QPushButton>(&app, "nav_2")->click();
  auto& shown = vek::test::dialogs().shown;
  shown.clear();
  vek::test::dialogs().answer = true;  // the device-owner confirmation
  child<QPushButton>(Probe::tabs(app)[2], "activate_btn")->click();
  const auto hung = [&] {
    QList<qint64> pids;
    for (const auto& [role, pid] : fake.pids())
      if (role.startsWith("hang")) pids << pid;
    return pids;
  };
  ASSERT_TRUE(vek::test::wait_until([&] { return hung().size() == 2; }, 10000));

  vek::test::dialogs().answer = false;
  EXPECT_FALSE(app.close());
  EXPECT_TRUE(app.isVisible());
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown[1].kind, "question");
  EXPECT_EQ(shown[1].title, "Jobs are running");
  EXPECT_EQ(shown[1].text, "1 job(s) are still running. Stop them and close the tool?");
  EXPECT_TRUE(shown[1].no_by_default);
  EXPECT_EQ(vek::jobs::technician_jobs(), 1);
  for (qint64 pid : hung()) EXPECT_TRUE(vek::test::process_alive(pid));

  vek::test::dialogs().answer = true;
  QElapsedTimer closing;
  closing.start();
  EXPECT_TRUE(app.close());
  EXPECT_LT(closing.elapsed(), 5000);
  for (qint64 pid : hung())
    EXPECT_TRUE(vek::test::wait_until([&] { return !vek::test::process_alive(pid); }, 1000));
  QFile file(vek::records::file_for(QDate::currentDate(), vek::records::folder()));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QList<QStringList> rows = vek::test::csv_rows(file.readAll());
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[1][3], "HUNG1");
  EXPECT_EQ(rows[1][6], "stopped");
  vek::test::wait_for_workers();
  vek::test::dialogs().answer = true;
}

// With nothing running the window closes at once, without a question.
TEST(MainWindow, ClosingWithNoJobAsksNothing) {
  App app;
  app.show();
  vek::test::dialogs().shown.clear();
  EXPECT_TRUE(app.close());
  EXPECT_TRUE(vek::test::dialogs().shown.isEmpty());
}

TEST(WindowPlace, VisibleOnlyWhereAScreenShowsItsTitleBar) {
  // A wide screen, and a shorter one to its right.
  const QList<QRect> screens{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
  const struct {
    const char* name;
    QRect place;
    bool visible;
  } cases[] = {
      {"on the first screen", QRect(100, 100, 1060, 680), true},
      {"on the second screen", QRect(2000, 50, 1060, 680), true},
      {"across both", QRect(1500, 100, 1060, 680), true},
      {"hanging off the bottom, title bar shown", QRect(100, 900, 1060, 680), true},
      {"right of every screen (monitor removed)", QRect(3300, 100, 1060, 680), false},
      {"left of every screen", QRect(-1200, 100, 1060, 680), false},
      {"below every screen", QRect(100, 1100, 1060, 680), false},
      {"title bar above the top", QRect(100, -200, 1060, 680), false},
      {"a sliver at the right edge", QRect(3150, 100, 1060, 680), false},
      {"under the shorter screen", QRect(2000, 1040, 1060, 680), false},
      {"no size", QRect(100, 100, 0, 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vek::preferences::place_visible(c.place, screens), c.visible) << c.name;
  EXPECT_FALSE(vek::preferences::place_visible(QRect(100, 100, 1060, 680), {}));
}

// Two starts with one data folder: the second opens where, as large as, and on the page the
// first was closed, maximised too.
TEST(MainWindow, RemembersSizePlaceAndPageAcrossStarts) {
  forget_window_place();
  const QRect place(40, 30, 900, 620);
  {
    App first;
    first.show();
    EXPECT_EQ(Probe::current(first), 0);
    first.setGeometry(place);
    child<QPushButton>(&first, "nav_3")->click();
    ASSERT_TRUE(first.close());
  }
  const QSettings saved(vek::preferences::settings_path(), QSettings::IniFormat);
  EXPECT_EQ(saved.value("window/page").toInt(), 3);
  EXPECT_EQ(saved.value("window/width").toInt(), 900);
  {
    App second;
    EXPECT_EQ(second.geometry(), place);
    EXPECT_EQ(Probe::current(second), 3);
    EXPECT_EQ(child<QStackedWidget>(&second, "tab_container")->currentWidget(),
              Probe::built(second)[3]);
    EXPECT_TRUE(child<QPushButton>(&second, "nav_3")->property("selected").toBool());
    second.show();
    second.showMaximized();
    QCoreApplication::processEvents();
    ASSERT_TRUE(second.close());
  }
  const auto kept = vek::preferences::window_place();
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->maximized);
  EXPECT_EQ(kept->normal, place);  // the place it goes back to, not the screen's
  App third;
  EXPECT_TRUE(third.windowState() & Qt::WindowMaximized);
  third.show();
  third.showNormal();
  QCoreApplication::processEvents();
  EXPECT_EQ(third.geometry(), place);
  EXPECT_TRUE(third.close());
  forget_window_place();
}

// The first start, a place that no screen shows any more, and a page the window does not
// have: each opens at the default size, centred where a screen shows it, on the App Installer.
TEST(MainWindow, OpensAtTheDefaultWithoutAPlaceAScreenShows) {
  const struct {
    const char* name;
    std::optional<vek::preferences::WindowPlace> saved;
  } cases[] = {
      {"first start", std::nullopt},
      {"off every screen", vek::preferences::WindowPlace{QRect(50000, 40000, 900, 620), true, 3}},
      {"far above", vek::preferences::WindowPlace{QRect(0, -5000, 900, 620), false, 2}},
  };
  for (const auto& c : cases) {
    forget_window_place();
    if (c.saved) {
      ASSERT_TRUE(vek::preferences::set_window_place(*c.saved)) << c.name;
    }
    App app;
    EXPECT_EQ(app.size(), QSize(1060, 680)) << c.name;
    EXPECT_FALSE(app.windowState() & Qt::WindowMaximized) << c.name;
    EXPECT_TRUE(vek::preferences::place_visible(app.geometry(), screen_areas())) << c.name;
    EXPECT_EQ(Probe::current(app), 0) << c.name;
  }
  // A place on screen with a page number from elsewhere keeps the place, not the page.
  forget_window_place();
  ASSERT_TRUE(vek::preferences::set_window_place({QRect(10, 10, 900, 620), false, 9}));
  App app;
  EXPECT_EQ(app.geometry(), QRect(10, 10, 900, 620));
  EXPECT_EQ(Probe::current(app), 0);
  forget_window_place();
}

namespace {

// Counts a button's presses.
struct Presses {
  explicit Presses(QPushButton* b) {
    QObject::connect(b, &QPushButton::clicked, b, [this] { ++count; });
  }
  int count = 0;
};

// Counts the key presses a widget receives.
struct KeysSeen : QObject {
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(e);
    // QTest presses Ctrl on its own first.
    if (key->key() != Qt::Key_Control) keys << key->keyCombination();
    return false;
  }
  QList<QKeyCombination> keys;
};

}  // namespace

TEST(MainWindow, KeysActOnTheShownPageAndLeaveTextFieldsAlone) {
  forget_window_place();
  App app;
  app.show();
  app.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
  const auto nav = nav_buttons(app);
  const QList<QWidget*> tabs = Probe::tabs(app);

  // Ctrl+1..Ctrl+5 in sidebar order, each named in its button's tooltip.
  for (int i : {3, 1, 4, 0, 2}) {
    QTest::keyClick(&app, Qt::Key(Qt::Key_1 + i), Qt::ControlModifier);
    EXPECT_EQ(Probe::current(app), i);
    EXPECT_EQ(child<QStackedWidget>(&app, "tab_container")->currentIndex(), i);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(nav[j]->property("selected").toBool(), j == i);
  }
  EXPECT_EQ(nav[0]->toolTip(), "App Installer (Ctrl+1)");
  EXPECT_EQ(nav[4]->toolTip(), "Settings (Ctrl+5)");

  // F5 presses Refresh on the page shown only, and nothing on a page without a device list.
  auto* installer_refresh = child<QPushButton>(tabs[0], "refresh_btn");
  auto* owner_refresh = child<QPushButton>(tabs[2], "refresh_btn");
  EXPECT_EQ(installer_refresh->toolTip(), "Refresh (F5)");
  Presses installer_refreshes(installer_refresh), owner_refreshes(owner_refresh);
  QTest::keyClick(&app, Qt::Key_F5);  // Device Owner is shown
  EXPECT_EQ(owner_refreshes.count, 1);
  EXPECT_EQ(installer_refreshes.count, 0);
  QTest::keyClick(&app, Qt::Key_5, Qt::ControlModifier);
  QTest::keyClick(&app, Qt::Key_F5);
  EXPECT_EQ(owner_refreshes.count + installer_refreshes.count, 1);

  // Esc presses the shown page's Stop while it is offered, and nothing otherwise.
  auto* installer_stop = child<QPushButton>(tabs[0], "stop_btn");
  auto* owner_stop = child<QPushButton>(tabs[2], "stop_btn");
  EXPECT_EQ(installer_stop->toolTip(), "Stop (Esc)");
  Presses installer_stops(installer_stop), owner_stops(owner_stop);
  QTest::keyClick(&app, Qt::Key_1, Qt::ControlModifier);
  QTest::keyClick(&app, Qt::Key_Escape);  // no Stop offered
  EXPECT_EQ(installer_stops.count, 0);
  vek::ui::offer_stop(installer_stop);
  vek::ui::offer_stop(owner_stop);
  QTest::keyClick(&app, Qt::Key_Escape);
  EXPECT_EQ(installer_stops.count, 1);
  EXPECT_FALSE(installer_stop->isEnabled());
  EXPECT_EQ(owner_stops.count, 0);
  QTest::keyClick(&app, Qt::Key_Escape);  // pressed once, no longer offered
  EXPECT_EQ(installer_stops.count, 1);

  // Ctrl+L clears the log.
  auto* log = child<LogBox>(&app, "LogBox");
  EXPECT_EQ(child<QPushButton>(&app, "clear_log_btn")->toolTip(), "Clear (Ctrl+L)");
  log->log("something");
  QTest::keyClick(&app, Qt::Key_L, Qt::ControlModifier);
  EXPECT_TRUE(log->toPlainText().isEmpty());

  // In a text field every one of those keys is the field's.
  QTest::keyClick(&app, Qt::Key_2, Qt::ControlModifier);
  ASSERT_EQ(Probe::current(app), 1);
  auto* search = child<QLineEdit>(tabs[1], "search_box");
  search->setEnabled(true);
  search->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), search);
  auto* cloner_stop = child<QPushButton>(tabs[1], "stop_btn");
  vek::ui::offer_stop(cloner_stop);
  Presses cloner_stops(cloner_stop), cloner_refreshes(child<QPushButton>(tabs[1], "refresh_btn"));
  KeysSeen seen;
  search->installEventFilter(&seen);
  log->log("kept");
  const QList<QKeyCombination> keys{Qt::CTRL | Qt::Key_L, Qt::CTRL | Qt::Key_4,
                                    QKeyCombination(Qt::Key_F5), QKeyCombination(Qt::Key_Escape)};
  for (QKeyCombination k : keys) QTest::keyClick(search, k.key(), k.keyboardModifiers());
  EXPECT_EQ(seen.keys, keys);
  EXPECT_EQ(log->lines().size(), 1);
  EXPECT_EQ(Probe::current(app), 1);
  EXPECT_EQ(cloner_refreshes.count, 0);
  EXPECT_EQ(cloner_stops.count, 0);
  QTest::keyClicks(search, "tab");
  EXPECT_EQ(search->text(), "tab");
  search->removeEventFilter(&seen);

  // Away from the field the keys work again.
  nav[1]->setFocus();
  QTest::keyClick(&app, Qt::Key_Escape);
  EXPECT_EQ(cloner_stops.count, 1);
  EXPECT_TRUE(vek::test::wait_for_workers());
}

// What a screen reader says: every control has a name; one page's controls and a panel row
// with its state, by name.
TEST(MainWindow, ControlsCarryAccessibleNames) {
  forget_window_place();
  App app;
  Probe::tabs(app);  // every page, built now rather than after the first paint
  const QList<QAbstractButton*> buttons = app.findChildren<QAbstractButton*>();
  ASSERT_GT(buttons.size(), 20);
  for (QAbstractButton* b : buttons) {
    // Never shown: it lends its look to the check boxes the app list paints.
    if (b->objectName() == "app_check_look") continue;
    EXPECT_FALSE(accessible(b).trimmed().isEmpty())
        << b->metaObject()->className() << " " << b->objectName().toStdString();
  }
  // A menu's spoken name is its current choice on Linux, where a label names it; elsewhere its
  // accessible name does.
  for (QComboBox* menu : app.findChildren<QComboBox*>())
    EXPECT_FALSE(menu->accessibleName().isEmpty()) << menu->objectName().toStdString();

  const QList<QWidget*> tabs = Probe::tabs(app);
  const auto name_of = [&](QWidget* page, const char* object) {
    return accessible(child<QWidget>(page, object)).trimmed();
  };
  EXPECT_EQ(name_of(tabs[0], "install_btn"), "Download & Install");
  EXPECT_EQ(name_of(tabs[0], "refresh_btn"), "Refresh");
  EXPECT_EQ(accessible(child<QWidget>(tabs[0], "refresh_btn"), QAccessible::Description),
            "Reads the list of tablets again");
  EXPECT_EQ(name_of(tabs[0], "stop_btn"), "Stop");
  EXPECT_EQ(accessible(child<QWidget>(tabs[0], "stop_btn"), QAccessible::Description),
            "Stops the running job");
  EXPECT_EQ(name_of(tabs[1], "source_refresh_btn"), "Refresh sources");
  auto* source = child<QComboBox>(tabs[1], "source_menu");
  EXPECT_EQ(source->accessibleName(), "Source");
  EXPECT_EQ(label_of(source), "STEP 1: Select source");
  auto* at_once = child<QComboBox>(tabs[4], "at_once_menu");
  EXPECT_EQ(at_once->accessibleName(), "Tablets at once");
  EXPECT_EQ(label_of(at_once), "Tablets at once:");
  EXPECT_EQ(accessible(at_once, QAccessible::Value), "1");
  EXPECT_EQ(name_of(&app, "nav_3"), "ESP Flasher");
  EXPECT_EQ(accessible(child<QWidget>(&app, "nav_3"), QAccessible::Description),
            "Shows the ESP Flasher page");
  EXPECT_EQ(name_of(&app, "LogBox"), "Process Log");
  EXPECT_FALSE(accessible(child<QWidget>(&app, "LogBox"), QAccessible::Description).isEmpty());

  // A row is its text and its state, and the reason it failed is its description.
  auto* panel = child<vek::DevicePanel>(tabs[0], "device_panel");
  panel->show_devices({{"R01", "Tab 01"}, {"R02", "Tab 02"}}, true);
  const auto row = [&](int i) { return panel->findChildren<QCheckBox*>().value(i); };
  ASSERT_NE(row(1), nullptr);
  EXPECT_EQ(accessible(row(0)), "Tab 01 [R01]");
  panel->set_state("R01", "Installed", "success");
  panel->set_state("R02", "Failed", "danger", "INSTALL_FAILED_INSUFFICIENT_STORAGE");
  EXPECT_EQ(accessible(row(0)), "Tab 01 [R01], Installed");
  EXPECT_EQ(accessible(row(1)), "Tab 02 [R02], Failed");
  EXPECT_EQ(accessible(row(1), QAccessible::Description), "INSTALL_FAILED_INSUFFICIENT_STORAGE");
  panel->show_devices({{"R01", "Tab 01"}, {"R02", "Tab 02"}}, true);  // drawn again
  EXPECT_EQ(accessible(row(0)), "Tab 01 [R01], Installed");
  panel->clear_states();
  EXPECT_EQ(accessible(row(1)), "Tab 02 [R02]");
  // The reason goes with its state (the row's tooltip, its whole name, may stand in for it).
  EXPECT_FALSE(accessible(row(1), QAccessible::Description).contains("INSUFFICIENT_STORAGE"));
}

namespace {

// Where Tab goes from the focus, one press at a time, until it comes back: each stop named by
// its object name or, for a row, its text.
QStringList tab_cycle(bool forward) {
  QStringList stops;
  QWidget* start = QApplication::focusWidget();
  for (int i = 0; i < 60; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab,
                    forward ? Qt::NoModifier : Qt::ShiftModifier);
    QWidget* now = QApplication::focusWidget();
    if (!now || now == start) break;
    stops << (now->objectName().isEmpty() ? qobject_cast<QCheckBox*>(now)->toolTip()
                                          : now->objectName());
  }
  return stops;
}

// How many pixels of two pictures of one control differ plainly.
int plainly_different(const QImage& a, const QImage& b) {
  int n = 0;
  for (int y = 0; y < std::min(a.height(), b.height()); ++y)
    for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
      const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
      n += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) +
               std::abs(p.blue() - q.blue()) >
           150;
    }
  return n;
}

}  // namespace

// Tab follows reading order: the sidebar, the page column by column (the tablets before the
// action that uses them, however late their rows came), then the log; what is hidden (a Stop
// with no job, another page) takes no focus. Shift+Tab goes the same way back.
TEST(MainWindow, TabFollowsReadingOrderOverWhatIsShown) {
  forget_window_place();
  vek::test::FakeAdb fake;
  fake.add_device("R52N1", QStringLiteral("Tab_A"));
  fake.add_device("R52N2", QStringLiteral("Tab_B"));
  App app;
  app.show();
  app.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
  settle(app);
  auto* panel = child<vek::DevicePanel>(Probe::tabs(app)[0], "device_panel");
  ASSERT_TRUE(vek::test::wait_until([&] { return panel->rows().size() == 2; }));
  child<QPushButton>(&app, "nav_0")->setFocus();
  const QStringList order{"nav_1",       "nav_2",          "nav_3",          "nav_4",
                          "refresh_btn", "Tab A  [R52N1]", "Tab B  [R52N2]", "hands_free_check",
                          "install_btn", "clear_log_btn",  "LogBox"};
  const auto text = [](const QStringList& stops) { return stops.join(" | ").toStdString(); };
  EXPECT_EQ(text(tab_cycle(true)), text(order));
  QStringList back = order;
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(text(tab_cycle(false)), text(back));

  // A Stop that is offered is a stop of its own, after the action it ends.
  vek::ui::offer_stop(child<QPushButton>(Probe::tabs(app)[0], "stop_btn"));
  QCoreApplication::processEvents();
  const QStringList with_stop = tab_cycle(true);
  EXPECT_EQ(with_stop.indexOf("stop_btn"), with_stop.indexOf("install_btn") + 1);
  EXPECT_TRUE(vek::test::wait_for_workers());
}

// Every control that takes the focus shows it plainly: buttons (the yellow ones too), check
// boxes, menus, the sidebar, rows, the log.
TEST(MainWindow, EveryControlShowsItsFocus) {
  forget_window_place();
  vek::test::FakeAdb fake;
  fake.add_device("R52N1", QStringLiteral("Tab_A"));
  App app;
  app.show();
  app.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
  settle(app);
  for (int page = 0; page < vek::NAV.size(); ++page) {
    child<QPushButton>(&app, QStringLiteral("nav_%1").arg(page))->click();
    QCoreApplication::processEvents();
    auto* log = child<LogBox>(&app, "LogBox");
    for (QWidget* w : vek::ui::reading_order(&app)) {
      if (!vek::ui::takes_tab(w)) continue;
      // Away from it (the log shows its own focus elsewhere), then on it.
      (w == log ? static_cast<QWidget*>(child<QPushButton>(&app, "nav_0")) : log)->setFocus();
      QCoreApplication::processEvents();
      const QImage away = w->grab().toImage();
      w->setFocus(Qt::TabFocusReason);
      QCoreApplication::processEvents();
      ASSERT_TRUE(w->hasFocus());
      const QImage on = w->grab().toImage();
      EXPECT_GE(plainly_different(away, on), w->width() + w->height())
          << "page " << page << ": " << w->metaObject()->className() << " "
          << w->objectName().toStdString() << " " << w->width() << "x" << w->height();
    }
  }
  EXPECT_TRUE(vek::test::wait_for_workers());
}
