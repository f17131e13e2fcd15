// The tool's jobs and device watcher end to end through Debian's real adb, against fake tablets
// that speak adb's own protocol: what adb really answers for installs on Android 12, 9 and 6,
// device-owner refusals, split-app pulls and installs, and tablets joining and leaving.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "adb.h"
#include "bytes.h"
#include "config.h"
#include "core_helpers.h"
#include "core_probe.h"
#include "device_service.h"
#include "fakes/blob_store.h"
#include "fakes/fake_tablet.h"
#include "jobs/clone.h"
#include "jobs/device_owner.h"
#include "jobs/install.h"
#include "recording_reporter.h"

using namespace vek;
using test::Android;
using test::FakeTablet;
using test::RealAdb;
using test::RecordingReporter;
using Verdict = jobs::Outcome::Status;

namespace {

using test::random_bytes;
using test::read_file;
using test::sha256;

const QString COMPONENT = config::OMBREL_PACKAGE + "/" + config::OMBREL_RECEIVER;
const QString DOWNGRADE = QStringLiteral("INSTALL_FAILED_VERSION_DOWNGRADE");

// The one place these tests call the jobs, so that a change of their parameters is made here.
struct Jobs {
  static jobs::InstallResult install(const QList<adb::DeviceRecord>& devices,
                                     const QString& manifest_url, const QString& cache,
                                     jobs::Reporter& reporter) {
    return jobs::install_app({devices, config::PRODUCT, manifest_url, cache, 1}, reporter);
  }
  static jobs::DeviceOwnerResult make_owners(const QList<adb::DeviceRecord>& devices,
                                             jobs::Reporter& reporter) {
    return jobs::make_device_owners({devices, config::PRODUCT, 1}, reporter);
  }
  static jobs::FetchResult fetch(const adb::DeviceRecord& master, const QString& cache,
                                 jobs::Reporter& reporter) {
    return jobs::fetch_apps(master, cache, reporter);
  }
  static jobs::CloneResult clone(const QList<cloner::CloneApp>& apps,
                                 const adb::DeviceRecord& master,
                                 const QList<adb::DeviceRecord>& targets, const QString& cache,
                                 jobs::Reporter& reporter) {
    return jobs::clone_apps({apps, targets, master, cache, 1}, reporter);
  }
};

// A private adb server and the fake tablets joined to it.
class RealBench : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RealAdb::available()) GTEST_SKIP() << "no adb at " << RealAdb::program().toStdString();
    adb = std::make_unique<RealAdb>();
    QDir(cache()).removeRecursively();
  }

  // A tablet on the bench, joined to the server as `adb connect` does.
  FakeTablet& plug(Android android, const QString& model, bool authorized = true) {
    tablets.push_back(std::make_unique<FakeTablet>(android, model));
    tablets.back()->set_authorized(authorized);
    // A tablet the server does not have would leave the rest of the test waiting on it.
    if (!adb->connect(*tablets.back())) throw std::runtime_error("adb connect failed");
    return *tablets.back();
  }

  // The tablet as the tool's own device reading gives it.
  static adb::DeviceRecord record(const FakeTablet& tablet) {
    for (const adb::DeviceRecord& d : adb::get_connected_devices())
      if (d.serial == tablet.serial()) return d;
    return {};
  }

  static QString cache() { return test::data_home() + "/real-adb-cache"; }

  std::unique_ptr<RealAdb> adb;
  std::vector<std::unique_ptr<FakeTablet>> tablets;  // gone before the server is killed
};

// ---- install ----

class InstallOnThree : public RealBench, public ::testing::WithParamInterface<Android> {};

// Android 12 takes the APK through abb_exec, 9 through `cmd package`, 6 by push and `pm
// install`; whichever refuses it fails with the tablet's reason, even the one whose adb exits
// with 0 on a refusal.
TEST_P(InstallOnThree, EveryTabletGetsTheApkOrSaysWhyNot) {
  test::BlobStore store;
  const QByteArray apk = random_bytes(200000);
  store.set(
      "/apk/release.json",
      test::BlobAnswer::json(QStringLiteral(R"({"ombrel": {"url": "%1", "version": "2.0.1"}})")
                                 .arg(store.url("/apk/vek-ombrel.apk"))
                                 .toUtf8()));
  store.set("/apk/vek-ombrel.apk", test::BlobAnswer::file(apk, "\"apk-1\""));
  FakeTablet& s8 = plug(Android::V12, "Tab_S8");
  FakeTablet& a9 = plug(Android::V9, "Tab_A");
  FakeTablet& old = plug(Android::V6, "Tab_3");
  const QList<FakeTablet*> bench{&s8, &a9, &old};
  FakeTablet& refusing = *bench[GetParam() == Android::V12 ? 0 : GetParam() == Android::V9 ? 1 : 2];
  refusing.refuse_installs(DOWNGRADE);
  const QList<adb::DeviceRecord> devices{record(s8), record(a9), record(old)};
  ASSERT_EQ(devices,
            (QList<adb::DeviceRecord>{
                {s8.serial(), "Tab S8"}, {a9.serial(), "Tab A"}, {old.serial(), "Tab 3"}}));

  RecordingReporter reporter;
  const jobs::InstallResult result =
      Jobs::install(devices, store.url("/apk/release.json"), cache(), reporter);

  EXPECT_EQ(result.installed, 2);
  EXPECT_EQ(result.label, "Done. 2 of 3 installed.");
  const QList<jobs::Outcome> outcomes = reporter.results();
  ASSERT_EQ(outcomes.size(), 3);
  const QStringList routes{"abb_exec:package install", "exec:cmd package install",
                           "shell:pm install"};
  for (int i = 0; i < 3; ++i) {
    const bool refused = bench[i] == &refusing;
    EXPECT_EQ(outcomes[i].device, bench[i]->serial());
    EXPECT_EQ(outcomes[i].status, refused ? Verdict::Failed : Verdict::Ok) << i;
    EXPECT_EQ(outcomes[i].reason.contains("Failure [" + DOWNGRADE + "]"), refused)
        << outcomes[i].reason.toStdString();
    const QList<FakeTablet::Install> got = bench[i]->installs();
    if (refused) {
      EXPECT_TRUE(got.isEmpty());
      continue;
    }
    ASSERT_EQ(got.size(), 1) << i;
    EXPECT_EQ(got[0].command, routes[i]);
    ASSERT_EQ(got[0].files.size(), 1);
    EXPECT_EQ(got[0].files[0].sha256, sha256(apk));
  }
  EXPECT_EQ(reporter.lines().last(),
            RecordingReporter::Line(
                QStringLiteral("Failed on: %1 [%2]").arg(record(refusing).model, refusing.serial()),
                "warn"));
}

INSTANTIATE_TEST_SUITE_P(Refusing, InstallOnThree,
                         ::testing::Values(Android::V12, Android::V9, Android::V6),
                         [](const auto& info) { return std::string(android_name(info.param)); });

// ---- device owner ----

class OwnerOnThree : public RealBench, public ::testing::WithParamInterface<Android> {};

// A tablet with accounts refuses, on Android 6 with exit code 0 and the exception on the one
// channel; the others get the app as their owner.
TEST_P(OwnerOnThree, TheTabletWithAccountsRefusesAndTheOthersTakeTheApp) {
  FakeTablet& s8 = plug(Android::V12, "Tab_S8");
  FakeTablet& a9 = plug(Android::V9, "Tab_A");
  FakeTablet& old = plug(Android::V6, "Tab_3");
  const QList<FakeTablet*> bench{&s8, &a9, &old};
  for (FakeTablet* t : bench)
    t->add_package(config::OMBREL_PACKAGE, {{"/data/app/ombrel-1/base.apk", "ombrel"}});
  FakeTablet& with_accounts = GetParam() == Android::V12 ? s8 : old;
  with_accounts.set_accounts(true);

  RecordingReporter reporter;
  const jobs::DeviceOwnerResult result =
      Jobs::make_owners({record(s8), record(a9), record(old)}, reporter);

  EXPECT_EQ(result.activated, 2);
  EXPECT_EQ(result.total, 3);
  const QList<jobs::Outcome> outcomes = reporter.results();
  ASSERT_EQ(outcomes.size(), 3);
  for (int i = 0; i < 3; ++i) {
    const bool refused = bench[i] == &with_accounts;
    EXPECT_EQ(outcomes[i].status, refused ? Verdict::Failed : Verdict::Ok) << i;
    EXPECT_EQ(bench[i]->device_owner(), refused ? std::nullopt : std::optional(COMPONENT)) << i;
    if (refused) {
      // The refusal's sentence first, then the answer as logged.
      EXPECT_TRUE(outcomes[i].reason.startsWith(
          "Not allowed to set the device owner because there are already some accounts on the "
          "device\njava.lang.IllegalStateException: Not allowed"))
          << outcomes[i].reason.toStdString();
    }
  }

  // Activated again (the button after the hands-free line): each owner is asked who it is and
  // is as wanted; the refusal stands.
  RecordingReporter again;
  EXPECT_EQ(Jobs::make_owners({record(s8), record(a9), record(old)}, again).activated, 2);
  for (int i = 0; i < again.results().size(); ++i) {
    const bool refused = bench[i] == &with_accounts;
    EXPECT_EQ(again.results()[i].reason.startsWith("Device Owner already set"), !refused) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Accounts, OwnerOnThree, ::testing::Values(Android::V12, Android::V6),
                         [](const auto& info) { return std::string(android_name(info.param)); });

// ---- clone ----

class CloneFrom : public RealBench, public ::testing::WithParamInterface<Android> {};

// The master's split app comes to the library byte for byte and goes to the two other releases
// as one install-multiple session each. An Android 6 master lists its apps with CR LF and
// answers the older file stat.
TEST_P(CloneFrom, ASplitAppGoesByteForByteToTheOtherReleases) {
  const QByteArray base = random_bytes(300000);
  const QByteArray split = random_bytes(70000);
  FakeTablet& master = plug(GetParam(), "Master_Tab");
  master.add_package("com.example.maps",
                     {{"/data/app/~~k1==/com.example.maps-9/base.apk", base},
                      {"/data/app/~~k1==/com.example.maps-9/split_config.xxhdpi.apk", split}});
  master.add_package("org.example.notes", {{"/data/app/org.example.notes-1/base.apk", "notes"}});
  QList<FakeTablet*> targets;
  for (Android release : {Android::V12, Android::V9, Android::V6})
    if (release != GetParam()) targets << &plug(release, "Tab");

  RecordingReporter reading;
  const jobs::FetchResult fetched = Jobs::fetch(record(master), cache(), reading);
  ASSERT_FALSE(fetched.failed);
  EXPECT_EQ(fetched.apps, (QList<cloner::CloneApp>{{"com.example.maps", "Maps"},
                                                   {"org.example.notes", "Notes"}}));

  RecordingReporter cloning;
  const jobs::CloneResult result =
      Jobs::clone({fetched.apps[0]}, record(master), {record(*targets[0]), record(*targets[1])},
                  cache(), cloning);

  EXPECT_EQ(result.installed, 2);
  EXPECT_EQ(result.label, "Done. 2 of 2 installed.");
  const QString saved = cache() + "/com.example.maps";
  EXPECT_EQ(read_file(saved + "/base.apk"), base);
  EXPECT_EQ(read_file(saved + "/split_config.xxhdpi.apk"), split);
  for (const FakeTablet* t : targets) {
    const QList<FakeTablet::Install> got = t->installs();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].command, t->android() == Android::V6 ? "exec:pm install-commit"
                                                          : "exec:cmd package install-commit");
    ASSERT_EQ(got[0].files.size(), 2);
    EXPECT_EQ(got[0].files[0].name, "base.apk");
    EXPECT_EQ(got[0].files[0].sha256, sha256(base));
    EXPECT_EQ(got[0].files[1].name, "split_config.xxhdpi.apk");
    EXPECT_EQ(got[0].files[1].sha256, sha256(split));
  }
}

INSTANTIATE_TEST_SUITE_P(Masters, CloneFrom, ::testing::Values(Android::V12, Android::V6),
                         [](const auto& info) { return std::string(android_name(info.param)); });

// ---- the device list ----

// A started watcher with every list it published.
struct Watch {
  Watch() : service(std::make_unique<device_service::DeviceService>(nullptr, 300)) {
    QObject::connect(service.get(), &device_service::DeviceService::devices_changed,
                     [this](const QList<adb::DeviceRecord>& d) { lists.append(d); });
    service->start();
  }
  bool shows(const QList<adb::DeviceRecord>& want, int timeout_ms = 5000) {
    return test::wait_until([&] { return !lists.isEmpty() && lists.last() == want; }, timeout_ms);
  }
  std::unique_ptr<device_service::DeviceService> service;
  QList<QList<adb::DeviceRecord>> lists;
};

// The watcher follows a tablet that joins, leaves (`adb disconnect`) and joins again, and
// keeps following after the adb server was killed and its stream ended.
TEST_F(RealBench, WatcherSeesTabletsJoinAndLeaveAcrossAServerRestart) {
  Watch watch;
  ASSERT_TRUE(watch.shows({}, 20000));  // the first start launches the server
  FakeTablet& tablet = plug(Android::V12, "Tab_S8");
  plug(Android::V9, "Tab_A", false);  // waiting for "Allow USB debugging": not ready
  const QList<adb::DeviceRecord> joined{{tablet.serial(), "Tab S8"}};
  EXPECT_TRUE(watch.shows(joined));

  EXPECT_EQ(adb::run_adb({"disconnect", tablet.serial()}).value_or({}).out,
            "disconnected " + tablet.serial());
  EXPECT_TRUE(watch.shows({}));
  EXPECT_TRUE(adb->connect(tablet));
  EXPECT_TRUE(watch.shows(joined));

  // A new server knows no tablet joined over the network until it is joined again.
  const int streams = vek::test::CoreProbe::streams(*watch.service);
  EXPECT_EQ(adb::run_adb({"kill-server"}).value_or({-1, {}, {}}).code, 0);
  EXPECT_TRUE(test::wait_until(
      [&] { return vek::test::CoreProbe::streams(*watch.service) > streams; }, 10000));
  EXPECT_TRUE(watch.shows({}));
  EXPECT_TRUE(adb->connect(tablet));
  EXPECT_TRUE(watch.shows(joined));
  watch.service.reset();  // the stream ends before the server is killed for good
}

// The states adb lists serials in, from `adb devices -l` as the tool runs it.
QMap<QString, QString> states(const QString& devices_output) {
  QMap<QString, QString> out;
  const QStringList lines = devices_output.split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QStringList fields = lines[i].split(' ', Qt::SkipEmptyParts);
    if (fields.size() >= 2) out.insert(fields[0], fields[1]);
  }
  return out;
}

TEST_F(RealBench, AnUnauthorizedTabletIsListedButNotReady) {
  FakeTablet& ready = plug(Android::V12, "Tab_S8");
  FakeTablet& waiting = plug(Android::V9, "Tab_A", false);

  const vek::Result<adb::Output> listed = adb::run_adb({"devices", "-l"});
  ASSERT_TRUE(listed) << listed.error().toStdString();
  ASSERT_EQ(listed->code, 0) << listed->err.toStdString();
  EXPECT_EQ(states(listed->out), (QMap<QString, QString>{{ready.serial(), "device"},
                                                         {waiting.serial(), "unauthorized"}}));
  EXPECT_EQ(adb::parse_devices(listed->out),
            (QList<adb::DeviceRecord>{{ready.serial(), "Tab S8"}}));
  // The panels read the bench this way: the waiting tablet is a row of its own, never a target.
  const adb::Bench bench = adb::read_bench();
  EXPECT_EQ(bench.adb, adb::AdbState::Running);
  EXPECT_EQ(bench.ready.size(), 1);
  ASSERT_EQ(bench.not_ready.size(), 1);
  EXPECT_EQ(bench.not_ready[0].serial, waiting.serial());
  EXPECT_EQ(bench.not_ready[0].state, "unauthorized");
  EXPECT_EQ(bench.not_ready[0].row_text,
            "[" + waiting.serial() + "]  Unlock the tablet and allow USB debugging");

  waiting.set_authorized(true);  // "Allow USB debugging" tapped
  EXPECT_TRUE(test::wait_until([&] { return record(waiting).model == "Tab A"; }, 5000));
}

}  // namespace
