// The fake tablet against Debian's real adb client, and the fake adb held against what that
// client really prints.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>

#include "adb.h"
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

QByteArray random_bytes(qsizetype size) {
  QByteArray bytes(size, '\0');
  for (char& c : bytes) c = char(QRandomGenerator::global()->bounded(256));
  return bytes;
}

QByteArray sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(bytes);
  return path;
}

const char* name_of(Android android) {
  switch (android) {
    case Android::V6:
      return "android6";
    case Android::V9:
      return "android9";
    case Android::V12:
      return "android12";
  }
  return "";
}

// A private adb server with one tablet joined to it.
class OneTablet {
 public:
  explicit OneTablet(Android android) : tablet(android) {
    tablet.add_package("com.example.maps", {{BASE, base}, {SPLIT, split}});
  }
  adb::AdbResult run(const QStringList& args, int timeout = 20) {
    return adb::run_adb(args, tablet.serial(), timeout);
  }

  RealAdb adb;
  FakeTablet tablet;
  const QByteArray base = random_bytes(300000);
  const QByteArray split = random_bytes(70000);
  QTemporaryDir dir;
};

#define SKIP_WITHOUT_ADB() \
  if (!RealAdb::available()) GTEST_SKIP() << "no adb at " << RealAdb::program().toStdString()

class EachRelease : public ::testing::TestWithParam<Android> {};

}  // namespace

// ---- the real client against the fake tablet ----

TEST_P(EachRelease, ShellEchoAndExitCodesAsTheReleaseGivesThem) {
  SKIP_WITHOUT_ADB();
  OneTablet bench(GetParam());
  const adb::AdbResult joined = bench.adb.connect(bench.tablet);
  ASSERT_EQ(joined.out, "connected to " + bench.tablet.serial()) << joined.err.toStdString();
  const adb::AdbResult echo = bench.run({"shell", "echo", "hi", "there"});
  EXPECT_EQ(echo.code, 0);
  EXPECT_EQ(echo.out, "hi there");

  const adb::AdbResult stat = bench.run({"shell", "stat", "-c", "%s", BASE, "/data/none"});
  const QString missing = "stat: '/data/none': No such file or directory";
  if (GetParam() == Android::V6) {
    // One channel on a terminal: CR LF line ends, and the exit code is lost.
    EXPECT_EQ(stat.code, 0);
    EXPECT_EQ(stat.out, "300000\r\n" + missing);
    EXPECT_EQ(stat.err, "");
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
  bench.adb.connect(bench.tablet);
  const QString local = bench.dir.filePath("base.apk");
  const adb::AdbResult pulled = bench.run({"pull", BASE, local});
  EXPECT_EQ(pulled.code, 0) << pulled.out.toStdString();
  EXPECT_TRUE(QRegularExpression(
                  QRegularExpression::anchoredPattern(
                      QRegularExpression::escape(BASE) +
                      R"(: 1 file pulled, 0 skipped\. [\d.]+ MB/s \(300000 bytes in [\d.]+s\))"))
                  .match(pulled.out)
                  .hasMatch())
      << pulled.out.toStdString();
  EXPECT_EQ(read_file(local), bench.base);

  QFile::remove(local);
  bench.tablet.break_pulls(FakeTablet::PullBreak::Fail);
  const adb::AdbResult failed = bench.run({"pull", BASE, local});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, QStringLiteral("adb: error: failed to copy '%1' to '%2': remote read "
                                       "failed: I/O error\n[ 50%] %1")
                            .arg(BASE, local));
  EXPECT_FALSE(QFileInfo::exists(local));
}

TEST_P(EachRelease, InstallsArriveWholeByTheReleasesOwnRoute) {
  SKIP_WITHOUT_ADB();
  OneTablet bench(GetParam());
  bench.adb.connect(bench.tablet);
  const QString apk = write_file(bench.dir, "vek.apk", bench.base);
  const QString split = write_file(bench.dir, "split.apk", bench.split);

  const adb::AdbResult single = bench.run({"install", "-r", apk});
  EXPECT_EQ(single.code, 0) << single.err.toStdString();
  EXPECT_TRUE(single.out.contains("Success")) << single.out.toStdString();
  const adb::AdbResult multiple = bench.run({"install-multiple", "-r", "-t", apk, split});
  EXPECT_EQ(multiple.code, 0) << multiple.err.toStdString();
  EXPECT_EQ(multiple.out, "Success");

  const QList<FakeTablet::Install> got = bench.tablet.installs();
  ASSERT_EQ(got.size(), 2);
  const QString single_route = GetParam() == Android::V12  ? "abb_exec:package install"
                               : GetParam() == Android::V9 ? "exec:cmd package install"
                                                           : "shell:pm install";
  EXPECT_EQ(got[0].command, single_route);
  ASSERT_EQ(got[0].files.size(), 1);
  EXPECT_EQ(got[0].files[0].sha256, sha256(bench.base));
  EXPECT_EQ(got[1].command, GetParam() == Android::V6 ? "exec:pm install-commit"
                                                      : "exec:cmd package install-commit");
  ASSERT_EQ(got[1].files.size(), 2);
  EXPECT_EQ(got[1].files[0].name, "vek.apk");
  EXPECT_EQ(got[1].files[0].sha256, sha256(bench.base));
  EXPECT_EQ(got[1].files[1].name, "split.apk");
  EXPECT_EQ(got[1].files[1].sha256, sha256(bench.split));
}

INSTANTIATE_TEST_SUITE_P(Releases, EachRelease,
                         ::testing::Values(Android::V12, Android::V9, Android::V6),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST(FakeTablet, UnauthorizedWaitsForTheTechnicianThenJoins) {
  SKIP_WITHOUT_ADB();
  OneTablet bench(Android::V12);
  bench.tablet.set_authorized(false);
  const adb::AdbResult joined = bench.adb.connect(bench.tablet);
  EXPECT_EQ(joined.out, "failed to authenticate to " + bench.tablet.serial());
  EXPECT_EQ(bench.adb.state_of(bench.tablet.serial()), "unauthorized");
  const adb::AdbResult refused = bench.run({"shell", "echo", "hi"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.startsWith("error: device unauthorized.\n")) << refused.err.toStdString();

  bench.tablet.set_authorized(true);  // "Allow USB debugging" tapped
  EXPECT_TRUE(vek::test::wait_until(
      [&] { return bench.adb.state_of(bench.tablet.serial()) == "device"; }, 5000));
  EXPECT_EQ(bench.run({"shell", "echo", "hi"}).out, "hi");
}

TEST(FakeTablet, AHungInstallEndsAtTheTimeLimitAndTheTabletStaysUsable) {
  SKIP_WITHOUT_ADB();
  OneTablet bench(Android::V9);
  bench.adb.connect(bench.tablet);
  bench.tablet.hang_installs(true);
  const QString apk = write_file(bench.dir, "vek.apk", bench.base);
  const adb::AdbResult hung = bench.run({"install", "-r", apk}, 2);
  EXPECT_EQ(hung.code, 1);
  EXPECT_EQ(hung.err, "adb timed out after 2s");
  EXPECT_TRUE(bench.tablet.installs().isEmpty());
  EXPECT_EQ(bench.run({"shell", "echo", "still", "here"}).out, "still here");
}
