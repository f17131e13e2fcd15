#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>
#include <atomic>
#include <thread>
#include <vector>

#include "core_probe.h"
#include "helpers.h"
#include "icons.h"
#include "log_box.h"
#include "theme.h"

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

// Past its cap the log drops its oldest lines whole, however many blocks of the text each took
// (a section head starts with a line break; the text box breaks at \r and U+2029 too), and
// keeps counting what was appended.
TEST(LogBox, KeepsTheNewestLinesWholePastItsCap) {
  using vek::LOG_LINES_DROPPED;
  using vek::MAX_LOG_LINES;
  LogBox box;
  const QTime at(9, 5, 7);
  QList<vek::jobs::LogLine> lines;
  for (int i = 0; i < MAX_LOG_LINES; ++i) {
    // A line of three blocks just before the cut, one of two just after, the rest one each.
    const int after_cut = i - LOG_LINES_DROPPED;
    lines.append({at,
                  after_cut == 0   ? QStringLiteral("a\rb\u2029c")
                  : after_cut == 1 ? QStringLiteral("\n-- Tab [S1] --")
                                   : QStringLiteral("line %1").arg(i),
                  after_cut == 1 ? "info" : ""});
  }
  box.append(lines);
  ASSERT_EQ(box.lines().size(), MAX_LOG_LINES);  // at the cap, nothing goes yet
  EXPECT_EQ(box.document()->blockCount(), MAX_LOG_LINES + 1 + 2 + 1);

  box.log("one more", "success");
  ASSERT_EQ(box.lines().size(), MAX_LOG_LINES - LOG_LINES_DROPPED);
  EXPECT_EQ(box.appended(), MAX_LOG_LINES + 1);
  EXPECT_EQ(box.lines().first().message, "\n-- Tab [S1] --");
  EXPECT_EQ(box.lines().last().message, "one more");
  EXPECT_TRUE(box.toPlainText().startsWith(
      QStringLiteral("[09:05:07] \n-- Tab [S1] --\n[09:05:07] line %1\n")
          .arg(LOG_LINES_DROPPED + 2)));
  EXPECT_EQ(colour_at(box, 1, 0), vek::theme::color(vek::theme::PRIMARY));
  EXPECT_TRUE(box.toPlainText().endsWith("] one more\n"));
  // A block for each kept line (two for the head) and the empty one after the last line break.
  EXPECT_EQ(box.document()->blockCount(), MAX_LOG_LINES - LOG_LINES_DROPPED + 1 + 1);

  box.clear();
  EXPECT_EQ(box.appended(), 0);
  EXPECT_TRUE(box.toPlainText().isEmpty());
}

// Jobs write to the log only through the runner: four jobs of 25,000 lines each (a long day, past
// the log's cap) and the UI thread's own line keep each writer's order and whole lines; what
// went is the oldest.
TEST(LogBox, ManyJobsKeepOrderAndWholeLines) {
  LogBox box;
  QObject page;
  constexpr int kJobs = 4, kPerJob = 25000;
  int ended = 0;
  for (int t = 0; t < kJobs; ++t)
    vek::jobs::start(
        &page, box.job_sinks(),
        [t](vek::jobs::Reporter& r) {
          for (int i = 0; i < kPerJob; ++i) r.log(QStringLiteral("w%1 %2").arg(t).arg(i), "dim");
        },
        [&] { ++ended; });
  box.log("from the UI thread", "info");
  // Jobs may wait for the window to catch up, so keep the event loop turning.
  ASSERT_TRUE(vek::test::wait_until([&] { return ended == kJobs; }, 60000));
  static_assert(kJobs * kPerJob > vek::MAX_LOG_LINES);
  EXPECT_EQ(box.appended(), kJobs * kPerJob + 1);
  const QList<LogBox::Line> kept = box.lines();
  ASSERT_LE(kept.size(), vek::MAX_LOG_LINES);
  ASSERT_GE(kept.size(), vek::MAX_LOG_LINES - vek::LOG_LINES_DROPPED);
  // Each job's lines that are kept are its last ones, in order.
  std::vector<int> next(kJobs, -1);
  for (const LogBox::Line& line : kept) {
    if (line.kind == "info") continue;
    const QStringList parts = line.message.split(' ');
    ASSERT_EQ(parts.size(), 2);
    const int t = parts[0].mid(1).toInt();
    if (next[t] >= 0) {
      EXPECT_EQ(parts[1].toInt(), next[t]) << "job " << t << " out of order";
    }
    next[t] = parts[1].toInt() + 1;
  }
  // A job none of whose lines are kept ended before the last MAX_LOG_LINES were written.
  for (int t = 0; t < kJobs; ++t)
    if (next[t] >= 0) {
      EXPECT_EQ(next[t], kPerJob) << "job " << t;
    }
  // Every document line is one stamp plus one message, never two lines mixed, and the text
  // holds exactly the lines kept.
  const QStringList text = box.toPlainText().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(text.size(), kept.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    ASSERT_TRUE(kStamp.match(text[i]).hasMatch()) << text[i].toStdString();
    ASSERT_EQ(text[i].mid(11), kept[i].message);
  }
}

// Logs that come and go under load: jobs outrun the window (and wait for it), the UI thread
// clears meanwhile, and a log box may go before the page whose jobs write to it. Nothing is
// written to freed memory; under the sanitizers a use after free shows.
TEST(LogBox, JobsClearAndDestroyUnderLoad) {
  constexpr int kRounds = 12, kJobs = 8, kPerJob = 2 * vek::jobs::MAX_BACKLOG;
  for (int round = 0; round < kRounds; ++round) {
    auto* box = new LogBox;
    auto* page = new QObject;
    int ended = 0;
    for (int t = 0; t < kJobs; ++t)
      vek::jobs::start(
          page, box->job_sinks(),
          [t](vek::jobs::Reporter& r) {
            for (int i = 0; i < kPerJob; ++i) r.log(QStringLiteral("w%1 %2").arg(t).arg(i));
          },
          [&ended] { ++ended; });
    for (int turn = 0; ended < kJobs / 2; ++turn) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (turn % 5 == 4) box->clear();
    }
    // What a clear left is still whole lines, in each job's order.
    std::vector<int> last(kJobs, -1);
    for (const LogBox::Line& line : box->lines()) {
      const QStringList parts = line.message.split(' ');
      ASSERT_EQ(parts.size(), 2) << line.message.toStdString();
      const int t = parts[0].mid(1).toInt();
      EXPECT_GT(parts[1].toInt(), last[t]) << "job " << t << " out of order";
      last[t] = parts[1].toInt();
    }
    // The box goes first, with lines still on their way to it; then the page.
    if (round % 2 == 0)
      delete box;
    else
      box->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    delete page;
    ASSERT_TRUE(vek::test::CoreProbe::wait_idle(20000));
  }
}

// A job's line reaches the log before the job's next report (here its progress) takes effect.
TEST(LogBox, AJobsLineArrivesBeforeItsNextReport) {
  LogBox box;
  QObject page;
  QStringList seen;
  vek::jobs::Sinks sinks = box.job_sinks();
  sinks.progress = [&](double, const QString&) { seen << QString::number(box.lines().size()); };
  vek::jobs::start(
      &page, sinks,
      [](vek::jobs::Reporter& r) {
        r.log("step done", "success");
        r.progress(1.0, "done");
      },
      [] {});
  ASSERT_TRUE(vek::test::wait_for_workers());
  ASSERT_EQ(seen.size(), 1);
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
