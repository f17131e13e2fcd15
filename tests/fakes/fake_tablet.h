#pragma once

// A fake tablet that speaks adb's own transport protocol on a loopback TCP port, so that tests
// run Debian's real adb client and server against it and see what adb itself prints.
//
//   vek::test::RealAdb adb;                        // a private adb server, torn down at the end
//   vek::test::FakeTablet tablet(Android::V12);     // listens on 127.0.0.1:{port}
//   tablet.add_package("com.x", {{"/data/app/com.x-1/base.apk", bytes}});
//   adb.connect(tablet);                            // `adb connect 127.0.0.1:{port}`
//   adb::run_adb({"install", "-r", apk}, tablet.serial());
//   EXPECT_EQ(tablet.installs()[0].files[0].sha256, digest);
//
// The tablet answers the services the tool uses: `shell:` and `shell,v2` (exit codes from
// Android 7; before that one merged channel, CR LF line ends and no exit code), streamed
// installs through `exec:cmd package` and `abb_exec:package`, install sessions
// (install-create / install-write / install-commit, through `cmd package` or, before Android 7,
// `pm`), the sync protocol (STAT, STA2, LST2, RECV, SEND, QUIT) for pull and push, and the shell
// commands `pm list packages`, `pm path`, `pm install` (after a push), `rm`, `stat -c %s`,
// `dpm set-device-owner`, `dumpsys device_policy`, `getprop` and `echo`. Which of them the client
// picks follows from the features the tablet announces in its handshake, as on a real tablet of
// that release.
//
// It runs on a thread of its own; every method may be called from any thread at any time.
// Set VEK_FAKE_TABLET_TRACE=1 to have every packet written to standard error.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "adb.h"

class QThread;

namespace vek::test {

// The Android release a fake tablet runs: it decides the handshake's features and how the
// tablet's shell answers.
enum class Android { V6, V9, V12 };

// "android6", "android9", "android12": a name for a parameterised test.
inline const char* android_name(Android android) {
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

class FakeTablet {
 public:
  // One file the tablet received in an install, as it arrived.
  struct File {
    QString name;  // as the client named it; empty for a streamed single install
    qint64 size = 0;
    QByteArray sha256;
  };
  // One install the tablet accepted. `command` is how it arrived:
  // "abb_exec:package install", "exec:cmd package install", "shell:pm install" (after a push),
  // "exec:cmd package install-commit" or "exec:pm install-commit" (a session of split files).
  struct Install {
    QString command;
    QList<File> files;
  };
  // How a pull breaks half-way: the tablet answers FAIL (a read error on its storage), or its
  // connection drops (the cable comes out).
  enum class PullBreak { None, Fail, Drop };

  explicit FakeTablet(Android android, const QString& model = QStringLiteral("Tab_A"));
  ~FakeTablet();
  FakeTablet(const FakeTablet&) = delete;
  FakeTablet& operator=(const FakeTablet&) = delete;

  Android android() const { return android_; }
  quint16 port() const { return port_; }
  // How adb names the tablet once connected: "127.0.0.1:{port}".
  QString serial() const;

  // ---- the bench, as the test sets it ----

  // An app on the tablet: `pm list packages` and `pm path` list it, and pull reads its files.
  void add_package(const QString& name, const QList<QPair<QString, QByteArray>>& apks);
  // Unauthorized, the tablet answers the handshake with AUTH and waits, as while "Allow USB
  // debugging?" is showing; authorizing it later lets a waiting connection in.
  void set_authorized(bool authorized);
  // Accounts on the tablet make `dpm set-device-owner` refuse.
  void set_accounts(bool accounts);
  // A tablet that already has a device owner refuses another; nothing clears it.
  void set_device_owner(const std::optional<QString>& component);
  // Every install is refused with this reason ("INSTALL_FAILED_VERSION_DOWNGRADE"); empty
  // accepts them again.
  void refuse_installs(const QString& failure);
  // Installs take the APK and never answer.
  void hang_installs(bool hang);
  // An install, or a call to make an app the device owner, takes this long before the tablet
  // answers, as a real tablet's own work does (0: at once). Other commands answer at once.
  void set_work_ms(int ms);
  void break_pulls(PullBreak how);
  // The cable comes out: every connection drops and the tablet no longer listens.
  void unplug();

  // ---- what the tablet got ----

  QList<Install> installs() const;
  std::optional<QString> device_owner() const;
  // Every service the client opened, in order (such as "shell,v2,TERM=xterm,raw:echo hi").
  QStringList services() const;

  struct State;  // shared with the tablet's thread

 private:
  void shut_down();

  const Android android_;
  std::shared_ptr<State> state_;
  QThread* thread_ = nullptr;
  quint16 port_ = 0;
};

// Debian's adb with a server of its own for one test: a free loopback port and a private home
// folder (where the server keeps its key and its log), both set in this process's environment
// so that adb and everything the tool starts use them; the tool's adb location points at the
// real adb. The destructor kills that server, waits until it is gone and puts everything back.
class RealAdb {
 public:
  // Whether Debian's adb is installed; tests skip without it.
  static bool available();
  static QString program();

  RealAdb();
  ~RealAdb();
  RealAdb(const RealAdb&) = delete;
  RealAdb& operator=(const RealAdb&) = delete;

  quint16 server_port() const { return port_; }

  // `adb connect` to the tablet, then waits until adb has the tablet's state from its handshake
  // (device or unauthorized). Returns adb's answer.
  Result<adb::Output> connect(const FakeTablet& tablet);
  // The state `adb devices` gives the serial ("device", "unauthorized", "offline"), or empty
  // when it is not listed.
  QString state_of(const QString& serial);

 private:
  quint16 port_ = 0;
  QTemporaryDir home_;
  QString previous_location_;
  std::optional<QByteArray> previous_port_;
  std::optional<QByteArray> previous_home_;
};

}  // namespace vek::test
