#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QSettings>

#include "app.h"
#include "crowded_bench.h"
#include "fit.h"
#include "helpers.h"
#include "preferences.h"
#include "screen.h"

// A 1920x1080 screen at 200 %: 960x540 logical pixels, lower than the window's least height.
static const vek::test::UseScreen SCREEN(960, 540, 2.0);

using vek::App;
using vek::test::child;
using vek::test::CrowdedBench;
using vek::test::forget_window_place;

// The window opens within what the screen shows, and can be made no larger than that; a saved
// place from a larger desktop too.
TEST(SmallScreen, TheWindowFitsTheScreen) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_EQ(screen->devicePixelRatio(), 2.0);
  const QRect area = screen->availableGeometry();
  ASSERT_EQ(area.size(), QSize(960, 540));
  for (const bool saved : {false, true}) {
    forget_window_place();
    if (saved) {
      ASSERT_TRUE(vek::preferences::set_window_place({QRect(0, 0, 1060, 680), false, 0, 0}));
    }
    App app;
    app.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(area.contains(app.frameGeometry())) << saved;
    EXPECT_LE(app.minimumHeight(), area.height()) << saved;
    EXPECT_LE(app.minimumWidth(), area.width()) << saved;
    // The log gives up what the window lacks of its usual height, so the page keeps its room.
    EXPECT_EQ(child<QWidget>(&app, "console")->height(), 190 - (600 - app.height())) << saved;
  }
  forget_window_place();
}

// Every page reads whole on that screen, its columns scrolling where they must.
TEST(SmallScreen, EveryPageReadsWhole) {
  forget_window_place();
  for (const int boards : {1, 4}) {
    CrowdedBench crowded(boards, boards > 1);
    App app;
    app.show();
    ASSERT_TRUE(CrowdedBench::listed(app));
    const QSize size = app.size();
    for (int page = 0; page < vek::NAV.size(); ++page) {
      vek::test::show_page(app, page, size);
      const QStringList faults = vek::test::unreadable(&app);
      EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString() << "\n"
                                    << "page " << page << ", " << boards << " board(s) at once, "
                                    << size.width() << "x" << size.height();
    }
  }
}
