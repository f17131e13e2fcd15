// The fake tablet against Debian's real adb client, and the fake adb held against what that
// client really prints.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>

#include "adb.h"
#include "bytes.h"
#include "core_helpers.h"
#include "fakes/fake_adb_state.h"
#include "fakes/fake_tablet.h"

using vek::test::Android;
using vek::test::FakeTablet;
using vek::test::RealAdb;
namespace adb = vek::adb;

namespace {

const QString BASE = QStringLiteral("/data/app/com.example.maps-1/base.apk");
const QString SPLIT = QStringLiteral("/data/app/com.example.maps-1/split_config.xxhdpi.apk");

using vek::test::random_bytes;
using vek::test::read_file;
using vek::test::sha256;

QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(bytes);
  return path;
}

// A private adb server with one tablet joined to it.
class OneTablet {
 public:
  // The packages are added in the body, after the member initialisers below have filled base and
  // split; adding them while tablet is built would read byte arrays that do not exist yet. The
  // constructor does not connect, so a test can change the tablet first, as the unauthorized one
  // does.
  explicit OneTablet(Android android) : tablet(android) {
    tablet.add_package("com.example.maps", {{BASE, base}, {SPLIT, split}});
  }
  // A run of the real client that is expected to end on its own: its exit code and channels.
  adb::Output run(const QStringList& args, int timeout = 20) {
    // A run that does not end by itself, for example one cut off at the time limit, has no Output.
    // It is recorded as a failure and turned into code -1 with the reason in err, so the caller's
    // checks can still run. A test that expects such an end calls run_adb itself.
    const vek::Result<adb::Output> r = adb::run_adb(args, tablet.serial(), timeout);
    EXPECT_TRUE(r) << r.error().toStdString();
    return r.value_or({-1, {}, r.error()});
  }

  // Declared ahead of tablet, so it is built first and destroyed last: members go in reverse
  // order, and the adb server outlives the tablet joined to it.
  RealAdb adb;
  FakeTablet tablet;
  const QByteArray base = random_bytes(300000);
  const QByteArray split = random_bytes(70000);
  QTemporaryDir dir;
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test would go on. It stands first in a test, before the bench and its
// RealAdb are built.
#define SKIP_WITHOUT_ADB() \
  if (!RealAdb::available()) GTEST_SKIP() << "no adb at " << RealAdb::program().toStdString()

class EachRelease : public ::testing::TestWithParam<Android> {};

}  // namespace

// ---- the real client against the fake tablet ----

TEST_P(EachRelease, ShellEchoAndExitCodesAsTheReleaseGivesThem) {
  SKIP_WITHOUT_ADB();
  OneTablet bench(GetParam());
  const vek::Result<adb::Output> joined = bench.adb.connect(bench.tablet);
  ASSERT_TRUE(joined) << joined.error().toStdString();
  // A Result with a value says no more than that adb ran to its end. An unauthorized tablet gives
  // one too, with "failed to authenticate" in it, so the sentence is compared as well as the
  // Result.
  ASSERT_EQ(joined->out, "connected to " + bench.tablet.serial()) << joined->err.toStdString();
  const adb::Output echo = bench.run({"shell", "echo", "hi", "there"});
  EXPECT_EQ(echo.code, 0);
  EXPECT_EQ(echo.out, "hi there");
  const QString sdk = GetParam() == Android::V12 ? "31" : GetParam() == Android::V9 ? "28" : "23";
  EXPECT_EQ(bench.run({"shell", "getprop", "ro.build.version.sdk"}).out, sdk);

  const adb::Output stat = bench.run({"shell", "stat", "-c", "%s", BASE, "/data/none"});
  const QString missing = "stat: '/data/none': No such file or directory";
  if (GetParam() == Android::V6) {
    // One channel on a terminal: CR LF line ends, and the exit code is lost.
    EXPECT_EQ(stat.code, 0);
    EXPECT_EQ(stat.out, "300000\r\n" + missing);
    EXPECT_EQ(stat.err, "");
    // The request tells why the answers differ: plain shell: has one stream and no place for an
    // exit code, while the shell,v2 request further down gets both channels and the code
    // separately.
    EXPECT_EQ(bench.tablet.services().last(), "shell:stat -c %s " + BASE + " /data/none");
  } else {
    EXPECT_EQ(stat.code, 1);
    EXPECT_EQ(stat.out, "300000");
    EXPECT_EQ(stat.err, missing);
    EXPECT_EQ(bench.tablet.services().last(),
              "shell,v2,TERM=xterm,raw:stat -c %s " + BASE + " /data/none");
  }
}

TEST_P(EachRelease, PullIsByteForByteAndABrokenPullLeavesNoFile) {
  SKIP_WITHOUT_ADB();
  OneTablet bench(GetParam());
  ASSERT_TRUE(bench.adb.connect(bench.tablet));
  const QString local = bench.dir.filePath("base.apk");
  const adb::Output pulled = bench.run({"pull", BASE, local});
  EXPECT_EQ(pulled.code, 0) << pulled.out.toStdString();
  // The whole output must match, not a part of it. BASE is escaped because its dots would
  // otherwise stand for any character. Speed and duration stay patterns since they change between
  // runs, while the count of 300000 bytes is fixed.
  EXPECT_TRUE(QRegularExpression(
                  QRegularExpression::anchoredPattern(
                      QRegularExpression::escape(BASE) +
                      R"(: 1 file pulled, 0 skipped\. [\d.]+ MB/s \(300000 bytes in [\d.]+s\))"))
                  .match(pulled.out)
                  .hasMatch())
      << pulled.out.toStdString();
  EXPECT_EQ(read_file(local), bench.base);

  // The first pull left this file; without removing it the last check would see the old copy and
  // could not tell whether adb deleted its own.
  QFile::remove(local);
  bench.tablet.break_pulls(FakeTablet::PullBreak::Fail);
  const adb::Output failed = bench.run({"pull", BASE, local});
  EXPECT_EQ(failed.code, 1);
  // The one arg() call fills both %1 marks and %2 in a single pass. The percent sign in "[ 50%]"
  // has no digit after it, so it is left as text.
  EXPECT_EQ(failed.out, QStringLiteral("adb: error: failed to copy '%1' to '%2': remote read "
                                       "failed: I/O error\n[ 50%] %1")
                            .arg(BASE, local));
  EXPECT_FALSE(QFileInfo::exists(local));
}

TEST_P(EachRelease, InstallsArriveWholeByTheReleasesOwnRoute) {
  SKIP_WITHOUT_ADB();
  OneTablet bench(GetParam());
  ASSERT_TRUE(bench.adb.connect(bench.tablet));
  const QString apk = write_file(bench.dir, "vek.apk", bench.base);
  const QString split = write_file(bench.dir, "split.apk", bench.split);

  const adb::Output single = bench.run({"install", "-r", apk});
  EXPECT_EQ(single.code, 0) << single.err.toStdString();
  EXPECT_TRUE(single.out.contains("Success")) << single.out.toStdString();
  const adb::Output multiple = bench.run({"install-multiple", "-r", "-t", apk, split});
  EXPECT_EQ(multiple.code, 0) << multiple.err.toStdString();
  EXPECT_EQ(multiple.out, "Success");

  const QList<FakeTablet::Install> got = bench.tablet.installs();
  ASSERT_EQ(got.size(), 2);
  // The real client picks its route by what the tablet offers: a streamed install through abb_exec
  // on Android 12 and through cmd package on 9, and on 6 a pushed file followed by pm install.
  const QString single_route = GetParam() == Android::V12  ? "abb_exec:package install"
                               : GetParam() == Android::V9 ? "exec:cmd package install"
                                                           : "shell:pm install";
  EXPECT_EQ(got[0].command, single_route);
  ASSERT_EQ(got[0].files.size(), 1);
  EXPECT_EQ(got[0].files[0].sha256, sha256(bench.base));
  // Here Android 12 and 9 share a route. The files of one install-multiple come under one record,
  // named by the commit that ended it and in command-line order.
  EXPECT_EQ(got[1].command, GetParam() == Android::V6 ? "exec:pm install-commit"
                                                      : "exec:cmd package install-commit");
  ASSERT_EQ(got[1].files.size(), 2);
  EXPECT_EQ(got[1].files[0].name, "vek.apk");
  EXPECT_EQ(got[1].files[0].sha256, sha256(bench.base));
  EXPECT_EQ(got[1].files[1].name, "split.apk");
  EXPECT_EQ(got[1].files[1].sha256, sha256(bench.split));
}

// A tablet given time for its own work answers an install and a device-owner call no sooner,
// with the same answer; its other commands answer meanwhile as before.
TEST_P(EachRelease, ATabletsOwnWorkTakesItsTimeBeforeItAnswers) {
  SKIP_WITHOUT_ADB();
  OneTablet bench(GetParam());
  ASSERT_TRUE(bench.adb.connect(bench.tablet));
  constexpr int kWorkMs = 700;
  bench.tablet.set_work_ms(kWorkMs);
  const QString apk = write_file(bench.dir, "vek.apk", bench.base);
  QElapsedTimer clock;
  clock.start();
  const adb::Output installed = bench.run({"install", "-r", apk});
  // The clock covers the whole adb process, so the work time is a lower bound. No upper bound is
  // tested, since start-up and transfer take an unknown time on top.
  EXPECT_GE(clock.elapsed(), kWorkMs);
  EXPECT_EQ(installed.code, 0) << installed.err.toStdString();
  EXPECT_TRUE(installed.out.contains("Success")) << installed.out.toStdString();
  clock.restart();
  const adb::Output owner =
      bench.run({"shell", "dpm", "set-device-owner", "com.example.maps/.Admin"});
  EXPECT_GE(clock.elapsed(), kWorkMs);
  EXPECT_TRUE(owner.out.contains("Success: Device owner set")) << owner.out.toStdString();
  EXPECT_EQ(bench.tablet.device_owner(), "com.example.maps/.Admin");
  EXPECT_EQ(bench.run({"shell", "echo", "still", "here"}).out, "still here");
}

INSTANTIATE_TEST_SUITE_P(Releases, EachRelease,
                         ::testing::Values(Android::V12, Android::V9, Android::V6),
                         [](const auto& info) { return std::string(android_name(info.param)); });

TEST(FakeTablet, UnauthorizedWaitsForTheTechnicianThenJoins) {
  SKIP_WITHOUT_ADB();
  OneTablet bench(Android::V12);
  // Set before connect, so that the first handshake is already refused.
  bench.tablet.set_authorized(false);
  const vek::Result<adb::Output> joined = bench.adb.connect(bench.tablet);
  ASSERT_TRUE(joined) << joined.error().toStdString();
  EXPECT_EQ(joined->out, "failed to authenticate to " + bench.tablet.serial());
  EXPECT_EQ(bench.adb.state_of(bench.tablet.serial()), "unauthorized");
  const adb::Output refused = bench.run({"shell", "echo", "hi"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.startsWith("error: device unauthorized.\n")) << refused.err.toStdString();

  bench.tablet.set_authorized(true);  // "Allow USB debugging" tapped
  // No second connect is made: the adb server has to notice the change by itself, which takes a
  // moment, so the state is polled for up to 5 seconds before the shell command is tried.
  EXPECT_TRUE(vek::test::wait_until(
      [&] { return bench.adb.state_of(bench.tablet.serial()) == "device"; }, 5000));
  EXPECT_EQ(bench.run({"shell", "echo", "hi"}).out, "hi");
}

// The cable comes out half-way: adb gives no reason at all, only its last progress line, and
// deletes what it wrote.
TEST(FakeTablet, APullWhoseConnectionDropsSaysOnlyHowFarItGot) {
  SKIP_WITHOUT_ADB();
  OneTablet bench(Android::V12);
  ASSERT_TRUE(bench.adb.connect(bench.tablet));
  bench.tablet.break_pulls(FakeTablet::PullBreak::Drop);
  const QString local = bench.dir.filePath("base.apk");
  const adb::Output dropped = bench.run({"pull", BASE, local});
  EXPECT_EQ(dropped.code, 1);
  EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(
                                     R"(\[\s*\d+%\] )" + QRegularExpression::escape(BASE)))
                  .match(dropped.out)
                  .hasMatch())
      << dropped.out.toStdString();
  EXPECT_EQ(dropped.err, "");
  EXPECT_FALSE(QFileInfo::exists(local));
}

TEST(FakeTablet, AHungInstallEndsAtTheTimeLimitAndTheTabletStaysUsable) {
  SKIP_WITHOUT_ADB();
  OneTablet bench(Android::V9);
  ASSERT_TRUE(bench.adb.connect(bench.tablet));
  bench.tablet.hang_installs(true);
  const QString apk = write_file(bench.dir, "vek.apk", bench.base);
  // Called directly with a limit of 1 second, because bench.run would count the expected timeout
  // as a failure. The check that follows is an ASSERT since error() has meaning only when there is
  // no value.
  const vek::Result<adb::Output> hung =
      adb::run_adb({"install", "-r", apk}, bench.tablet.serial(), 1);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "adb timed out after 1s");
  EXPECT_TRUE(bench.tablet.installs().isEmpty());
  EXPECT_EQ(bench.run({"shell", "echo", "still", "here"}).out, "still here");
}

// ---- the fake adb against what the real client prints ----

namespace {

// One bench, set up alike on a fake tablet behind the real adb and in the fake adb's state.
struct Scene {
  Android android = Android::V12;
  QString refusal;  // every install refused with this reason
  bool accounts = false;
  bool broken_pull = false;
  bool unauthorized = false;
  bool gone = false;  // the command names a tablet that is not connected

  // This and the methods below return a changed copy, so the shared constants stay as they are and
  // settings can be chained, as in ANDROID_12.on(Android::V9).refusing().
  Scene on(Android release) const {
    Scene s = *this;
    s.android = release;
    return s;
  }
  Scene refusing() const {
    Scene s = *this;
    s.refusal = QStringLiteral("INSTALL_FAILED_VERSION_DOWNGRADE");
    return s;
  }
  Scene with_accounts() const {
    Scene s = *this;
    s.accounts = true;
    return s;
  }
  Scene breaking_pulls() const {
    Scene s = *this;
    s.broken_pull = true;
    return s;
  }
  Scene not_authorized() const {
    Scene s = *this;
    s.unauthorized = true;
    return s;
  }
  Scene not_connected() const {
    Scene s = *this;
    s.gone = true;
    return s;
  }
};

const Scene ANDROID_12;
const Scene ANDROID_9 = ANDROID_12.on(Android::V9);
const Scene ANDROID_6 = ANDROID_12.on(Android::V6);

// A bench and the commands run on it, each compared on its own.
struct SameCase {
  // Becomes part of the gtest name, so it must be unique among the cases and hold just letters,
  // digits and underscores.
  const char* name;
  Scene scene;
  QList<QStringList> commands;  // "{apk}", "{split}" and "{local}" stand for files of the test
};

// gtest finds this through the type's own namespace and prints the name; without it a failing case
// would be shown as raw bytes.
void PrintTo(const SameCase& c, std::ostream* os) {
  *os << c.name;
}

const QString OWNER = QStringLiteral("com.ormi.device_rental.ombrel");
const QString COMPONENT = OWNER + "/com.ormi.device_rental.MyDeviceAdminReceiver";
const QString GONE_SERIAL = QStringLiteral("127.0.0.1:9");

// What adb printed, with the transfer speed and time left out (they differ on every run).
QString steady(QString text) {
  // For example "12.3 MB/s (300000 bytes in 0.024s)" becomes "MB/s (300000 bytes)". The byte count
  // is kept and so still compared. Text without a speed, such as an error message, passes
  // unchanged.
  static const QRegularExpression speed(R"([\d.]+ MB/s \((\d+) bytes in [\d.]+s\))");
  return text.replace(speed, "MB/s (\\1 bytes)");
}

// One command as the tool runs it, both ways: channels apart, and merged as a stream.
struct Printed {
  int code = 0;
  QString out;
  QString err;
  bool left_file = false;  // a pull's local file is there afterwards
  // From a second run of the same command, not from joining out and err: the order in which the
  // channels mix is part of what is compared.
  int merged_code = 0;
  QString merged;
};

class SameAsRealAdb : public ::testing::TestWithParam<SameCase> {
 protected:
  // A placeholder is replaced when it is the whole word; other words pass as written. The real
  // paths lie in this test's own temporary folder, so the case table, which is built before a test
  // object exists, cannot hold them.
  QStringList words(const QStringList& command) const {
    QStringList out;
    for (const QString& a : command)
      out << (a == "{apk}" ? apk : a == "{split}" ? split : a == "{local}" ? local : a);
    return out;
  }

  // Has to run before on_fake_adb, which registers its device under the serial kept here; with the
  // same serial, messages that name the tablet can match.
  QList<Printed> on_real_adb() {
    const Scene& s = GetParam().scene;
    RealAdb adb;
    FakeTablet tablet(s.android);
    tablet.add_package(OWNER, {{"/data/app/ombrel-1/base.apk", "ombrel"}});
    tablet.add_package("com.example.maps", {{BASE, base}, {SPLIT, split_bytes}});
    tablet.refuse_installs(s.refusal);
    tablet.set_accounts(s.accounts);
    if (s.broken_pull) tablet.break_pulls(FakeTablet::PullBreak::Fail);
    tablet.set_authorized(!s.unauthorized);
    EXPECT_TRUE(adb.connect(tablet));
    serial = tablet.serial();
    // A second set-device-owner would meet the first one's owner.
    return run_all([&tablet] { tablet.set_device_owner(std::nullopt); });
  }

  QList<Printed> on_fake_adb() {
    const Scene& s = GetParam().scene;
    vek::test::FakeAdb fake;
    vek::test::FakeDevice& d = fake.add_device(serial, QStringLiteral("Tab_A"),
                                               s.unauthorized ? "unauthorized" : "device");
    d.legacy_shell = s.android == Android::V6;
    if (!s.refusal.isEmpty()) {
      d.fault = "refuse_install";
      d.install_failure = s.refusal;
    }
    if (s.accounts) d.dpm = "accounts";
    // The fake tablet breaks pulls in general, this side breaks them by path. The scene with
    // broken pulls asks for BASE alone, so both come to the same.
    if (s.broken_pull) d.fail_pull_files = {BASE};
    fake.save();
    fake.add_package(serial, OWNER, {{"/data/app/ombrel-1/base.apk", "ombrel"}});
    fake.add_package(serial, "com.example.maps", {{BASE, base}, {SPLIT, split_bytes}});
    return run_all([&fake] { fake.clear_effects(); });
  }

  // Every command of the case, both ways, with `reset` run after each run.
  QList<Printed> run_all(const std::function<void()>& reset) {
    const QString target = GetParam().scene.gone ? GONE_SERIAL : serial;
    QList<Printed> all;
    for (const QStringList& command : GetParam().commands) {
      const QStringList a = words(command);
      Printed p;
      // A run that could not end reads as adb's sentence on standard error, so that the two
      // sides still compare line by line.
      const vek::Result<adb::Output> ran = adb::run_adb(a, target, 20);
      const adb::Output r = ran.value_or({-1, {}, ran.error()});
      p.code = r.code;
      p.out = steady(r.out);
      p.err = steady(r.err);
      // Looked at before the file is removed. Removing it after both runs keeps one command's file
      // from standing in for the next one's, and reset does the same for state on the device.
      p.left_file = QFileInfo::exists(local);
      QFile::remove(local);
      if (reset) reset();
      const vek::Result<adb::StreamOutput> streamed = adb::run_adb_stream(a, target);
      const adb::StreamOutput m = streamed.value_or({-1, streamed.error()});
      p.merged_code = m.code;
      p.merged = steady(m.output);
      QFile::remove(local);
      if (reset) reset();
      all << p;
    }
    return all;
  }

  // The order matters: dir and the two byte arrays come before apk and split, whose initialisers
  // write those bytes into that folder.
  QTemporaryDir dir;
  const QByteArray base = random_bytes(300000);
  const QByteArray split_bytes = random_bytes(70000);
  const QString apk = write_file(dir, "vek.apk", base);
  const QString split = write_file(dir, "split.apk", split_bytes);
  const QString local = dir.filePath("pulled.apk");
  QString serial;
};

}  // namespace

TEST_P(SameAsRealAdb, FakeAdbPrintsWhatTheRealClientPrints) {
  SKIP_WITHOUT_ADB();
  const QList<Printed> real = on_real_adb();
  const QList<Printed> fake = on_fake_adb();
  ASSERT_EQ(fake.size(), real.size());
  for (qsizetype i = 0; i < real.size(); ++i) {
    SCOPED_TRACE(GetParam().commands[i].join(' ').toStdString());
    EXPECT_EQ(fake[i].code, real[i].code);
    EXPECT_EQ(fake[i].out.toStdString(), real[i].out.toStdString());
    EXPECT_EQ(fake[i].err.toStdString(), real[i].err.toStdString());
    EXPECT_EQ(fake[i].left_file, real[i].left_file);
    // Through one pipe adb's own messages come last: its output is buffered until it ends.
    EXPECT_EQ(fake[i].merged_code, real[i].merged_code);
    EXPECT_EQ(fake[i].merged.toStdString(), real[i].merged.toStdString());
  }
}

// Each case builds a fresh bench, but its commands share it in list order, and between them the
// real side resets the device owner alone. A command that changes something else would be felt by
// those after it. Refusals are tried on Android 12, 9 and 6 since their installs take different
// routes.
INSTANTIATE_TEST_SUITE_P(
    Benches, SameAsRealAdb,
    ::testing::Values(
        SameCase{"android12",
                 ANDROID_12,
                 {{"shell", "stat", "-c", "%s", BASE, "/data/none"},
                  {"install", "-r", "{apk}"},
                  {"install", "-r", "/data/none.apk"},
                  {"install-multiple", "-r", "-t", "{apk}", "/data/none.apk"},
                  {"pull", BASE, "{local}"},
                  {"pull", "/data/app/none/base.apk", "{local}"},
                  {"pull", BASE, "/data/none/x/base.apk"},
                  {"shell", "dpm", "set-device-owner", COMPONENT},
                  {"shell", "dumpsys", "device_policy"}}},
        SameCase{"android12_refusing", ANDROID_12.refusing(), {{"install", "-r", "{apk}"}}},
        SameCase{
            "android12_breaking_pulls", ANDROID_12.breaking_pulls(), {{"pull", BASE, "{local}"}}},
        SameCase{"android12_with_accounts",
                 ANDROID_12.with_accounts(),
                 {{"shell", "dpm", "set-device-owner", COMPONENT}}},
        SameCase{"android9", ANDROID_9, {{"install-multiple", "-r", "-t", "{apk}", "{split}"}}},
        SameCase{"android9_refusing",
                 ANDROID_9.refusing(),
                 {{"install-multiple", "-r", "-t", "{apk}", "{split}"}}},
        SameCase{"android6",
                 ANDROID_6,
                 {{"shell", "stat", "-c", "%s", BASE, "/data/none"},
                  {"shell", "pm", "list", "packages", "-3"},
                  {"install", "-r", "{apk}"},
                  {"pull", "/data/app/none/base.apk", "{local}"}}},
        SameCase{"android6_refusing", ANDROID_6.refusing(), {{"install", "-r", "{apk}"}}},
        SameCase{"android6_with_accounts",
                 ANDROID_6.with_accounts(),
                 {{"shell", "dpm", "set-device-owner", COMPONENT}}},
        SameCase{"unauthorized",
                 ANDROID_12.not_authorized(),
                 {{"shell", "echo", "hi"}, {"install", "-r", "{apk}"}, {"pull", BASE, "{local}"}}},
        SameCase{"not_connected",
                 ANDROID_12.not_connected(),
                 {{"shell", "echo", "hi"},
                  {"install", "-r", "{apk}"},
                  {"install-multiple", "-r", "-t", "{apk}", "{split}"},
                  {"pull", BASE, "{local}"}}}),
    [](const auto& info) { return std::string(info.param.name); });
