#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <atomic>

#include "app.h"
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
