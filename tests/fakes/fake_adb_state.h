#pragma once

// Test-side control of the fake adb program (tests/fakes/fake_adb.cpp).
//
// The fake reads one file, `state.json`, from the folder named by the environment variable
// VEK_FAKE_ADB_STATE, afresh on every call, so a test may change the bench between two
// commands (unplug a tablet mid-job). It appends every command line it gets to `calls.log` in
// that folder, one JSON array of the arguments per line; what a command changed on a tablet
// to `effects.log`, one JSON array per line ([serial, "install", apk], [serial,
// "install-multiple", apk...] or [serial, "device-owner", component], written only when the
// command succeeds); and the ids of processes it leaves running to `pids.log` ("role pid" per
// line). Each line is one O_APPEND write, so fakes running side by side never mix lines.
//
// state.json:
//   {
//     "daemon_notice": false,   // devices -l: "* daemon not running; starting now at tcp:5037"
//                               // and "* daemon started successfully" on stderr first
//     "devices_fault": "",      // devices -l: "" | "hang" | "silent" (no output, exit 0) |
//                               // "daemon_holds_pipe" (answers, but leaves a detached process
//                               // holding the caller's pipes, as an adb server start can)
//     "hang_seconds": 30,       // how long "hang" sleeps (it and a child of its own)
//     "list_hold": "",          // a path: while it exists, devices -l and track-devices
//                               // answer nothing yet (devices -l waits at most 20 s)
//     "track_generation": 0,    // a change ends every running track-devices stream, as a
//                               // killed adb server does
//     "devices": [ {            // in the order devices -l lists them
//       "serial": "R52N",       // ip:port serials are fine
//       "state": "device",      // any text, e.g. "unauthorized", "offline" or
//                               // "no permissions (user in plugdev group; ...) see [...]"
//       "model": "Galaxy_Tab_A",// optional: the model: token ("" prints "model:" alone)
//       "product": "...", "device": "...",  // optional tokens; transport_id is the position
//       "transport_id": 3,      // optional: a transport id in place of the position
//       "usb": "usb:2-1",       // optional: the port path in place of "usb:1-{position}"; ""
//                               // lists none, as adb does where it knows no port
//       "fault": "",            // "" | "hang" | "silent" | "refuse_install" | "unplugged"
//                               // (left out of the list, "error: device 'S' not found") |
//                               // "fail_pull" (half the file written, then adb's error on
//                               // stdout, the local file deleted, exit 1)
//       "dpm": "success",       // set-device-owner: "success" | "admin_only" | "accounts"
//                               // (IllegalStateException, exit 255) | "already_owner" |
//                               // "unknown_admin" (usage + "Error: Unknown admin", exit 0)
//       "owner": "p/r",         // optional: the device owner dumpsys device_policy names
//                               // (else the last one set by a successful set-device-owner,
//                               // after which set-device-owner answers "already_owner")
//       "legacy_shell": false,  // before Android 7: shell output on one channel with CR LF,
//                               // exit 0 always; install goes by push and `pm install`, whose
//                               // answer (refusals too) comes with exit 0
//       "install_failure": "INSTALL_FAILED_VERSION_DOWNGRADE",
//       "pull_mode": "pipe",    // "pipe": only the closing line; "terminal": "[ 45%] remote"
//                               // redrawn with carriage returns, then the closing line
//       "pull_step_ms": 0,      // pause per 5 % of a pull
//       "pull_ms": 0,           // the whole pull spread over this time (wins over the step)
//       "fail_pull_files": [],  // remote paths whose pull fails half-way, as "fail_pull"
//       "hang_pull_files": [],  // remote paths whose pull writes half, then hangs as "hang"
//       "refuse_apks": [],      // file names whose install (or install-multiple) is refused
//       "install_hold": "",     // a path: while it exists, installs on this tablet wait
//                               // before answering (at most 20 s)
//       "install_ms": 0,        // the tablet's own work on each install, slept through
//       "packages": [ {"name": "com.x", "paths": ["/data/app/com.x-1/base.apk"]} ],
//       "files": { "/data/app/com.x-1/base.apk": "blobs/1.bin" },  // relative to the folder
//       "responses": { "shell getprop ro.product.model": {"out": "", "err": "", "code": 0} }
//                               // ("hang": true: that command hangs as the "hang" fault does)
//     } ]
//   }
//
// Every text the fake prints is UTF-8, except that the characters U+F780..U+F7FF print as the
// single raw bytes 0x80..0xFF (see raw_byte), so a model or package name can carry bytes that
// are not valid text.
//
// Commands answered: devices [-l], track-devices [-l] (records its pid as "track"), version,
// kill-server, start-server, and for a device (`-s S`, or the only one present): shell pm list
// packages -3, shell pm path PKG (exit 1 with no output for an unknown package), shell stat -c %s
// PATH... (sizes of "files"; words may be single-quoted), shell dpm set-device-owner P/R, shell
// dumpsys device_policy, pull
// REMOTE LOCAL (LOCAL may be a folder), install [-r ...] APK, install-multiple [-r -t ...] APK...
// Missing or unready devices get adb's own complaints, in each command's shape and with its exit
// code (install: 255). What the fake prints is held against Debian's real adb and the fake
// tablet in tests/test_fake_tablet.cpp. `-t ID` picks the tablet by transport id instead; a
// serial that two tablets share picks neither ("error: more than one device/emulator").
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <utility>

namespace vek::test {

struct FakeDevice {
  struct Package {
    QString name;
    QStringList paths;
  };
  struct Response {
    QString out;
    QString err;
    int code = 0;
    bool hang = false;  // the command never answers (see "hang" faults)
  };

  QString serial;
  QString state = QStringLiteral("device");
  std::optional<QString> model;
  std::optional<QString> product;
  std::optional<QString> device;
  std::optional<int> transport_id;  // unset: the tablet's place in the list, from 1
  std::optional<QString> usb;       // unset: "usb:1-{place in the list}"; "" lists none
  QString fault;
  QString dpm = QStringLiteral("success");
  // The device owner `dumpsys device_policy` names ("package/receiver"); without one, the last
  // one set by `dpm set-device-owner`, after which that command answers "already_owner".
  std::optional<QString> owner;
  bool legacy_shell = false;
  QString install_failure = QStringLiteral("INSTALL_FAILED_VERSION_DOWNGRADE");
  QString pull_mode = QStringLiteral("pipe");
  int pull_step_ms = 0;
  int pull_ms = 0;              // the whole pull spread over this time, in pieces
  QStringList fail_pull_files;  // remote paths whose pull fails half-way
  QStringList hang_pull_files;  // remote paths whose pull stops half-way and hangs silently
  QStringList refuse_apks;      // APK file names whose install is refused
  QString install_hold;         // while this file exists, installs on this tablet wait
  int install_ms = 0;           // how long the tablet itself works on each install
  QList<Package> packages;
  QMap<QString, QString> files;       // remote path -> blob, relative to the state folder
  QMap<QString, Response> responses;  // "shell <command>" -> fixed answer
};

// A private bench for one test: a fresh state folder, the tool's adb pointed at the fake and
// VEK_FAKE_ADB_STATE at the folder; the destructor undoes both and ends any process the fake
// left running.
class FakeAdb {
 public:
  FakeAdb();
  ~FakeAdb();
  FakeAdb(const FakeAdb&) = delete;
  FakeAdb& operator=(const FakeAdb&) = delete;

  QString dir() const { return dir_.path(); }

  bool daemon_notice = false;
  QString devices_fault;
  int hang_seconds = 30;
  QString list_hold;         // while this file exists, the device list is not answered yet
  int track_generation = 0;  // bump and save to end every running track-devices stream
  QList<FakeDevice> devices;

  // Writes state.json. Field changes take effect here; the helpers below save by themselves.
  void save() const;

  // Adds a tablet at the end of the list and saves. The reference lasts until the next add.
  FakeDevice& add_device(const QString& serial, const std::optional<QString>& model = {},
                         const QString& state = QStringLiteral("device"));
  // The first tablet with this serial (it must exist).
  FakeDevice& device(const QString& serial);
  void set_fault(const QString& serial, const QString& fault);
  void unplug(const QString& serial) { set_fault(serial, QStringLiteral("unplugged")); }
  void set_dpm(const QString& serial, const QString& mode);
  // Installs a user app on the tablet: its APK paths in order, each with its bytes.
  void add_package(const QString& serial, const QString& name,
                   const QList<QPair<QString, QByteArray>>& apks);
  // A file on the tablet that pull can read.
  void add_file(const QString& serial, const QString& remote, const QByteArray& content);

  // Every command line the fake got, in order, without the program name.
  QList<QStringList> calls() const;
  void clear_calls() const;
  // What succeeded on the tablets, in order: [serial, "install" | "install-multiple" |
  // "device-owner", arguments...].
  QList<QStringList> effects() const;
  // Forgets what succeeded (a device owner set among it), as a factory reset would.
  void clear_effects() const;
  // Processes the fake left running ("hang", "hang_child", "daemon"), by role.
  QList<std::pair<QString, qint64>> pids() const;

 private:
  QTemporaryDir dir_;
  QString previous_location_;
  int blobs_ = 0;
};

// A character that the fake prints as the one raw byte `byte` (0x80..0xFF).
inline QChar raw_byte(unsigned char byte) {
  return QChar(char16_t(0xF700 + byte));
}

// Whether a process is still running (a zombie counts as ended).
bool process_alive(qint64 pid);

}  // namespace vek::test
