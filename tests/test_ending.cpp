#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "csv.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "records.h"

// The program ended from outside, as a desktop session, `kill` or a crash ends it: whatever
// it started must end with it. The test adopts the program's orphans (a child subreaper), so a
// child left behind shows up as a child of the test.
namespace {

using vek::test::BlobAnswer;
using vek::test::BlobStore;
using vek::test::FakeAdb;

bool poll(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QThread::msleep(20);
  }
  return true;
}

// The running processes whose parent is this test: the program's orphans once it has ended.
QList<qint64> adopted() {
  QList<qint64> out;
  const QString me = QString::number(::getpid());
  for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    const qint64 pid = name.toLongLong(&number);
    if (!number) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    // "pid (name) S ppid ...": the name may hold spaces and parentheses.
    const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (rest.size() < 2 || rest[0] == "Z" || rest[0] == "X") continue;
    if (QString::fromLatin1(rest[1]) == me) out << pid;
  }
  return out;
}

QString described(const QList<qint64>& pids) {
  QStringList out;
  for (const qint64 pid : pids) {
    QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
    cmd.open(QIODevice::ReadOnly);
    out << QStringLiteral("%1: %2").arg(pid).arg(
        QString::fromUtf8(cmd.readAll().replace('\0', ' ')));
  }
  return out.join(QLatin1Char('\n'));
}

class EndedFromOutside : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The program finds adb on PATH, as on a bench with Debian's adb installed.
    ASSERT_TRUE(QFile::link(QStringLiteral(VEK_FAKE_ADB), bin.filePath(QStringLiteral("adb"))));
    env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", bin.path() + ":/usr/bin:/bin");
    env.insert("XDG_DATA_HOME", data.path());
    env.insert("HOME", data.path());  // no esptool of this machine's is found
    ASSERT_NO_FATAL_FAILURE(fake_python("exit 1"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VEK_TEST_BLOB_BASE", store.base_url());
    const QString apk = QStringLiteral("/apk/vek-ombrel.apk");
    store.set("/apk/release.json",
              BlobAnswer::json(QStringLiteral(R"({"ombrel": {"url": "%1", "version": "1.4.2"}})")
                                   .arg(store.url(apk))
                                   .toUtf8()));
    store.set(apk, BlobAnswer::file("APKDATA", "\"v1\""));
  }

  void TearDown() override {
    if (tool.state() != QProcess::NotRunning) {
      tool.kill();
      tool.waitForFinished(5000);
    }
    for (const qint64 pid : adopted()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // The Python the ESP Flasher asks about esptool when its page is built, as a script: as
  // pyenv's shim is, with children of its own.
  void fake_python(const QByteArray& script) {
    QFile file(bin.filePath(QStringLiteral("python3")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + script + "\n");
    file.close();
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
  }

  void start(int install_on = 0) {
    if (install_on > 0) env.insert("VEK_TEST_INSTALL_ON", QString::number(install_on));
    tool.setProcessEnvironment(env);
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(QStringLiteral(VEK_DRIVEN_TOOL), {});
    ASSERT_TRUE(tool.waitForStarted(10000));
  }

  bool watching() const {
    for (const auto& [role, pid] : adb.pids())
      if (role == QLatin1String("track") && vek::test::process_alive(pid)) return true;
    return false;
  }

  bool installing() const {
    for (const QStringList& call : adb.calls())
      if (call.contains(QLatin1String("install"))) return true;
    return false;
  }

  // The program installing on two tablets whose installs wait for the test to let them go,
  // which it never does.
  void start_installing() {
    for (const QString serial : {"TAB01", "TAB02"}) {
      adb.add_device(serial, QStringLiteral("Tab"));
      adb.device(serial).install_hold = hold;
    }
    QFile file(hold);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    adb.save();
    start(2);
    ASSERT_TRUE(poll([&] { return installing(); }, 30000)) << "no install started";
  }

  void end_with(int sig) { ASSERT_EQ(::kill(static_cast<pid_t>(tool.processId()), sig), 0); }

  // Every record row written, without the header.
  QList<QStringList> records() const {
    QList<QStringList> rows;
    QDirIterator files(data.path(), {"*.csv"}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      QFile file(files.next());
      if (!file.open(QIODevice::ReadOnly)) continue;
      const QList<QStringList> all = vek::test::csv_rows(file.readAll());
      rows += all.mid(1);
    }
    return rows;
  }

  FakeAdb adb;
  BlobStore store;
  QTemporaryDir bin;
  QTemporaryDir data;
  QString hold = QDir(adb.dir()).filePath(QStringLiteral("installs.hold"));
  QProcessEnvironment env;
  QProcess tool;
};

// Ended while its adb watcher and a lookup of esptool run: the lookup's whole tree ends too.
TEST_F(EndedFromOutside, EachPoliteSignalEndsTheToolAndEveryChild) {
  adb.add_device(QStringLiteral("TAB01"), QStringLiteral("Tab"));
  const QString asked = bin.filePath(QStringLiteral("python.asked"));
  ASSERT_NO_FATAL_FAILURE(fake_python("touch '" + asked.toUtf8() + "'\nsleep 30\nexit 1"));
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    QFile::remove(asked);
    start();
    ASSERT_TRUE(poll([&] { return watching() && QFile::exists(asked); }, 20000))
        << "no track-devices stream or no esptool lookup";
    end_with(sig);
    ASSERT_TRUE(tool.waitForFinished(10000));
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0);
    EXPECT_TRUE(adopted().isEmpty()) << described(adopted()).toStdString();
    EXPECT_FALSE(watching());
  }
}

// nohup, or a script's background job: the starter's choice holds, SIGTERM still ends the tool.
TEST_F(EndedFromOutside, SignalsStartedIgnoredStayIgnoredButSigtermEnds) {
  adb.add_device(QStringLiteral("TAB01"), QStringLiteral("Tab"));
  tool.setChildProcessModifier([] {
    for (const int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_IGN);
  });
  start();
  ASSERT_TRUE(poll([&] { return watching(); }, 20000)) << "no track-devices stream";
  end_with(SIGHUP);
  end_with(SIGINT);
  EXPECT_FALSE(tool.waitForFinished(1000));
  end_with(SIGTERM);
  ASSERT_TRUE(tool.waitForFinished(10000));
  EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
  EXPECT_TRUE(adopted().isEmpty()) << described(adopted()).toStdString();
}

TEST_F(EndedFromOutside, SigtermDuringAnInstallStopsItAndWritesEveryRecord) {
  ASSERT_NO_FATAL_FAILURE(start_installing());
  end_with(SIGTERM);
  ASSERT_TRUE(tool.waitForFinished(15000));
  EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
  EXPECT_TRUE(adopted().isEmpty()) << described(adopted()).toStdString();
  EXPECT_FALSE(watching());

  const QList<QStringList> rows = records();
  QStringList devices;
  for (const QStringList& row : rows) {
    ASSERT_EQ(row.size(), vek::records::COLUMNS.size()) << row.join(',').toStdString();
    EXPECT_EQ(row[2], QStringLiteral("install"));
    EXPECT_TRUE(row[6] == QLatin1String("stopped") || row[6] == QLatin1String("not started"))
        << row.join(',').toStdString();
    devices << row[3];
  }
  devices.sort();
  EXPECT_EQ(devices.join(' ').toStdString(), "TAB01 TAB02");
}

// The technician pressed close mid-job and walked away; the session ends with the question
// still open. The end is not held up by it, and the question asks nothing more.
TEST_F(EndedFromOutside, SigtermWhileTheCloseQuestionIsOpenEndsInOrder) {
  const QString asked = bin.filePath(QStringLiteral("close.asked"));
  env.insert("VEK_TEST_CLOSE_MARK", asked);
  ASSERT_NO_FATAL_FAILURE(start_installing());
  ASSERT_TRUE(poll([&] { return QFile::exists(asked); }, 10000)) << "the window was not closed";
  QThread::msleep(300);  // the question is up
  ASSERT_EQ(tool.state(), QProcess::Running) << "closed without asking";
  end_with(SIGTERM);
  ASSERT_TRUE(tool.waitForFinished(15000));
  EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(tool.exitCode(), 0);
  EXPECT_TRUE(adopted().isEmpty()) << described(adopted()).toStdString();
  EXPECT_EQ(records().size(), 2);
}

TEST_F(EndedFromOutside, KilledOutrightDuringAnInstallItsChildrenDieWithIt) {
  ASSERT_NO_FATAL_FAILURE(start_installing());
  end_with(SIGKILL);
  ASSERT_TRUE(tool.waitForFinished(5000));
  EXPECT_TRUE(poll([] { return adopted().isEmpty(); }, 1000)) << described(adopted()).toStdString();
  EXPECT_FALSE(watching());
}

}  // namespace
