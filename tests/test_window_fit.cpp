#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QTest>
#include <cstdlib>

#include "app.h"
#include "board_panel.h"
#include "builders.h"
#include "crowded_bench.h"
#include "device_panel.h"
#include "fit.h"
#include "helpers.h"
#include "preferences.h"
#include "probe.h"

using vek::App;
using vek::test::child;
using vek::test::CrowdedBench;
using vek::test::forget_window_place;

namespace {

// Gives every row of every panel on the page the widest state its page shows, and every Stop
// button its place beside the action, as during a job.
void as_during_a_job(QWidget* page) {
  for (vek::TargetPanel* panel : page->findChildren<vek::TargetPanel*>()) {
    const bool boards = qobject_cast<vek::BoardPanel*>(panel) != nullptr;
    for (const auto& row : panel->rows())
      panel->set_state(row.id, boards ? "Writing... 100%" : "Not started", "muted");
  }
  for (QPushButton* stop : page->findChildren<QPushButton*>("stop_btn")) vek::ui::offer_stop(stop);
  if (auto* progress = page->findChild<QLabel*>("progress_label");
      progress && !progress->isHidden())
    progress->setText("Downloading vek-ombrel.apk... 123456KB / 234567KB");
}

}  // namespace

// At the smallest window and the default one, on a bench with the longest texts it gives, every
// label, button, check box and option menu of every page reads whole, none is cut by the window
// or a card, and none lies over another: idle, and as during a job.
TEST(WindowFit, EveryPageReadsWholeAtTheSmallestAndTheDefaultSize) {
  forget_window_place();
  const struct {
    const char* name;
    int boards_at_once;
    bool esptool;
    QList<int> pages;
  } benches[] = {
      {"one board at a time, no esptool", 1, false, {0, 1, 2, 3, 4}},
      {"four boards at once", 4, true, {3}},
  };
  for (const auto& bench : benches) {
    CrowdedBench crowded(bench.boards_at_once, bench.esptool);
    App app;
    app.show();
    ASSERT_TRUE(CrowdedBench::listed(app)) << bench.name;
    for (const QSize size : {QSize(880, 600), QSize(1060, 680)})
      for (const int page : bench.pages)
        for (const bool busy : {false, true}) {
          vek::test::show_page(app, page, size);
          if (busy) as_during_a_job(vek::test::Probe::tabs(app)[page]);
          vek::test::settle_layout();
          // The columns share the page evenly, whatever a job writes in one of them.
          const auto columns =
              vek::test::Probe::tabs(app)[page]->findChildren<QScrollArea*>("page_column");
          if (columns.size() == 2) {
            EXPECT_LE(std::abs(columns[0]->width() - columns[1]->width()), 1) << page;
          }
          const QStringList faults = vek::test::unreadable(&app);
          EXPECT_TRUE(faults.isEmpty())
              << faults.join("\n").toStdString() << "\n"
              << bench.name << ", " << size.width() << "x" << size.height() << ", page " << page
              << (busy ? ", during a job" : "");
        }
  }
}

// At the smallest window the bench is seen without scrolling: four tablets on a tablet page,
// three on the App Cloner (its master row and note stand beside them), four boards on the ESP
// Flasher, each row with its state.
TEST(WindowFit, TheBenchIsInViewAtTheSmallestSize) {
  forget_window_place();
  CrowdedBench crowded(4, true);
  App app;
  app.show();
  ASSERT_TRUE(CrowdedBench::listed(app));
  const struct {
    int page;
    const char* panel;
    int rows;
  } cases[] = {{0, "device_panel", 4},
               {1, "target_panel", 3},
               {2, "device_panel", 4},
               {3, "board_panel", 4}};
  for (const auto& c : cases) {
    vek::test::show_page(app, c.page, QSize(880, 600));
    QWidget* tab = vek::test::Probe::tabs(app)[c.page];
    auto* panel = child<vek::TargetPanel>(tab, c.panel);
    for (const auto& row : panel->rows()) panel->set_state(row.id, "Installing...", "info");
    vek::test::settle_layout();
    const auto names = panel->findChildren<QCheckBox*>();
    const auto states = panel->findChildren<QLabel*>("row_state");
    ASSERT_GE(names.size(), c.rows) << c.panel;
    int whole = 0;
    for (int i = 0; i < names.size(); ++i) {
      const bool seen =
          vek::test::seen_part(names[i], &app) == vek::test::rect_in(names[i], &app) &&
          vek::test::seen_part(states[i], &app) == vek::test::rect_in(states[i], &app);
      whole += seen;
    }
    EXPECT_GE(whole, c.rows) << "page " << c.page;
    // Nothing had to be scrolled to see them.
    for (const QScrollArea* area : tab->findChildren<QScrollArea*>())
      EXPECT_EQ(area->verticalScrollBar()->value(), 0) << "page " << c.page;
  }
}

// The technician's log height and window size are kept in [window] of settings.ini and come
// back at the next start; a first start shows the log at its usual height.
TEST(WindowFit, TheLogsHeightAndTheWindowsSizeSurviveARestart) {
  forget_window_place();
  int dragged = 0;
  {
    App first;
    first.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(child<QWidget>(&first, "console")->height(), vek::DEFAULT_LOG_HEIGHT);
    first.resize(1000, 700);
    QCoreApplication::processEvents();
    // The handle between the page and the log, dragged up.
    QWidget* handle = child<QSplitter>(&first, "log_splitter")->handle(1);
    const QPoint grip = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, grip);
    QTest::mouseMove(handle, grip - QPoint(0, 70));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, grip - QPoint(0, 70));
    QCoreApplication::processEvents();
    dragged = child<QWidget>(&first, "console")->height();
    ASSERT_GT(dragged, vek::DEFAULT_LOG_HEIGHT);
    ASSERT_TRUE(first.close());
  }
  const QSettings saved(vek::preferences::settings_path(), QSettings::IniFormat);
  EXPECT_EQ(saved.value("window/log_height").toInt(), dragged);
  App second;
  second.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(second.size(), QSize(1000, 700));
  EXPECT_EQ(child<QWidget>(&second, "console")->height(), dragged);
  // The page takes what the window gains; the log keeps its height.
  second.resize(1000, 800);
  QCoreApplication::processEvents();
  EXPECT_EQ(child<QWidget>(&second, "console")->height(), dragged);
  ASSERT_TRUE(second.close());
  forget_window_place();
}

TEST(WindowFit, APlaceLargerThanEveryScreenOpensWithinTheScreen) {
  forget_window_place();
  ASSERT_TRUE(vek::preferences::set_window_place({QRect(0, 0, 30000, 20000), false, 1, 190}));
  App app;
  app.show();
  QCoreApplication::processEvents();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(area.contains(app.frameGeometry())) << app.width() << "x" << app.height();
  EXPECT_EQ(vek::test::Probe::current(app), 1);
  forget_window_place();
}

// Where the window opens, on screens given by their available areas.
TEST(WindowPlace, OpensWithinTheScreenItIsOn) {
  const QSize preferred(1060, 680);
  const QSize least(880, 600);
  const QRect desktop(0, 0, 1920, 1040);
  const QRect right(1920, 0, 1280, 984);
  const QRect laptop(0, 0, 911, 480);  // 1366x768 at 150 %, less the task bar
  using Place = vek::preferences::WindowPlace;
  const struct {
    const char* name;
    std::optional<Place> saved;
    QList<QRect> screens;
    QRect place;
    QSize minimum;
    bool restored;
  } cases[] = {
      {"first start: centred", std::nullopt, {desktop}, QRect(430, 180, 1060, 680), least, false},
      {"a saved place",
       Place{QRect(40, 30, 900, 620)},
       {desktop},
       QRect(40, 30, 900, 620),
       least,
       true},
      {"a saved place larger than the screen",
       Place{QRect(0, 0, 30000, 20000)},
       {desktop},
       desktop,
       least,
       true},
      {"larger than the screen on the right",
       Place{QRect(2000, 10, 5000, 4000)},
       {desktop, right},
       right,
       least,
       true},
      {"hanging off the bottom right",
       Place{QRect(1500, 800, 1000, 700)},
       {desktop},
       QRect(920, 340, 1000, 700),
       least,
       true},
      {"a small screen, first start", std::nullopt, {laptop}, laptop, QSize(880, 480), false},
      {"a small screen, a place from a large one",
       Place{QRect(100, 50, 1200, 800)},
       {laptop},
       laptop,
       QSize(880, 480),
       true},
      {"a place no screen shows",
       Place{QRect(5000, 5000, 900, 620)},
       {desktop},
       QRect(430, 180, 1060, 680),
       least,
       false},
  };
  for (const auto& c : cases) {
    const vek::preferences::Opening open =
        vek::preferences::opening(c.saved, c.screens, c.screens[0], preferred, least);
    EXPECT_EQ(open.place, c.place) << c.name;
    EXPECT_EQ(open.minimum, c.minimum) << c.name;
    EXPECT_EQ(open.restored, c.restored) << c.name;
  }
  // The log's usual height, and what a lower window takes from it.
  for (const auto& [window, log] : {std::pair{680, 190}, {600, 190}, {540, 130}, {400, 100}})
    EXPECT_EQ(vek::preferences::usual_log_height(window, 600, 190, 100), log) << window;
}
