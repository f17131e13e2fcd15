#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <atomic>

#include "app.h"
#include "fakes/fake_adb_state.h"
#include "helpers.h"
#include "jobs/runner.h"
#include "theme.h"
#include "widgets.h"
#include "worker.h"

using vek::App;

TEST(MainWindow, LayoutAndReadyLine) {
  App app;
  EXPECT_EQ(app.windowTitle(), "Vek Provisioning Tool");
  EXPECT_EQ(app.minimumSize(), QSize(880, 600));
  ASSERT_EQ(app.nav_buttons.size(), 5);
  const QStringList labels{"   App Installer", "   App Cloner", "   Device Owner", "   ESP Flasher",
                           "   Settings"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(app.nav_buttons[i]->text(), labels[i]);
  EXPECT_EQ(app.findChild<QLabel*>("version_label")->text(), "Tool v1.4.2");
  ASSERT_EQ(app.tabs.size(), 5);
  EXPECT_EQ(app.tab_container->currentIndex(), 0);
  EXPECT_EQ(app.current, 0);
  EXPECT_TRUE(app.nav_buttons[0]->property("selected").toBool());
  EXPECT_FALSE(app.nav_buttons[1]->property("selected").toBool());
  const auto lines = app.global_log->lines();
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
  EXPECT_GT(app.tab_container->height(), 0);
  EXPECT_EQ(app.tab_container->width(), 880 - 250);
}

TEST(MainWindow, SwitchingRaisesWithoutRebuilding) {
  App app;
  const QList<QWidget*> before = app.tabs;
  for (int i : {3, 3, 1, 4, 0}) {
    app.nav_buttons[i]->click();
    EXPECT_EQ(app.tab_container->currentWidget(), before[i]);
    EXPECT_EQ(app.current, i);
    for (int j = 0; j < 5; ++j)
      EXPECT_EQ(app.nav_buttons[j]->property("selected").toBool(), j == i);
  }
  EXPECT_EQ(app.tabs, before);
  EXPECT_EQ(app.tab_container->count(), 5);
}

TEST(MainWindow, ClearEmptiesTheLog) {
  App app;
  app.global_log->log("something", "warn");
  app.findChild<QPushButton*>("clear_log_btn")->click();
  EXPECT_TRUE(app.global_log->toPlainText().isEmpty());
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
  EXPECT_LT(shown.elapsed(), 5000);  // a device-list read would wait for the hold (20 s)
  const auto panels = app.findChildren<vek::DevicePanel*>();
  ASSERT_EQ(panels.size(), 3);
  for (const vek::DevicePanel* panel : panels) EXPECT_TRUE(panel->devices.isEmpty());

  app.nav_buttons[2]->click();
  EXPECT_EQ(app.current, 2);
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
  vek::jobs::start(
      app, {},
      [&release](vek::jobs::Reporter&) {
        while (!release) QThread::msleep(5);
      },
      [] {});
  QTimer::singleShot(50, app, [app] { app->close(); });
  const int rc = QApplication::exec();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(vek::jobs::running_jobs(), 1);  // the job was abandoned, not joined
  release = true;
  EXPECT_TRUE(vek::test::wait_for_workers());
}
