#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>
#include <atomic>
#include <thread>
#include <vector>

#include "helpers.h"
#include "icons.h"
#include "log_box.h"
#include "theme.h"
#include "worker.h"

using vek::LogBox;

namespace {

QColor colour_at(const LogBox& box, int block, int column) {
  const QTextBlock b = box.document()->findBlockByNumber(block);
  for (auto it = b.begin(); !it.atEnd(); ++it) {
    const QTextFragment f = it.fragment();
    if (column >= f.position() - b.position() && column < f.position() - b.position() + f.length())
      return f.charFormat().foreground().color();
  }
  return {};
}

const QRegularExpression kStamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));

}  // namespace

TEST(LogBox, StampsKindsAndLineBreaks) {
  LogBox box;
  box.log("plain line");
  box.log("", "info");
  box.log("\n-- Tab [S1] --", "info");
  box.log("first\nsecond", "success");
  box.log("odd kind", "shout");
  box.log("relay", "dim");
  const QStringList text = box.toPlainText().split('\n');
  ASSERT_GE(text.size(), 8);
  EXPECT_TRUE(kStamp.match(text[0]).hasMatch());
  EXPECT_TRUE(text[0].endsWith("] plain line"));
  EXPECT_EQ(text[1].size(), 11);  // stamp alone: "[hh:mm:ss] "
  EXPECT_TRUE(kStamp.match(text[2]).hasMatch());
  EXPECT_EQ(text[2].size(), 11);
  EXPECT_EQ(text[3], "-- Tab [S1] --");  // the section head has no stamp
  EXPECT_TRUE(text[4].endsWith("] first"));
  EXPECT_EQ(text[5], "second");

  EXPECT_EQ(colour_at(box, 0, 1), vek::theme::color(vek::theme::MUTED));  // stamp is dim
  EXPECT_EQ(colour_at(box, 0, 12), vek::theme::color(vek::theme::TEXT));
  EXPECT_EQ(colour_at(box, 3, 0), vek::theme::color(vek::theme::PRIMARY));  // info is yellow
  EXPECT_EQ(colour_at(box, 4, 12), vek::theme::color(vek::theme::SUCCESS));
  EXPECT_EQ(colour_at(box, 5, 0), vek::theme::color(vek::theme::SUCCESS));  // inner lines too
  EXPECT_EQ(colour_at(box, 6, 12), vek::theme::color(vek::theme::TEXT));    // unknown kind
  EXPECT_EQ(colour_at(box, 7, 12), vek::theme::color(vek::theme::MUTED));
  EXPECT_TRUE(box.isReadOnly());

  box.clear();
  EXPECT_TRUE(box.toPlainText().isEmpty());
  EXPECT_TRUE(box.lines().isEmpty());
  box.log("after clear");
  EXPECT_TRUE(box.toPlainText().split('\n')[0].endsWith("] after clear"));
}

TEST(LogBox, ManyWritersKeepOrderAndWholeLines) {
  LogBox box;
  constexpr int kThreads = 4, kPerThread = 25000;  // a long day: 100,000 lines
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&box, t] {
      for (int i = 0; i < kPerThread; ++i) box.log(QStringLiteral("w%1 %2").arg(t).arg(i), "dim");
    });
  box.log("from the UI thread", "info");
  // Writers may wait for the window to catch up, so keep the event loop turning.
  ASSERT_TRUE(vek::test::wait_until([&] { return box.lines().size() == kThreads * kPerThread + 1; },
                                    60000));
  for (auto& w : writers) w.join();
  std::vector<int> next(kThreads, 0);
  for (const LogBox::Line& line : box.lines()) {
    if (line.kind == "info") continue;
    const QStringList parts = line.message.split(' ');
    ASSERT_EQ(parts.size(), 2);
    const int t = parts[0].mid(1).toInt();
    EXPECT_EQ(parts[1].toInt(), next[t]++) << "thread " << t << " out of order";
  }
  // Every document line is one stamp plus one message, never two lines mixed.
  const QStringList text = box.toPlainText().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(text.size(), kThreads * kPerThread + 1);
  for (const QString& l : text) ASSERT_TRUE(kStamp.match(l).hasMatch()) << l.toStdString();
}

// Boxes that come and go under load: writers outrun the window (and wait for it), the UI thread
// drains and clears meanwhile, and each box is destroyed with a drain still queued for it, which
// must be dropped rather than run on freed memory. Under the sanitizers a use after free shows.
TEST(LogBox, WritersDrainClearAndDestroyUnderLoad) {
  constexpr int kRounds = 12, kThreads = 8, kPerThread = 2 * LogBox::MAX_BACKLOG;
  for (int round = 0; round < kRounds; ++round) {
    auto* box = new LogBox;
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([box, &finished, t] {
        for (int i = 0; i < kPerThread; ++i) box->log(QStringLiteral("w%1 %2").arg(t).arg(i));
        ++finished;
      });
    for (int turn = 0; finished.load() < kThreads; ++turn) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (turn % 5 == 4) box->clear();  // frees the backlog the writers wait on
    }
    for (auto& w : writers) w.join();
    QCoreApplication::processEvents();

    // What a clear left is still whole lines, in each writer's order.
    std::vector<int> last(kThreads, -1);
    for (const LogBox::Line& line : box->lines()) {
      const QStringList parts = line.message.split(' ');
      ASSERT_EQ(parts.size(), 2) << line.message.toStdString();
      const int t = parts[0].mid(1).toInt();
      EXPECT_GT(parts[1].toInt(), last[t]) << "thread " << t << " out of order";
      last[t] = parts[1].toInt();
    }

    // A worker's line leaves a drain queued; the box goes before the event loop runs it.
    std::thread([box] { box->log("last words", "dim"); }).join();
    if (round % 2 == 0)
      delete box;
    else
      box->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

TEST(LogBox, WorkerLineArrivesBeforeItsNextUiChange) {
  LogBox box;
  QObject target;
  QStringList seen;
  vek::start_worker([&] {
    box.log("step done", "success");
    vek::post(&target, [&] { seen << QString::number(box.lines().size()); });
  });
  ASSERT_TRUE(vek::test::wait_for_workers());
  ASSERT_TRUE(vek::test::wait_until([&] { return !seen.isEmpty(); }));
  EXPECT_EQ(seen.first(), "1");
}

class IconCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDir(root.path()).mkpath("assets/icons"));
    QFile::copy(QStringLiteral(VEK_SOURCE_DIR) + "/assets/icons/cpu.png", icon("cpu"));
  }
  QString icon(const QString& name) { return root.filePath("assets/icons/" + name + ".png"); }
  QTemporaryDir root;
};

TEST_F(IconCache, HitNeverTouchesDiskAndSizesAreSeparate) {
  vek::IconManager icons(root.path());
  const QIcon big = icons.get("cpu", 18);
  const QIcon small = icons.get("cpu", 16);
  ASSERT_FALSE(big.isNull());
  ASSERT_FALSE(small.isNull());
  EXPECT_EQ(big.availableSizes().first(), QSize(18, 18));
  EXPECT_EQ(small.availableSizes().first(), QSize(16, 16));
  ASSERT_TRUE(QFile::remove(icon("cpu")));
  EXPECT_EQ(icons.get("cpu", 18).cacheKey(), big.cacheKey());  // served from memory
  EXPECT_TRUE(icons.get("cpu", 20).isNull());                  // a new size needs the file
}

TEST_F(IconCache, MissingOrCorruptIsLookedForAgain) {
  vek::IconManager icons(root.path());
  EXPECT_TRUE(icons.get("zap").isNull());
  QFile bad(icon("zap"));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("<html>not a png</html>");
  bad.close();
  EXPECT_TRUE(icons.get("zap").isNull());
  QFile::remove(icon("zap"));
  QFile::copy(QStringLiteral(VEK_SOURCE_DIR) + "/assets/icons/zap.png", icon("zap"));
  EXPECT_FALSE(icons.get("zap").isNull());
}
