#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "cloner.h"
#include "config.h"
#include "core_helpers.h"
#include "core_probe.h"
#include "csv.h"
#include "downloads.h"
#include "dpc.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "jobs/clone.h"
#include "jobs/device_owner.h"
#include "jobs/flash.h"
#include "jobs/install.h"
#include "jobs/runner.h"
#include "jobs/targets.h"
#include "paths.h"
#include "recording_reporter.h"
#include "records.h"

using namespace vek;
using test::BlobAnswer;
using test::BlobStore;
using test::FakeAdb;
using test::RecordingReporter;
using Lines = QList<RecordingReporter::Line>;

namespace {

QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ---- The runner ----------------------------------------------------------------------------

TEST(JobRunner, ReportsArriveInOrderAndTheEndComesLast) {
  QObject page;
  QStringList seen;
  jobs::Sinks sinks;
  sinks.log = [&](const QList<jobs::LogLine>& lines) {
    for (const jobs::LogLine& l : lines) seen << l.kind + ":" + l.message;
  };
  sinks.progress = [&](double f, const QString& l) {
    seen << QStringLiteral("bar:%1 %2").arg(f).arg(l);
  };
  sinks.milestone = [&](const QString& n) { seen << "milestone:" + n; };
  sinks.result = [&](const jobs::Outcome& o) { seen << "result:" + o.device; };
  jobs::Job job = jobs::start(
      &page, sinks,
      [](jobs::Reporter& r) {
        r.log("one", "info");
        r.progress(0.5, "half");
        r.milestone("ready");
        r.result({"S1", "Tab", "pkg", jobs::Outcome::Status::Ok, {}});
        for (int i = 0; i < 600; ++i) r.log(QString::number(i), {});  // past the backlog bound
        return 42;
      },
      [&](int value) { seen << QStringLiteral("done:%1").arg(value); });
  EXPECT_TRUE(job.running());
  ASSERT_TRUE(test::wait_until([&] { return !job.running(); }));
  ASSERT_EQ(seen.size(), 605);
  EXPECT_EQ(seen.mid(0, 4),
            QStringList({"info:one", "bar:0.5 half", "milestone:ready", "result:S1"}));
  EXPECT_EQ(seen[4], ":0");
  EXPECT_EQ(seen[603], ":599");
  EXPECT_EQ(seen.last(), "done:42");
}

// Many short jobs whose page goes away while they run: nothing reaches the freed page, nothing
// waits forever for a window that is gone, and every job thread ends.
TEST(JobRunner, PagesDestroyedMidJobGetNothing) {
  std::mt19937 random(7);
  int finished = 0;
  std::vector<std::unique_ptr<QObject>> kept;
  for (int round = 0; round < 300; ++round) {
    auto* page = new QObject;
    jobs::Sinks sinks;
    // Each sink touches the page: a report delivered after it was freed would be a use after
    // free, which the sanitizer build reports.
    sinks.log = [page](const QList<jobs::LogLine>& l) { page->setObjectName(l.last().message); };
    sinks.progress = [page](double, const QString& l) { page->setObjectName(l); };
    const int lines = int(random() % 400);
    jobs::start(
        page, sinks,
        [lines](jobs::Reporter& r) {
          for (int i = 0; i < lines; ++i) {
            r.log(QString::number(i), {});
            if (i % 50 == 0) r.progress(0.5, QStringLiteral("half"));
          }
          return lines;
        },
        [page, &finished](int) {
          page->setProperty("done", true);
          ++finished;
        });
    // Some pages go before anything is shown, others after part of their job was.
    if (round % 2 == 1) QCoreApplication::processEvents();
    if (round % 5 != 4)
      delete page;
    else
      kept.emplace_back(page);
  }
  ASSERT_TRUE(vek::test::CoreProbe::wait_idle(30000));
  EXPECT_EQ(vek::test::CoreProbe::job_threads(), 0);
  EXPECT_EQ(vek::test::CoreProbe::running(), 0);
  EXPECT_GE(finished, 60);  // every page that stayed saw its job end
}

// ---- Progress lines ------------------------------------------------------------------------

// esptool's write lines fill the second half of the bar; the label shows the printed percent.
TEST(ProgressLines, EsptoolWriteLines) {
  const struct {
    const char* line;
    std::optional<double> fraction;
    QString label;
  } cases[] = {
      {"Writing at 0x00010000 [=====>     ]  57.8% 81920/181248 bytes...", 0.5 + 0.578 / 2,
       "Writing firmware... 57%"},
      {"(50 %)", 0.75, "Writing firmware... 50%"},
      {"Connected to ESP8266", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto p = jobs::write_progress(c.line);
    ASSERT_EQ(p.has_value(), c.fraction.has_value()) << c.line;
    if (!p) continue;
    EXPECT_NEAR(p->fraction, *c.fraction, 0.001) << c.line;
    EXPECT_EQ(p->label, c.label) << c.line;
  }
}

// adb's pull lines move the whole bar, never past its end; the closing line moves nothing.
TEST(ProgressLines, AdbPullLines) {
  const struct {
    const char* line;
    std::optional<double> fraction;
    QString label;
  } cases[] = {
      {"[ 45%] /data/app/m-1/base.apk", 0.45, "Pulling Maps... 45%"},
      {"[999%] x", 1.0, "Pulling Maps... 100%"},
      {"/data/app/m-1/base.apk: 1 file pulled, 0 skipped. 30.2 MB/s (1 bytes in 0.001s)",
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    const std::optional<double> fraction = cloner::extract_pull_percent(c.line);
    ASSERT_EQ(fraction.has_value(), c.fraction.has_value()) << c.line;
    if (!fraction) continue;
    EXPECT_DOUBLE_EQ(*fraction, *c.fraction) << c.line;
    EXPECT_EQ(jobs::pull_label("Maps", *fraction), c.label) << c.line;
  }
}

// ---- Several items at once ----------------------------------------------------------------

// Items finish in any order; each item's lines reach the log as one block when it is done,
// so sections come whole, in the order the items finish (list order one at a time).
TEST(ForEachItem, SectionsAreWholeAndComeAsItemsFinish) {
  for (int at_once : {1, 3, 8}) {
    RecordingReporter reporter;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    const QList<bool> started =
        jobs::for_each_item(12, at_once, reporter, [&](int i, jobs::Reporter& section) {
          const int now = ++running;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          section.log(QStringLiteral("head %1").arg(i), "info");
          QThread::msleep((12 - i) % 4 * 7);  // later items often finish first
          section.log(QStringLiteral("body %1").arg(i), {});
          --running;
        });
    const auto blocks = reporter.blocks();
    ASSERT_EQ(blocks.size(), 12) << at_once;
    QList<int> order;
    for (const QList<jobs::LogLine>& block : blocks) {
      ASSERT_EQ(block.size(), 2);
      const int i = block[0].message.mid(5).toInt();
      EXPECT_EQ(block[0].message, QStringLiteral("head %1").arg(i));
      EXPECT_EQ(block[1].message, QStringLiteral("body %1").arg(i));
      order << i;
    }
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, QList<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    if (at_once == 1) {
      EXPECT_EQ(reporter.lines()[0].first, "head 0");
      EXPECT_EQ(reporter.lines()[2].first, "head 1");
    }
    EXPECT_EQ(started, QList<bool>(12, true));
    EXPECT_LE(most.load(), at_once);
    if (at_once > 1) {
      EXPECT_GT(most.load(), 1);
    }
  }
}

TEST(ForEachItem, AStopStartsNoFurtherItem) {
  for (int at_once : {1, 4}) {
    RecordingReporter reporter;
    const QList<bool> started =
        jobs::for_each_item(10, at_once, reporter, [&](int i, jobs::Reporter& section) {
          section.log(QStringLiteral("item %1").arg(i), {});
          if (i == 1) reporter.stop = true;
          QThread::msleep(20);
        });
    // Only items taken before the stop ran, and they form the head of the list.
    const int ran = int(started.count(true));
    EXPECT_GE(ran, 2);
    EXPECT_LE(ran, at_once == 1 ? 2 : 5);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(started[i], i < ran) << i;
    EXPECT_EQ(reporter.lines().size(), ran);
  }
}

// ---- How the log names a tablet ---------------------------------------------------------

TEST(TabletNames, ATabletThatSharesItsSerialIsNamedWithItsTransportId) {
  const QList<adb::DeviceRecord> devices{
      {"0123456789ABCDEF", "Tab A", "7"}, {"R52N", "Tab B"}, {"0123456789ABCDEF", "Tab C", "9"}};
  EXPECT_EQ(jobs::tablet_target(devices[0]).head, "\n-- Tab A [0123456789ABCDEF #7] --");
  EXPECT_EQ(jobs::tablet_target(devices[0]).id, "0123456789ABCDEF#7");
  EXPECT_EQ(jobs::tablet_target(devices[1]).head, "\n-- Tab B [R52N] --");
  EXPECT_EQ(jobs::tablet_target(devices[1]).id, "R52N");
  RecordingReporter reporter;
  jobs::TargetRun run(reporter, jobs::tablet_targets(devices));
  run.say_failed({true, true, true});
  EXPECT_EQ(reporter.lines(), Lines({{"Failed on: Tab A [0123456789ABCDEF #7], Tab B [R52N], Tab C "
                                      "[0123456789ABCDEF #9]",
                                      "warn"}}));
}

// A reporter that keeps nothing and takes no lock, so that nothing staggers the step threads
// between the end of their steps and the release of their tablets. It says stop once
// `give_up` has passed, so that a tablet left held for good fails the test instead of hanging it.
class BareReporter : public jobs::Reporter {
 public:
  explicit BareReporter(std::chrono::steady_clock::time_point give_up) : give_up_(give_up) {}
  void log(const QString&, const QString&) override {}
  void log_block(const QList<jobs::LogLine>&) override {}
  void progress(double, const QString&) override {}
  void milestone(const QString&) override {}
  void result(const jobs::Outcome&) override {}
  bool stop_requested() const override { return std::chrono::steady_clock::now() > give_up_; }

 private:
  const std::chrono::steady_clock::time_point give_up_;
};

// Eight tablets whose steps end at the same moment, job after job, two pages' jobs queued at
// once: each step's thread lets its tablet go, and at the end no tablet is held by anyone.
TEST(TargetClaims, StepsThatEndTogetherReleaseEveryTablet) {
  QList<jobs::Target> targets;
  QStringList ids;
  for (int i = 1; i <= 8; ++i) {
    ids << QStringLiteral("RACE%1").arg(i);
    targets.append({ids.last(), "Tab", "\n-- Tab --", "Tab"});
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<int> unfinished{0};
  std::vector<std::thread> pages;
  for (int p = 0; p < 2; ++p) {
    pages.emplace_back([&] {
      for (int j = 0; j < 150; ++j) {
        BareReporter reporter(give_up);
        jobs::TargetRun run(reporter, targets);
        // The steps meet, then end together (no lock wakes them one by one); a step never
        // started (a stop) does not hold the others.
        std::atomic<int> arrived{0};
        const QList<jobs::Outcome::Status> statuses =
            run.run(8, "pkg",
                    [&](int, jobs::Reporter& section) {
                      ++arrived;
                      while (arrived < 8 && !section.stop_requested()) std::this_thread::yield();
                      return jobs::StepEnd::ok();
                    },
                    {});
        if (jobs::count_of(statuses, jobs::Outcome::Status::Ok) != 8) ++unfinished;
      }
    });
  }
  for (std::thread& t : pages) t.join();
  EXPECT_EQ(unfinished, 0);
  jobs::TargetClaim after(ids);
  const StopFlag stopped = [] { return true; };
  for (const QString& id : ids) EXPECT_TRUE(after.wait_turn(id, stopped)) << id.toStdString();
}

// ---- The tablet jobs against the fake adb and a local blob store ---------------------------

const QString APK_BLOB = QStringLiteral("/apk/vek-ombrel.apk");

class TabletJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    store.set("/apk/release.json",
              BlobAnswer::json(QStringLiteral(R"({"ombrel": {"url": "%1", "version": "2.0.1"}})")
                                   .arg(store.url(APK_BLOB))
                                   .toUtf8()));
    store.set(APK_BLOB, BlobAnswer::file(QByteArray(100000, 'A'), "\"apk-1\""));
    QDir(cache()).removeRecursively();
  }
  QString cache() const { return test::data_home() + "/jobs-cache"; }
  // A file on this PC (an app saved in the library), its folders made as needed.
  static void save_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  // Ten tablets: one refuses installs, one is unplugged shortly after the job starts.
  QList<adb::DeviceRecord> bench(int install_ms) {
    QList<adb::DeviceRecord> out;
    for (int i = 1; i <= 10; ++i) {
      const QString serial = QStringLiteral("TAB%1").arg(i, 2, 10, QLatin1Char('0'));
      fake.add_device(serial, QStringLiteral("Tab_%1").arg(i)).install_ms = install_ms;
      out << adb::DeviceRecord{serial, QStringLiteral("Tab %1").arg(i)};
    }
    fake.device("TAB03").fault = "refuse_install";
    fake.save();
    return out;
  }

  jobs::InstallInput install_input(const QList<adb::DeviceRecord>& devices, int at_once) {
    return {devices, config::PRODUCT, store.url("/apk/release.json"), cache(), at_once};
  }

  BlobStore store;
  FakeAdb fake;
};

// The sections of a job on several tablets at once are those of one at a time, each whole; only
// their order follows the tablets' finishing. Summary and "Failed on:" keep panel order.
TEST_F(TabletJobs, InstallSectionsAreTheSameAtAnyNumberAtOnce) {
  const QList<adb::DeviceRecord> devices = bench(150);
  QList<QStringList> sections;
  for (int at_once : {1, 4}) {
    fake.device("TAB08").fault.clear();
    fake.save();
    RecordingReporter reporter;
    std::thread unplug([&] {
      QThread::msleep(60);
      fake.unplug("TAB08");
    });
    const jobs::InstallResult result = jobs::install_app(install_input(devices, at_once), reporter);
    unplug.join();
    EXPECT_EQ(result.installed, 8);
    EXPECT_EQ(result.total, 10);
    EXPECT_EQ(result.label, "Done. 8 of 10 installed.");
    QStringList labels;
    for (const auto& [fraction, label] : reporter.progress_reports()) labels << label;
    EXPECT_EQ(labels.contains("Working on 4 device(s)... 0 of 10 done."), at_once == 4);
    EXPECT_EQ(labels.contains("Installing on Tab 1..."), at_once == 1);

    const QList<jobs::Outcome> results = reporter.results();
    ASSERT_EQ(results.size(), 10);
    for (const jobs::Outcome& o : results) {
      const bool bad = o.device == "TAB03" || o.device == "TAB08";
      EXPECT_EQ(o.status, bad ? jobs::Outcome::Status::Failed : jobs::Outcome::Status::Ok);
      EXPECT_EQ(o.subject, config::PRODUCT.package + " 2.0.1");
      EXPECT_EQ(o.reason.isEmpty(), !bad);
    }
    // Every row ends as its result says.
    const auto rows = reporter.last_rows();
    EXPECT_EQ(rows.value("TAB01"), jobs::Phase::Ok);
    EXPECT_EQ(rows.value("TAB03"), jobs::Phase::Failed);

    const Lines log = reporter.lines();
    ASSERT_EQ(log.size(), 1 + 2 * 10 + 2);
    EXPECT_EQ(log[0],
              RecordingReporter::Line("Vek Ombrel Protection is ready to install.", "success"));
    EXPECT_EQ(log[21], RecordingReporter::Line("\nInstalled on 8 of 10 device(s).", "warn"));
    EXPECT_EQ(log[22], RecordingReporter::Line("Failed on: Tab 3 [TAB03], Tab 8 [TAB08]", "warn"));
    QStringList mine;
    for (int i = 1; i <= 20; i += 2) mine << log[i].first + "|" + log[i + 1].first;
    if (at_once == 1) {
      EXPECT_EQ(log[1], RecordingReporter::Line("\n-- Tab 1 [TAB01] --", "info"));
      EXPECT_EQ(log[16],
                RecordingReporter::Line("  Failed: error: device 'TAB08' not found", "error"));
    }
    mine.sort();
    sections << mine;
  }
  EXPECT_EQ(sections[0], sections[1]);
}

// Stop ends the installs under way (their adb is ended at once) and starts no other tablet.
TEST_F(TabletJobs, StopEndsTheTabletsUnderWayAndStartsNoOther) {
  for (int at_once : {1, 2}) {
    const QString hold = test::data_home() + "/hold";
    QFile(hold).open(QIODevice::WriteOnly);
    fake.devices.clear();
    QList<adb::DeviceRecord> devices = bench(0);
    fake.device("TAB03").fault.clear();
    fake.device("TAB02").install_hold = hold;
    if (at_once > 1) fake.device("TAB03").install_hold = hold;
    fake.save();
    const int started = at_once == 1 ? 2 : 3;
    RecordingReporter reporter;
    QElapsedTimer pressed;
    std::thread press([&] {
      // Stop while TAB02 is being installed; the hold is never let go.
      test::wait_until([&] { return fake.calls().size() >= started; }, 10000);
      QThread::msleep(50);
      pressed.start();
      reporter.stop = true;
    });
    const jobs::InstallResult result = jobs::install_app(install_input(devices, at_once), reporter);
    press.join();
    EXPECT_LT(pressed.elapsed(), 1500) << at_once;
    QFile::remove(hold);

    // Only TAB01 got the app; the held tablets were stopped, the rest never started.
    QStringList installed_on;
    for (const QStringList& c : fake.effects()) installed_on << c[0];
    EXPECT_EQ(installed_on, QStringList{"TAB01"}) << at_once;
    EXPECT_EQ(result.installed, 1);
    EXPECT_EQ(result.label, "Stopped.");
    const Lines log = reporter.lines();
    EXPECT_TRUE(log.contains(RecordingReporter::Line("  Stopped", "warn")));
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log[log.size() - 2],
              RecordingReporter::Line(
                  QStringLiteral("Stopped: %1 device(s) not started.").arg(10 - started), "warn"));
    // A stopped tablet is no failure: no "Failed on:" follows the summary.
    EXPECT_EQ(log.last(), RecordingReporter::Line("\nInstalled on 1 of 10 device(s).", "warn"));
    int not_started = 0, stopped = 0;
    for (const jobs::Outcome& o : reporter.results()) {
      not_started += o.status == jobs::Outcome::Status::NotStarted;
      stopped += o.status == jobs::Outcome::Status::Stopped;
    }
    EXPECT_EQ(not_started, 10 - started);
    EXPECT_EQ(stopped, started - 1);
    EXPECT_EQ(reporter.last_rows().value("TAB02"), jobs::Phase::Stopped);
    EXPECT_EQ(reporter.last_rows().value("TAB09"), jobs::Phase::NotStarted);
    fake.clear_calls();
    QFile::remove(fake.dir() + "/effects.log");
  }
}

TEST_F(TabletJobs, StopDuringTheDownloadInstallsNothingAndKeepsTheCache) {
  // The server goes quiet before it answers the HEAD request, or part-way through the body.
  struct Case {
    const char* name;
    qint64 stall_after;
  };
  const QList<adb::DeviceRecord> devices = bench(0);
  for (const Case& c : {Case{"stalled HEAD", -1}, Case{"stalled body", 70000}}) {
    SCOPED_TRACE(c.name);
    QDir(cache()).removeRecursively();
    QDir().mkpath(cache());
    QFile old(cache() + "/vek-ombrel.apk");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old copy");
    old.close();
    BlobAnswer slow = BlobAnswer::file(QByteArray(200000, 'B'), "\"apk-2\"");
    slow.stall_ms = 8000;
    slow.stall_after = c.stall_after;
    store.set(APK_BLOB, slow);
    store.reset_counts();

    RecordingReporter reporter;
    QElapsedTimer since_stop;
    std::thread press([&] {
      // Stop once the server has gone quiet: on the HEAD, or after part of the body.
      test::wait_until(
          [&] {
            if (c.stall_after < 0) return store.heads(APK_BLOB) > 0;
            const auto seen = reporter.progress_reports();
            return !seen.isEmpty() && seen.last().second.startsWith("Downloading");
          },
          10000);
      QThread::msleep(100);
      since_stop.start();
      reporter.stop = true;
    });
    const jobs::InstallResult result = jobs::install_app(install_input(devices, 1), reporter);
    press.join();
    EXPECT_LT(since_stop.elapsed(), 1000);  // the stall was not waited out
    EXPECT_EQ(result.label, "Stopped.");
    EXPECT_TRUE(fake.effects().isEmpty());
    QFile kept(cache() + "/vek-ombrel.apk");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "old copy");
    const Lines log = reporter.lines();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0], RecordingReporter::Line("Stopped: 10 device(s) not started.", "warn"));
    EXPECT_EQ(log[1], RecordingReporter::Line("\nInstalled on 0 of 10 device(s).", "warn"));
  }
}

// Closing the window while a download waits on a silent server: every job ends and every
// tablet's record is written well within the close's wait.
TEST_F(TabletJobs, ClosingDuringAStalledHeadWritesEveryRecord) {
  BlobAnswer silent = BlobAnswer::file(QByteArray(1000, 'B'), "\"apk-2\"");
  silent.stall_ms = 20000;
  store.set(APK_BLOB, silent);
  QList<adb::DeviceRecord> devices;
  for (int i = 1; i <= 3; ++i) {
    const QString serial = QStringLiteral("CLOSE%1").arg(i);
    fake.add_device(serial, QStringLiteral("Tab_%1").arg(i));
    devices << adb::DeviceRecord{serial, QStringLiteral("Tab %1").arg(i)};
  }
  QObject page;
  jobs::Sinks sinks;
  sinks.record_as = "install";
  sinks.ask_before_close = true;
  bool ended = false;
  jobs::start(
      &page, sinks,
      [input = install_input(devices, 2)](jobs::Reporter& r) {
        return jobs::install_app(input, r);
      },
      [&](const jobs::InstallResult&) { ended = true; });
  ASSERT_TRUE(test::wait_until([&] { return store.heads(APK_BLOB) > 0; }));
  QThread::msleep(100);
  QElapsedTimer clock;
  clock.start();
  jobs::stop_all();
  EXPECT_TRUE(jobs::wait_for_technician_jobs(5000));
  EXPECT_LT(clock.elapsed(), 1000);
  QStringList recorded;
  for (const QStringList& row :
       test::csv_rows(read_all(records::file_for(QDate::currentDate(), records::folder()))))
    if (row.value(3).startsWith("CLOSE")) recorded << row.value(3) + " " + row.value(6);
  recorded.sort();
  EXPECT_EQ(recorded,
            QStringList({"CLOSE1 not started", "CLOSE2 not started", "CLOSE3 not started"}));
  test::wait_until([&] { return ended; });
}

TEST_F(TabletJobs, ADownloadThatCannotBeSavedSaysWhyInTheLogAndTheRecords) {
  const QList<adb::DeviceRecord> devices = bench(0);
  const QString sidecar = cache() + "/vek-ombrel.apk.etag";
  ASSERT_TRUE(QDir().mkpath(sidecar));  // a folder where the ETag file belongs
  RecordingReporter reporter;
  const jobs::InstallResult result = jobs::install_app(install_input(devices, 1), reporter);
  EXPECT_EQ(result.label, "Download failed.");
  const QString why = "Could not write " + sidecar + ": Is a directory";
  EXPECT_EQ(reporter.lines(),
            Lines({{"Download failed. The APK was not installed.", "error"}, {"  " + why, "dim"}}));
  // No tablet was touched: each is not started, with the job's failure as its reason.
  const QList<jobs::Outcome> results = reporter.results();
  ASSERT_EQ(results.size(), 10);
  for (const jobs::Outcome& o : results) {
    EXPECT_EQ(o.status, jobs::Outcome::Status::NotStarted);
    EXPECT_EQ(o.reason, "Download failed. The APK was not installed. " + why);
  }
  for (const auto& [device, phase] : reporter.last_rows().asKeyValueRange())
    EXPECT_EQ(phase, jobs::Phase::NotStarted) << device.toStdString();
  EXPECT_TRUE(fake.effects().isEmpty());
}

// A manifest that cannot be had: the page's failure line, then what kept it (dim); no tablet
// was touched, so each is not started with that as its reason.
TEST_F(TabletJobs, AnUnreadableManifestSaysWhyAndStartsNoTablet) {
  const QList<adb::DeviceRecord> devices = bench(0).mid(0, 2);
  const QString url = store.url("/apk/release.json");
  const QString why =
      "Could not find the Ombrel APK in the release manifest. Check the internet connection, "
      "then try again.";
  const struct {
    const char* name;
    std::function<void()> fault;
    QString cause;  // how the dim line ends
  } cases[] = {
      {"HTTP status", [&] { store.set("/apk/release.json", BlobAnswer::error(404)); },
       "the server answered with status 404."},
      {"no server", [&] { store.set_offline(true); }, ""},
  };
  for (const auto& c : cases) {
    c.fault();
    RecordingReporter reporter;
    const jobs::InstallResult result = jobs::install_app(install_input(devices, 1), reporter);
    store.set_offline(false);
    EXPECT_EQ(result.label, "Could not find an APK to install.") << c.name;
    const Lines lines = reporter.lines();
    ASSERT_EQ(lines.size(), 2) << c.name;
    EXPECT_EQ(lines[0], RecordingReporter::Line(why, "error")) << c.name;
    EXPECT_EQ(lines[1].second, "dim") << c.name;
    EXPECT_TRUE(lines[1].first.startsWith("  Could not read the release manifest " + url + ": "))
        << c.name << " " << lines[1].first.toStdString();
    EXPECT_TRUE(lines[1].first.endsWith(c.cause)) << c.name << " " << lines[1].first.toStdString();
    ASSERT_EQ(reporter.results().size(), 2) << c.name;
    for (const jobs::Outcome& o : reporter.results()) {
      EXPECT_EQ(o.status, jobs::Outcome::Status::NotStarted) << c.name;
      EXPECT_EQ(o.reason, why + " " + lines[1].first.mid(2)) << c.name;
    }
  }
  EXPECT_TRUE(fake.effects().isEmpty());
}

TEST_F(TabletJobs, TheManifestsSizeTellsACachedApkCutShort) {
  const QList<adb::DeviceRecord> devices = bench(0).mid(0, 1);
  fake.device("TAB01").fault.clear();
  fake.save();
  RecordingReporter first;
  jobs::install_app(install_input(devices, 1), first);  // a whole copy and its sidecar
  for (const int size_bytes : {100000, 99999}) {
    SCOPED_TRACE(size_bytes);
    store.set(
        "/apk/release.json",
        BlobAnswer::json(
            QStringLiteral(R"({"ombrel": {"url": "%1", "version": "2.0.1", "sizeBytes": %2}})")
                .arg(store.url(APK_BLOB))
                .arg(size_bytes)
                .toUtf8()));
    store.reset_counts();
    RecordingReporter reporter;
    EXPECT_EQ(jobs::install_app(install_input(devices, 1), reporter).installed, 1);
    EXPECT_EQ(store.gets(APK_BLOB), size_bytes == 100000 ? 0 : 1);
  }
}

TEST_F(TabletJobs, DeviceOwnerAndCloneNameTheirFailures) {
  const QList<adb::DeviceRecord> devices = bench(0);
  fake.set_dpm("TAB05", "accounts");

  RecordingReporter owners;
  const jobs::DeviceOwnerResult made =
      jobs::make_device_owners({devices, config::PRODUCT, 4}, owners);
  EXPECT_EQ(made.activated, 9);
  // A head and a verdict per tablet, then the summary as on the other pages.
  const Lines owner_log = owners.lines();
  ASSERT_EQ(owner_log.size(), 22);
  EXPECT_EQ(owner_log[20],
            RecordingReporter::Line("\nDevice Owner activated on 9 of 10 device(s).", "warn"));
  EXPECT_EQ(owner_log[21], RecordingReporter::Line("Failed on: Tab 5 [TAB05]", "warn"));

  // A clone from the library onto the ten tablets, four at a time: TAB03 refuses every install.
  save_file(cache() + "/com.example.maps/base.apk", "maps");
  RecordingReporter cloning;
  const jobs::CloneResult cloned = jobs::clone_apps(
      {{{"com.example.maps", "Maps"}}, devices, std::nullopt, cache(), 4}, cloning);
  EXPECT_EQ(cloned.installed, 9);
  EXPECT_EQ(cloned.attempted, 10);
  EXPECT_EQ(cloning.lines().last(), RecordingReporter::Line("Failed on: Tab 3 [TAB03]", "warn"));
  EXPECT_EQ(cloned.label, "Done. 9 of 10 installed.");
}

// A tablet that already has a device owner is asked which: this app's receiver is the tablet
// as wanted, another app is a refusal as before. A second activation of a tablet just made
// owner (the button while the hands-free line did it) is no failure either.
TEST_F(TabletJobs, ADeviceOwnerAlreadySetByThisAppIsSuccess) {
  fake.add_device("OURS", QStringLiteral("Tab_O")).owner =
      dpc::component_of(config::PRODUCT.dpc_command);
  fake.add_device("OTHER", QStringLiteral("Tab_X")).owner =
      QStringLiteral("com.other.mdm/com.other.mdm.Admin");
  fake.add_device("FRESH", QStringLiteral("Tab_F"));
  fake.save();
  const QList<adb::DeviceRecord> devices{{"OURS", "Tab O"}, {"OTHER", "Tab X"}, {"FRESH", "Tab F"}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first activation" : "second activation");
    RecordingReporter r;
    EXPECT_EQ(jobs::make_device_owners({devices, config::PRODUCT, 1}, r).activated, 2);
    const QList<jobs::Outcome> results = r.results();
    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results[0].status, jobs::Outcome::Status::Ok);
    EXPECT_EQ(results[0].reason, "Device Owner already set");
    EXPECT_EQ(results[1].status, jobs::Outcome::Status::Failed);
    EXPECT_TRUE(results[1].reason.contains("device owner is already set"))
        << results[1].reason.toStdString();
    EXPECT_EQ(results[2].status, jobs::Outcome::Status::Ok);
    EXPECT_EQ(results[2].reason, round == 0 ? "" : "Device Owner already set");
    EXPECT_TRUE(
        r.lines().contains(RecordingReporter::Line("  Device Owner already set", "success")));
    EXPECT_EQ(r.rows().last().phase, jobs::Phase::Ok);
  }
  EXPECT_EQ(fake.effects().size(), 1);  // only FRESH, once
}

// ---- Stop, hung tablets, several jobs ------------------------------------------------------

bool all_ended(const FakeAdb& fake) {
  for (const auto& [role, pid] : fake.pids())
    if (test::process_alive(pid)) return false;
  return true;
}

// A hung install, a hung device-owner call and a silent pull are each ended within a second of
// Stop, whole process tree included, and the tablet's result says stopped.
TEST_F(TabletJobs, StopEndsHungChildrenWithinASecond) {
  fake.hang_seconds = 60;
  fake.add_device("HUNG1", QStringLiteral("Tab_H"));
  fake.set_fault("HUNG1", "hang");
  const QList<adb::DeviceRecord> devices{{"HUNG1", "Tab H"}};
  const auto press_when_hung = [&](RecordingReporter& reporter, QElapsedTimer& pressed) {
    return std::thread([&] {
      test::wait_until([&] { return fake.pids().size() >= 2; }, 10000);
      pressed.start();
      reporter.stop = true;
    });
  };

  {
    RecordingReporter reporter;
    QElapsedTimer pressed;
    std::thread press = press_when_hung(reporter, pressed);
    const jobs::InstallResult r = jobs::install_app(install_input(devices, 1), reporter);
    press.join();
    EXPECT_LT(pressed.elapsed(), 1000);
    EXPECT_EQ(r.label, "Stopped.");
    ASSERT_EQ(reporter.results().size(), 1);
    EXPECT_EQ(reporter.results()[0].status, jobs::Outcome::Status::Stopped);
    EXPECT_TRUE(test::wait_until([&] { return all_ended(fake); }, 1000));
  }
  QFile::remove(fake.dir() + "/pids.log");
  {
    RecordingReporter reporter;
    QElapsedTimer pressed;
    std::thread press = press_when_hung(reporter, pressed);
    jobs::make_device_owners({devices, config::PRODUCT, 1}, reporter);
    press.join();
    EXPECT_LT(pressed.elapsed(), 1000);
    EXPECT_EQ(reporter.lines().mid(1, 1), Lines({RecordingReporter::Line("  Stopped", "warn")}));
    EXPECT_EQ(reporter.results()[0].status, jobs::Outcome::Status::Stopped);
    // No tablet was left out, so there is no "Stopped: 0 device(s) not started.".
    for (const auto& line : reporter.lines()) EXPECT_FALSE(line.first.startsWith("Stopped:"));
    EXPECT_TRUE(test::wait_until([&] { return all_ended(fake); }, 1000));
  }
  QFile::remove(fake.dir() + "/pids.log");
  {
    // The master answers everything but the pull, which says nothing and never ends.
    fake.devices.clear();
    fake.add_device("MASTER", QStringLiteral("Master"));
    fake.add_device("T1", QStringLiteral("Tab_1"));
    fake.add_package("MASTER", "com.example.maps", {{"/data/app/maps/base.apk", "new body"}});
    fake.device("MASTER").hang_pull_files = {"/data/app/maps/base.apk"};
    fake.save();
    const QString library = cache() + "/com.example.maps";
    save_file(library + "/base.apk", "saved earlier");
    RecordingReporter reporter;
    QElapsedTimer pressed;
    std::thread press = press_when_hung(reporter, pressed);
    const jobs::CloneResult r = jobs::clone_apps({{{"com.example.maps", "Maps"}},
                                                  {{"T1", "Tab 1"}},
                                                  adb::DeviceRecord{"MASTER", "Master"},
                                                  cache(),
                                                  1},
                                                 reporter);
    press.join();
    EXPECT_LT(pressed.elapsed(), 1000);
    EXPECT_EQ(r.label, "Stopped.");
    EXPECT_TRUE(fake.effects().isEmpty());
    // No half-pulled file; the copy saved earlier stays as it was.
    QFile kept(library + "/base.apk");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "saved earlier");
    for (const QString& name :
         QDir(cache()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
      EXPECT_FALSE(name.startsWith(".staging")) << name.toStdString();
    ASSERT_EQ(reporter.results().size(), 1);
    EXPECT_EQ(reporter.results()[0].status, jobs::Outcome::Status::NotStarted);
  }
}

// A manifest that the server is slow to give does not hold a Stop.
TEST_F(TabletJobs, StopDuringASlowManifestEndsTheJobAtOnce) {
  BlobAnswer slow =
      BlobAnswer::json(QStringLiteral(R"({"ombrel": {"url": "%1", "version": "2.0.1"}})")
                           .arg(store.url(APK_BLOB))
                           .toUtf8());
  slow.stall_ms = 20000;
  store.set("/apk/release.json", slow);
  const QList<adb::DeviceRecord> devices = bench(0);
  RecordingReporter reporter;
  QElapsedTimer clock;
  std::thread press([&] {
    QThread::msleep(300);
    clock.start();
    reporter.stop = true;
  });
  const jobs::InstallResult r = jobs::install_app(install_input(devices, 1), reporter);
  press.join();
  EXPECT_LT(clock.elapsed(), 1000);
  EXPECT_EQ(r.label, "Stopped.");
  EXPECT_TRUE(fake.effects().isEmpty());
  EXPECT_EQ(reporter.results().size(), 10);
}

// Eight at once with one tablet hung: the others' sections and records are there while it
// hangs, each line stamped with the time it was reported, and the label counts what is done.
TEST_F(TabletJobs, AHungTabletHidesNoOtherResult) {
  const QList<adb::DeviceRecord> devices = bench(0);
  const QString hold = test::data_home() + "/hung";
  QFile(hold).open(QIODevice::WriteOnly);
  fake.device("TAB03").fault.clear();
  fake.device("TAB05").install_hold = hold;
  fake.save();
  QObject page;
  QList<jobs::LogLine> shown;
  QStringList labels;
  QList<jobs::Outcome> results;
  jobs::Sinks sinks;
  sinks.log = [&](const QList<jobs::LogLine>& lines) { shown += lines; };
  sinks.progress = [&](double, const QString& label) { labels << label; };
  sinks.result = [&](const jobs::Outcome& o) { results << o; };
  bool ended = false;
  jobs::start(
      &page, sinks,
      [input = install_input(devices, 8)](jobs::Reporter& r) {
        return jobs::install_app(input, r);
      },
      [&](const jobs::InstallResult&) { ended = true; });
  const auto heads = [&] {
    int n = 0;
    for (const jobs::LogLine& l : shown) n += l.message.startsWith("\n-- ");
    return n;
  };
  ASSERT_TRUE(test::wait_until([&] { return heads() == 9; }, 10000));
  EXPECT_FALSE(ended);
  EXPECT_EQ(results.size(), 9);
  EXPECT_EQ(labels.last(), "Working on 1 device(s)... 9 of 10 done.");
  // The lines were stamped when reported, not now: hold the window a while before looking.
  QThread::msleep(1100);
  QCoreApplication::processEvents();
  const QTime now = QTime::currentTime();
  for (const jobs::LogLine& l : shown)
    EXPECT_GE(l.time.msecsTo(now), 1000) << l.message.toStdString();
  QFile::remove(hold);
  ASSERT_TRUE(test::wait_until([&] { return ended; }, 20000));
  EXPECT_EQ(heads(), 10);
}

// Three jobs on three pages at once: every section reaches the log whole, and the second job
// on a tablet waits until the first is done with it.
TEST_F(TabletJobs, JobsOnSeveralPagesKeepSectionsWholeAndTakeTurnsOnATablet) {
  const QList<adb::DeviceRecord> devices = bench(40);
  fake.device("TAB03").fault.clear();
  fake.save();
  save_file(cache() + "/com.example.maps/base.apk", "maps");

  QObject installer, cloner, owner;
  QList<jobs::LogLine> log;  // one log, as in the window
  int ended = 0;
  QStringList ids;
  for (const adb::DeviceRecord& d : devices) ids << d.serial;
  const auto sinks = [&] {
    jobs::Sinks s;
    s.log = [&](const QList<jobs::LogLine>& lines) { log += lines; };
    s.claim = ids;  // as the pages do: each job's place on the tablets is taken as it starts
    return s;
  };
  jobs::start(
      &installer, sinks(),
      [input = install_input(devices, 4)](jobs::Reporter& r) {
        return jobs::install_app(input, r);
      },
      [&](const jobs::InstallResult&) { ++ended; });
  jobs::start(
      &cloner, sinks(),
      [devices, cache = cache()](jobs::Reporter& r) {
        return jobs::clone_apps({{{"com.example.maps", "Maps"}}, devices, std::nullopt, cache, 4},
                                r);
      },
      [&](const jobs::CloneResult&) { ++ended; });
  jobs::start(
      &owner, sinks(),
      [devices](jobs::Reporter& r) {
        return jobs::make_device_owners({devices, config::PRODUCT, 4}, r);
      },
      [&](const jobs::DeviceOwnerResult&) { ++ended; });
  ASSERT_TRUE(test::wait_until([&] { return ended == 3; }, 30000));

  // Every head is followed by its own verdict.
  int sections = 0;
  for (qsizetype i = 0; i < log.size(); ++i) {
    if (!log[i].message.startsWith("\n-- ")) continue;
    ++sections;
    ASSERT_LT(i + 1, log.size());
    const QString verdict = log[i + 1].message;
    EXPECT_TRUE(verdict == "  Installed" || verdict == "  Installed Maps" ||
                verdict == "  Device Owner activated")
        << verdict.toStdString();
  }
  EXPECT_EQ(sections, 30);
  // On each tablet the jobs took turns in the order they were started.
  QHash<QString, QStringList> per_tablet;
  for (const QStringList& e : fake.effects())
    per_tablet[e[0]] << e[1] + (e.size() > 2 && e[2].endsWith("base.apk") ? "-maps" : "");
  for (const adb::DeviceRecord& d : devices)
    EXPECT_EQ(per_tablet.value(d.serial), QStringList({"install", "install-maps", "device-owner"}))
        << d.serial.toStdString();
}

// An exception on a job's thread ends that job, said plainly, and the program goes on.
TEST_F(TabletJobs, AnExceptionInAJobStepIsAnInternalError) {
  const QList<adb::DeviceRecord> devices = bench(0);
  QObject page;
  QStringList log;
  QList<jobs::Outcome> results;
  jobs::Sinks sinks;
  sinks.log = [&](const QList<jobs::LogLine>& lines) {
    for (const jobs::LogLine& l : lines) log << l.kind + ":" + l.message;
  };
  sinks.result = [&](const jobs::Outcome& o) { results << o; };
  QString label;
  bool ended = false;
  jobs::start(
      &page, sinks,
      [devices](jobs::Reporter& r) {
        jobs::TargetRun run(r, jobs::tablet_targets(devices.mid(0, 3)));
        run.owe({"pkg"});
        run.run(2, "pkg",
                [](int i, jobs::Reporter&) -> jobs::StepEnd {
                  if (i == 1) throw std::runtime_error("boom");
                  return jobs::StepEnd::ok();
                },
                {});
        return jobs::InstallResult{3, 3, "never"};
      },
      [&](const jobs::InstallResult& r) {
        label = r.label;
        ended = true;
      });
  ASSERT_TRUE(test::wait_until([&] { return ended; }));
  EXPECT_EQ(label, jobs::INTERNAL_ERROR_LABEL);
  EXPECT_TRUE(log.contains("error:Internal error: boom")) << log.join('|').toStdString();
  ASSERT_EQ(results.size(), 3);
  // Every tablet has one result: the one whose step threw is failed with the reason; one that
  // was never started because of it is failed too, and one that ran keeps its own result.
  QHash<QString, jobs::Outcome> by_device;
  for (const jobs::Outcome& o : results) by_device.insert(o.device, o);
  EXPECT_EQ(by_device.size(), 3);
  EXPECT_EQ(by_device.value("TAB02").status, jobs::Outcome::Status::Failed);
  EXPECT_EQ(by_device.value("TAB02").reason, "Internal error: boom");
  for (const jobs::Outcome& o : results)
    EXPECT_TRUE(o.status == jobs::Outcome::Status::Ok || o.reason == "Internal error: boom");
}

// An internal error after the install: the tablets that got the app keep their "ok", in the
// window and in the records; nothing the job no longer owes is failed.
TEST_F(TabletJobs, AnExceptionAfterTheInstallKeepsTheInstalledTablets) {
  QList<adb::DeviceRecord> devices;
  for (int i = 1; i <= 2; ++i) {
    const QString serial = QStringLiteral("KEEP%1").arg(i);
    fake.add_device(serial, QStringLiteral("Tab_%1").arg(i));
    devices << adb::DeviceRecord{serial, QStringLiteral("Tab %1").arg(i)};
  }
  QObject page;
  QList<jobs::Outcome> results;
  QHash<QString, jobs::Phase> rows;
  jobs::Sinks sinks;
  sinks.record_as = "install";
  sinks.result = [&](const jobs::Outcome& o) { results << o; };
  sinks.row = [&](const QString& device, jobs::Phase phase, const QString&) {
    rows.insert(device, phase);
  };
  bool ended = false;
  jobs::start(
      &page, sinks,
      [input = install_input(devices, 2)](jobs::Reporter& r) {
        jobs::install_app(input, r);
        throw std::runtime_error("after the install");
        return jobs::InstallResult{};
      },
      [&](const jobs::InstallResult&) { ended = true; });
  ASSERT_TRUE(test::wait_until([&] { return ended; }, 20000));
  ASSERT_EQ(results.size(), 2);
  for (const jobs::Outcome& o : results) EXPECT_EQ(o.status, jobs::Outcome::Status::Ok);
  EXPECT_EQ(rows.value("KEEP1"), jobs::Phase::Ok);
  EXPECT_EQ(rows.value("KEEP2"), jobs::Phase::Ok);
  QStringList recorded;
  for (const QStringList& row :
       test::csv_rows(read_all(records::file_for(QDate::currentDate(), records::folder()))))
    if (row.value(3).startsWith("KEEP")) recorded << row.value(3) + " " + row.value(6);
  recorded.sort();
  EXPECT_EQ(recorded, QStringList({"KEEP1 ok", "KEEP2 ok"}));
}

// The clone's master is held while its apps are read: an install started on it meanwhile
// waits for the last pull.
TEST_F(TabletJobs, AnInstallOnTheMasterWaitsForTheClonesPulls) {
  fake.add_device("MASTER", QStringLiteral("Master"));
  fake.add_device("T1", QStringLiteral("Tab_1"));
  fake.add_package("MASTER", "com.example.maps", {{"/data/app/maps/base.apk", "maps body"}});
  fake.add_package("MASTER", "com.example.mail", {{"/data/app/mail/base.apk", "mail body"}});
  fake.device("MASTER").pull_ms = 1000;
  fake.save();
  // The app is in the cache already, so the install is ready to start at once.
  ASSERT_TRUE(downloads::download_file(store.url(APK_BLOB), cache(), config::PRODUCT.apk_filename));
  const adb::DeviceRecord master{"MASTER", "Master"};
  RecordingReporter cloning;
  std::thread clone([&] {
    jobs::clone_apps({{{"com.example.maps", "Maps"}, {"com.example.mail", "Mail"}},
                      {{"T1", "Tab 1"}},
                      master,
                      cache(),
                      1},
                     cloning);
  });
  ASSERT_TRUE(test::wait_until([&] {
    for (const QStringList& c : fake.calls())
      if (c.contains("pull")) return true;
    return false;
  }));
  RecordingReporter installing;
  const jobs::InstallResult installed = jobs::install_app(install_input({master}, 1), installing);
  clone.join();
  EXPECT_EQ(installed.installed, 1);
  qsizetype last_pull = -1;
  qsizetype install = -1;
  const QList<QStringList> calls = fake.calls();
  for (qsizetype i = 0; i < calls.size(); ++i) {
    if (!calls[i].contains("MASTER")) continue;
    if (calls[i].contains("pull")) last_pull = i;
    if (calls[i].contains("install") && install < 0) install = i;
  }
  ASSERT_GE(last_pull, 0);
  EXPECT_GT(install, last_pull);
}

// An app that cannot be read is no success, even when every install of the others worked.
TEST_F(TabletJobs, ACloneWithAnUnreadableAppSaysSo) {
  fake.add_device("MASTER", QStringLiteral("Master"));
  fake.add_device("T1", QStringLiteral("Tab_1"));
  fake.add_package("MASTER", "com.example.maps", {{"/data/app/maps/base.apk", "maps body"}});
  fake.add_package("MASTER", "com.example.mail", {{"/data/app/mail/base.apk", "mail body"}});
  fake.device("MASTER").fail_pull_files = {"/data/app/mail/base.apk"};
  fake.save();
  RecordingReporter reporter;
  const jobs::CloneResult r =
      jobs::clone_apps({{{"com.example.mail", "Mail"}, {"com.example.maps", "Maps"}},
                        {{"T1", "Tab 1"}},
                        adb::DeviceRecord{"MASTER", "Master"},
                        cache(),
                        1},
                       reporter);
  EXPECT_EQ(r.label, "Done. 1 of 1 installed.");
  const Lines log = reporter.lines();
  ASSERT_GE(log.size(), 2);
  EXPECT_EQ(log[log.size() - 2],
            RecordingReporter::Line("\nInstalled 1 of 1 app/device combination(s).", "warn"));
  EXPECT_EQ(log.last(), RecordingReporter::Line("Could not read: Mail.", "warn"));
  EXPECT_EQ(reporter.last_rows().value("T1"), jobs::Phase::Failed);
}

// One clone job per tablet plugged in, all of the same app from the master at the same time
// (the hands-free bench): each one gets the app, none pulls it over another's pull.
TEST_F(TabletJobs, ClonesOfOneAppAtOnceEachGetIt) {
  fake.add_device("MASTER", QStringLiteral("Master"));
  fake.add_package("MASTER", "com.example.maps", {{"/data/app/maps/base.apk", "maps body"}});
  fake.device("MASTER").pull_step_ms = 5;  // the pulls overlap
  QList<adb::DeviceRecord> tablets;
  for (int i = 1; i <= 4; ++i) {
    const QString serial = QStringLiteral("T%1").arg(i);
    fake.add_device(serial, QStringLiteral("Tab"));
    tablets << adb::DeviceRecord{serial, QStringLiteral("Tab")};
  }
  fake.save();
  QList<int> installed(tablets.size(), -1);
  std::vector<std::thread> workers;
  for (qsizetype i = 0; i < tablets.size(); ++i) {
    workers.emplace_back([&, i] {
      RecordingReporter reporter;
      installed[i] = jobs::clone_apps({{{"com.example.maps", "Maps"}},
                                       {tablets[i]},
                                       adb::DeviceRecord{"MASTER", "Master"},
                                       cache(),
                                       1},
                                      reporter)
                         .installed;
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(installed, QList<int>({1, 1, 1, 1}));
}

// The master's size probe never answers: the pull goes on without sizes after a few seconds.
TEST_F(TabletJobs, ASizeProbeThatNeverAnswersHoldsNoPull) {
  fake.hang_seconds = 60;
  fake.add_device("MASTER", QStringLiteral("Master"));
  fake.add_device("T1", QStringLiteral("Tab_1"));
  fake.add_package("MASTER", "com.example.maps", {{"/data/app/maps/base.apk", "maps body"}});
  fake.device("MASTER").responses.insert("shell stat -c %s /data/app/maps/base.apk",
                                         {{}, {}, 0, true});
  fake.save();
  RecordingReporter reporter;
  QElapsedTimer clock;
  clock.start();
  const jobs::CloneResult r = jobs::clone_apps({{{"com.example.maps", "Maps"}},
                                                {{"T1", "Tab 1"}},
                                                adb::DeviceRecord{"MASTER", "Master"},
                                                cache(),
                                                1},
                                               reporter);
  EXPECT_LT(clock.elapsed(), 12000);
  EXPECT_EQ(r.installed, 1);
  QStringList labels;
  for (const auto& [fraction, label] : reporter.progress_reports()) labels << label;
  EXPECT_EQ(labels.value(0), "Pulling Maps...");
  for (const QString& l : labels) EXPECT_FALSE(l.endsWith("100%")) << l.toStdString();
}

}  // namespace

namespace {

// Two cheap tablets report one serial: each is reached by its transport id and gets the app
// once, its section and record naming it apart from the other.
TEST_F(TabletJobs, TabletsThatShareASerialEachGetTheAppOnce) {
  const QString shared = QStringLiteral("0123456789ABCDEF");
  fake.add_device(shared, QStringLiteral("Tab_A"));
  fake.add_device(shared, QStringLiteral("Tab_B"));
  const QList<adb::DeviceRecord> ready = adb::get_connected_devices();
  ASSERT_EQ(ready.size(), 2);
  RecordingReporter reporter;
  const jobs::InstallResult r = jobs::install_app(install_input(ready, 2), reporter);
  EXPECT_EQ(r.installed, 2);
  QList<QStringList> addressed;
  for (const QStringList& c : fake.calls())
    if (c.contains("install")) addressed << c.mid(0, 2);
  std::sort(addressed.begin(), addressed.end());
  EXPECT_EQ(addressed, (QList<QStringList>{{"-t", "1"}, {"-t", "2"}}));
  EXPECT_EQ(fake.effects().size(), 2);
  QStringList recorded;
  for (const jobs::Outcome& o : reporter.results()) recorded << o.device;
  recorded.sort();
  EXPECT_EQ(recorded, QStringList({shared + "#1", shared + "#2"}));
  EXPECT_TRUE(reporter.lines().contains(
      RecordingReporter::Line("\n-- Tab A [" + shared + " #1] --", "info")));
}

// A job keeps its turn on a tablet that shares its serial when the other tablet leaves: the
// Device Owner job started later on the same tablet waits for the install under way.
TEST_F(TabletJobs, AJobQueuedOnATwinWaitsWhenTheOtherTwinLeaves) {
  const QString shared = QStringLiteral("0123456789ABCDEF");
  const QString hold = test::data_home() + "/twin-install-hold";
  save_file(hold, "");
  fake.add_device(shared, QStringLiteral("Tab_A")).install_hold = hold;
  fake.add_device(shared, QStringLiteral("Tab_B"));
  fake.save();
  const QList<adb::DeviceRecord> twins = adb::get_connected_devices();
  ASSERT_EQ(twins.size(), 2);

  QObject installer, owner;
  int ended = 0;
  const auto sinks = [](const adb::DeviceRecord& d) {
    jobs::Sinks s;
    s.claim = {adb::device_id(d)};  // as the pages claim their tablets
    return s;
  };
  jobs::start(
      &installer, sinks(twins[0]),
      [input = install_input({twins[0]}, 1)](jobs::Reporter& r) {
        return jobs::install_app(input, r);
      },
      [&](const jobs::InstallResult&) { ++ended; });
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const QStringList& c : fake.calls())
          if (c.contains("install")) return true;
        return false;
      },
      10000));

  fake.devices[1].fault = "unplugged";
  fake.save();
  const QList<adb::DeviceRecord> now = adb::get_connected_devices();  // what the page lists now
  ASSERT_EQ(now.size(), 1);
  jobs::start(
      &owner, sinks(now[0]),
      [devices = now](jobs::Reporter& r) {
        return jobs::make_device_owners({devices, config::PRODUCT, 1}, r);
      },
      [&](const jobs::DeviceOwnerResult&) { ++ended; });
  QThread::msleep(500);
  for (const QStringList& c : fake.calls())
    EXPECT_FALSE(c.contains("dpm")) << c.join(' ').toStdString();
  QFile::remove(hold);
  ASSERT_TRUE(test::wait_until([&] { return ended == 2; }, 20000));
  QStringList order;
  for (const QStringList& e : fake.effects()) order << e[1];
  EXPECT_EQ(order, QStringList({"install", "device-owner"}));
}

// An app that cannot be read is recorded on each target by the tablet's id, so two tablets that
// share a serial get a row each.
TEST_F(TabletJobs, AnUnreadableAppIsRecordedOnEachTwinByItsId) {
  const QString shared = QStringLiteral("0123456789ABCDEF");
  fake.add_device("MASTER", QStringLiteral("Master"));
  fake.add_device(shared, QStringLiteral("Tab_A"));
  fake.add_device(shared, QStringLiteral("Tab_B"));
  fake.add_package("MASTER", "com.example.mail", {{"/data/app/mail/base.apk", "mail body"}});
  fake.device("MASTER").fail_pull_files = {"/data/app/mail/base.apk"};
  fake.save();
  QList<adb::DeviceRecord> twins;
  std::optional<adb::DeviceRecord> master;
  for (const adb::DeviceRecord& d : adb::get_connected_devices()) {
    if (d.serial == shared)
      twins.append(d);
    else
      master = d;
  }
  ASSERT_EQ(twins.size(), 2);
  RecordingReporter reporter;
  jobs::clone_apps({{{"com.example.mail", "Mail"}}, twins, master, cache(), 1}, reporter);
  QStringList recorded;
  for (const jobs::Outcome& o : reporter.results()) recorded << o.device;
  recorded.sort();
  QStringList ids{adb::device_id(twins[0]), adb::device_id(twins[1])};
  ids.sort();
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(recorded, ids);
}

// A job started while adb is not running fails every tablet with that reason, touching none.
TEST_F(TabletJobs, WhileAdbIsDownEveryTabletFailsWithItsReason) {
  const QList<adb::DeviceRecord> devices = bench(0).mid(0, 2);
  const QString down = QStringLiteral("adb is not running: adb not found at /nowhere/adb");
  RecordingReporter owners;
  jobs::make_device_owners({devices, config::PRODUCT, 1, down}, owners);
  RecordingReporter installs;
  jobs::InstallInput input = install_input(devices, 1);
  input.adb_down = down;
  const jobs::InstallResult r = jobs::install_app(input, installs);
  EXPECT_EQ(r.installed, 0);
  EXPECT_TRUE(fake.calls().isEmpty());
  EXPECT_EQ(store.gets("/apk/release.json"), 0);  // nothing is fetched for them
  for (const RecordingReporter* rep : {&owners, &installs}) {
    const Lines log = rep->lines();
    ASSERT_GE(log.size(), 4);
    EXPECT_EQ(log[1], RecordingReporter::Line("  Failed: " + down, "error"));
    ASSERT_EQ(rep->results().size(), 2);
    for (const jobs::Outcome& o : rep->results()) {
      EXPECT_EQ(o.status, jobs::Outcome::Status::Failed);
      EXPECT_EQ(o.reason, down);
    }
  }
}

}  // namespace

namespace {

// A tablet that answers with a quarter of a million lines: the log and the record keep the
// first twenty and say how many were left out.
TEST_F(TabletJobs, AHugeAnswerIsCutForTheLogAndTheRecord) {
  fake.add_device("LOUD", QStringLiteral("Tab_L"));
  QString trace;
  for (int i = 0; i < 250000; ++i) trace += QStringLiteral("\tat frame %1\n").arg(i);
  const QString component = config::PRODUCT.dpc_command.split(' ').last();
  fake.device("LOUD").responses.insert("shell dpm set-device-owner " + component,
                                       {trace, {}, 255, false});
  fake.save();
  RecordingReporter reporter;
  jobs::make_device_owners({{{"LOUD", "Tab L"}}, config::PRODUCT, 1}, reporter);
  const Lines log = reporter.lines();
  ASSERT_GE(log.size(), 3);
  EXPECT_EQ(log[1].second, "error");
  EXPECT_EQ(log[1].first.count('\n'), 19);  // twenty lines
  EXPECT_TRUE(log[1].first.startsWith("  Failed: at frame 0\n\tat frame 1\n"));
  EXPECT_EQ(log[2], RecordingReporter::Line("  ... 249980 more line(s) not shown", "dim"));
  ASSERT_EQ(reporter.results().size(), 1);
  EXPECT_EQ("  Failed: " + reporter.results()[0].reason, log[1].first);
}

}  // namespace
