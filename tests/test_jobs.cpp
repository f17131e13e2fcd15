#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QObject>
#include <QThread>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "config.h"
#include "core_helpers.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "jobs/clone.h"
#include "jobs/device_owner.h"
#include "jobs/flash.h"
#include "jobs/install.h"
#include "jobs/runner.h"
#include "paths.h"
#include "recording_reporter.h"

using namespace vek;
using test::BlobAnswer;
using test::BlobStore;
using test::FakeAdb;
using test::RecordingReporter;
using Lines = QList<RecordingReporter::Line>;

namespace {

// ---- The runner ----------------------------------------------------------------------------

TEST(JobRunner, ReportsArriveInOrderAndTheEndComesLast) {
  QObject page;
  QStringList seen;
  jobs::Sinks sinks;
  sinks.log = [&](const QString& m, const QString& k) { seen << k + ":" + m; };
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
    sinks.log = [page](const QString& m, const QString&) { page->setObjectName(m); };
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
  ASSERT_TRUE(jobs::wait_idle(30000));
  EXPECT_EQ(jobs::running_jobs(), 0);
  EXPECT_EQ(jobs::running(), 0);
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
    const auto p = jobs::pull_progress(c.line, "Maps");
    ASSERT_EQ(p.has_value(), c.fraction.has_value()) << c.line;
    if (!p) continue;
    EXPECT_DOUBLE_EQ(p->first, *c.fraction) << c.line;
    EXPECT_EQ(p->second, c.label) << c.line;
  }
}

// ---- Several items at once ----------------------------------------------------------------

// Items finish in any order, yet the log holds each item's lines together, in list order.
TEST(ForEachItem, SectionsAreWholeAndInListOrder) {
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
    Lines expected;
    for (int i = 0; i < 12; ++i)
      expected << RecordingReporter::Line{QStringLiteral("head %1").arg(i), "info"}
               << RecordingReporter::Line{QStringLiteral("body %1").arg(i), ""};
    EXPECT_EQ(reporter.lines(), expected) << at_once;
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

TEST_F(TabletJobs, InstallLogIsTheSameAtAnyNumberAtOnce) {
  const QList<adb::DeviceRecord> devices = bench(150);
  QList<Lines> logs;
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
    logs << reporter.lines();
    QStringList labels;
    for (const auto& [fraction, label] : reporter.progress_reports()) labels << label;
    EXPECT_EQ(labels.contains("Installing on 4 device(s)..."), at_once == 4);
    EXPECT_TRUE(labels.contains("Installing on Tab 1...")) << at_once;

    const QList<jobs::Outcome> results = reporter.results();
    ASSERT_EQ(results.size(), 10);
    for (const jobs::Outcome& o : results) {
      const bool bad = o.device == "TAB03" || o.device == "TAB08";
      EXPECT_EQ(o.status, bad ? jobs::Outcome::Status::Failed : jobs::Outcome::Status::Ok);
      EXPECT_EQ(o.subject, config::PRODUCT.package + " 2.0.1");
      EXPECT_EQ(o.reason.isEmpty(), !bad);
    }
  }
  EXPECT_EQ(logs[0], logs[1]);
  const Lines& log = logs[0];
  ASSERT_EQ(log.size(), 1 + 2 * 10 + 2);
  EXPECT_EQ(log[0],
            RecordingReporter::Line("Vek Ombrel Protection is ready to install.", "success"));
  EXPECT_EQ(log[1], RecordingReporter::Line("\n-- Tab 1 [TAB01] --", "info"));
  EXPECT_EQ(log[16].second, "error");
  EXPECT_EQ(log[16].first, "  Failed: error: device 'TAB08' not found");
  EXPECT_EQ(log[21], RecordingReporter::Line("\nInstalled on 8 of 10 device(s).", "warn"));
  EXPECT_EQ(log[22], RecordingReporter::Line("Failed on: Tab 3 [TAB03], Tab 8 [TAB08]", "warn"));
}

TEST_F(TabletJobs, StopFinishesTheTabletsUnderWayAndStartsNoOther) {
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
    std::thread press([&] {
      // Stop while TAB02 is being installed, then let it finish.
      test::wait_until([&] { return fake.calls().size() >= started; }, 10000);
      QThread::msleep(50);
      reporter.stop = true;
      QFile::remove(hold);
    });
    const jobs::InstallResult result = jobs::install_app(install_input(devices, at_once), reporter);
    press.join();

    // Whatever was under way at the press finished and was judged; nothing started after it.
    QStringList installed_on;
    for (const QStringList& c : fake.effects()) installed_on << c[0];
    EXPECT_EQ(installed_on.size(), started) << at_once;
    EXPECT_EQ(result.installed, started);
    EXPECT_EQ(result.label, "Stopped.");
    const Lines log = reporter.lines();
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log[log.size() - 2],
              RecordingReporter::Line(
                  QStringLiteral("Stopped: %1 device(s) not started.").arg(10 - started), "warn"));
    EXPECT_EQ(log.last(),
              RecordingReporter::Line(
                  QStringLiteral("\nInstalled on %1 of 10 device(s).").arg(started), "warn"));
    int not_started = 0;
    for (const jobs::Outcome& o : reporter.results())
      not_started += o.status == jobs::Outcome::Status::NotStarted;
    EXPECT_EQ(not_started, 10 - started);
    fake.clear_calls();
    QFile::remove(fake.dir() + "/effects.log");
  }
}

TEST_F(TabletJobs, StopDuringTheDownloadInstallsNothingAndKeepsTheCache) {
  QDir().mkpath(cache());
  QFile old(cache() + "/vek-ombrel.apk");
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("old copy");
  old.close();
  BlobAnswer slow = BlobAnswer::file(QByteArray(200000, 'B'), "\"apk-2\"");
  slow.stall_ms = 8000;
  slow.stall_after = 70000;
  slow.stall_head = false;
  store.set(APK_BLOB, slow);
  const QList<adb::DeviceRecord> devices = bench(0);

  RecordingReporter reporter;
  QElapsedTimer clock;
  clock.start();
  std::thread press([&] {
    // Stop once part of the body has arrived and the server has gone quiet.
    test::wait_until(
        [&] {
          const auto seen = reporter.progress_reports();
          return !seen.isEmpty() && seen.last().second.startsWith("Downloading");
        },
        10000);
    QThread::msleep(100);
    reporter.stop = true;
  });
  const jobs::InstallResult result = jobs::install_app(install_input(devices, 1), reporter);
  press.join();
  EXPECT_LT(clock.elapsed(), 5000);  // the stall was not waited out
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

TEST_F(TabletJobs, DeviceOwnerAndCloneNameTheirFailures) {
  const QList<adb::DeviceRecord> devices = bench(0);
  fake.set_dpm("TAB05", "accounts");

  RecordingReporter owners;
  const jobs::DeviceOwnerResult made =
      jobs::make_device_owners({devices, config::PRODUCT, 4}, owners);
  EXPECT_EQ(made.activated, 9);
  EXPECT_EQ(owners.lines().size(), 20);  // a head and a verdict per tablet, no summary

  // A clone from the library onto the ten tablets, four at a time: TAB03 refuses every install.
  const QString app_dir = cache() + "/com.example.maps";
  QDir().mkpath(app_dir);
  QFile apk(app_dir + "/base.apk");
  ASSERT_TRUE(apk.open(QIODevice::WriteOnly));
  apk.write("maps");
  apk.close();
  RecordingReporter cloning;
  const jobs::CloneResult cloned = jobs::clone_apps(
      {{{"com.example.maps", "Maps"}}, devices, std::nullopt, cache(), 4}, cloning);
  EXPECT_EQ(cloned.installed, 9);
  EXPECT_EQ(cloned.attempted, 10);
  EXPECT_EQ(cloning.lines().last(), RecordingReporter::Line("Failed on: Tab 3 [TAB03]", "warn"));
  EXPECT_EQ(cloned.label, "Done. 9 of 10 installed.");
}

}  // namespace
