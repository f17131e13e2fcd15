// A stand-in for the adb program, for tests. It answers the command lines the tool runs, in
// the shapes real adb prints, from a state folder named by VEK_FAKE_ADB_STATE. The state
// format is described in fake_adb_state.h, which tests use to write it.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

QString g_state_dir;
QJsonObject g_state;

void write(FILE* stream, const QByteArray& bytes) {
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  std::fflush(stream);
}
// UTF-8, except that U+F780..U+F7FF stand for the single raw bytes 0x80..0xFF, so that a
// state can make the fake print bytes that are not valid text.
QByteArray encode(const QString& text) {
  QByteArray bytes;
  qsizetype start = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < 0xF780 || c > 0xF7FF) continue;
    bytes += text.mid(start, i - start).toUtf8();
    bytes += char(c - 0xF700);
    start = i + 1;
  }
  return bytes + text.mid(start).toUtf8();
}
void out(const QString& text) {
  write(stdout, encode(text));
}
void err(const QString& text) {
  write(stderr, encode(text));
}

QString state_path(const QString& name) {
  return QDir(g_state_dir).filePath(name);
}

void append_to(const QString& name, const QByteArray& line) {
  if (g_state_dir.isEmpty()) return;
  const QByteArray bytes = line + '\n';
#ifdef Q_OS_UNIX
  // One O_APPEND write per line: lines from fakes running side by side never mix.
  const int fd = ::open(QFile::encodeName(state_path(name)).constData(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, bytes.constData(), size_t(bytes.size()));
  ::close(fd);
#else
  QFile f(state_path(name));
  if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write(bytes);
#endif
}

void record_pid(const char* role, qint64 pid) {
  append_to(QStringLiteral("pids.log"), QByteArray(role) + ' ' + QByteArray::number(pid));
}

int hang_seconds() {
  return g_state.value(QStringLiteral("hang_seconds")).toInt(30);
}

// Hangs like a stuck adb: it and a child of its own sleep past any time limit, both holding
// the output pipes, so only ending the whole process group frees the caller.
[[noreturn]] void hang() {
#ifdef Q_OS_UNIX
  const pid_t child = ::fork();
  if (child == 0) {
    ::sleep(static_cast<unsigned>(hang_seconds()));
    ::_exit(0);
  }
  record_pid("hang", ::getpid());
  if (child > 0) record_pid("hang_child", child);
#endif
  QThread::sleep(static_cast<unsigned long>(hang_seconds()));
  std::exit(0);
}

// Leaves a server behind, as adb does when it has to start one: a detached process in a
// session of its own that keeps the caller's output pipes open after this program ends.
void leave_daemon() {
#ifdef Q_OS_UNIX
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::sleep(static_cast<unsigned>(hang_seconds()));
    ::_exit(0);
  }
  if (child > 0) record_pid("daemon", child);
#endif
}

QJsonArray devices() {
  return g_state.value(QStringLiteral("devices")).toArray();
}

QString field(const QJsonObject& o, const char* key, const QString& fallback = {}) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : fallback;
}

// What a command changed on a tablet, for tests that look at the bench afterwards.
void record_effect(const QJsonObject& d, const QStringList& words) {
  append_to(QStringLiteral("effects.log"),
            QJsonDocument(QJsonArray::fromStringList(QStringList{field(d, "serial")} + words))
                .toJson(QJsonDocument::Compact));
}

bool unplugged(const QJsonObject& d) {
  return field(d, "fault") == QLatin1String("unplugged");
}

// A tablet's transport id: its own when the state gives one, else its place in the list.
int transport_id(const QJsonObject& d, int position) {
  return d.value(QStringLiteral("transport_id")).toInt(position);
}

// The device lines of `devices -l`, without its header: what track-devices sends too.
QString device_lines() {
  QString text;
  int id = 0;
  for (const QJsonValue& v : devices()) {
    const QJsonObject d = v.toObject();
    ++id;
    if (unplugged(d)) continue;
    QString line = field(d, "serial");
    if (line.size() < 22) line += QString(22 - line.size(), QLatin1Char(' '));
    line += QLatin1Char(' ') + field(d, "state", QStringLiteral("device"));
    line += QLatin1Char(' ') + field(d, "usb", QStringLiteral("usb:1-%1").arg(id));
    if (d.contains(QStringLiteral("product")))
      line += QStringLiteral(" product:") + field(d, "product");
    if (d.contains(QStringLiteral("model"))) line += QStringLiteral(" model:") + field(d, "model");
    if (d.contains(QStringLiteral("device")))
      line += QStringLiteral(" device:") + field(d, "device");
    line += QStringLiteral(" transport_id:%1").arg(transport_id(d, id));
    text += line + QLatin1Char('\n');
  }
  return text;
}

int devices_command() {
  if (g_state.value(QStringLiteral("daemon_notice")).toBool()) {
    err(QStringLiteral("* daemon not running; starting now at tcp:5037\n"));
    err(QStringLiteral("* daemon started successfully\n"));
  }
  const QString hold = g_state.value(QStringLiteral("list_hold")).toString();
  for (int i = 0; !hold.isEmpty() && QFileInfo::exists(hold) && i < 2000; ++i) QThread::msleep(10);
  const QString fault = g_state.value(QStringLiteral("devices_fault")).toString();
  if (fault == QLatin1String("hang")) hang();
  if (fault == QLatin1String("silent")) return 0;
  if (fault == QLatin1String("daemon_holds_pipe")) leave_daemon();

  out(QStringLiteral("List of devices attached\n") + device_lines() + QLatin1Char('\n'));
  return 0;
}

void load_state();

// `track-devices -l`: the list, then a new one whenever the bench changes, each as four hex
// digits of length and the lines. While "list_hold" names a file that exists nothing is sent
// yet; when "track_generation" changes from what it was at the start the stream ends, as when
// the adb server is killed.
int track_devices_command() {
  record_pid("track", QCoreApplication::applicationPid());
#ifdef Q_OS_UNIX
  const pid_t parent = ::getppid();
#endif
  const int generation = g_state.value(QStringLiteral("track_generation")).toInt(0);
  QByteArray sent;
  bool first = true;
  for (;;) {
#ifdef Q_OS_UNIX
    if (::getppid() != parent) return 0;  // the caller is gone
#endif
    load_state();
    if (g_state.value(QStringLiteral("track_generation")).toInt(0) != generation) return 0;
    const QString hold = g_state.value(QStringLiteral("list_hold")).toString();
    if (hold.isEmpty() || !QFileInfo::exists(hold)) {
      const QByteArray lines = device_lines().toUtf8();
      if (first || lines != sent) {
        write(stdout, QByteArray::number(lines.size(), 16).rightJustified(4, '0') + lines);
        sent = lines;
        first = false;
      }
    }
    QThread::msleep(50);
  }
}

// The device a command is for (by `-s` serial, `-t` transport id, or the only one), or an
// exit code after adb's own complaint. A serial that two tablets share picks neither.
bool find_target(const QString& serial, const QString& transport, QJsonObject* target, int* code) {
  QList<QJsonObject> matches;
  int position = 0;
  for (const QJsonValue& v : devices()) {
    const QJsonObject d = v.toObject();
    ++position;
    if (unplugged(d)) continue;
    const bool wanted = !transport.isEmpty()
                            ? QString::number(transport_id(d, position)) == transport
                            : serial.isEmpty() || field(d, "serial") == serial;
    if (wanted) matches << d;
  }
  if (matches.isEmpty()) {
    if (!transport.isEmpty())
      err(QStringLiteral("adb: no device with transport id '%1'\n").arg(transport));
    else
      err(serial.isEmpty() ? QStringLiteral("adb: no devices/emulators found\n")
                           : QStringLiteral("adb: device '%1' not found\n").arg(serial));
    *code = 1;
    return false;
  }
  if (matches.size() > 1) {
    err(QStringLiteral("adb: more than one device/emulator\n"));
    *code = 1;
    return false;
  }
  const QJsonObject d = matches.first();
  const QString state = field(d, "state", QStringLiteral("device"));
  if (state == QLatin1String("unauthorized")) {
    err(QStringLiteral(
        "adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb "
        "kill-server' if that seems wrong.\nOtherwise check for a confirmation dialog on your "
        "device.\n"));
    *code = 1;
    return false;
  }
  if (state == QLatin1String("offline")) {
    err(QStringLiteral("adb: device offline\n"));
    *code = 1;
    return false;
  }
  if (state.startsWith(QLatin1String("no permissions"))) {
    err(
        QStringLiteral("adb: insufficient permissions for device: user in plugdev group; are "
                       "your udev rules wrong?\nSee [http://developer.android.com/tools/"
                       "device.html] for more information\n"));
    *code = 1;
    return false;
  }
  if (state != QLatin1String("device")) {
    err(QStringLiteral("adb: device still %1\n").arg(state));
    *code = 1;
    return false;
  }
  *target = d;
  return true;
}

// Answers of `dpm set-device-owner`: {stdout, stderr, exit code} as a current tablet gives them.
struct Answer {
  QString out;
  QString err;
  int code;
};

Answer dpm_answer(const QJsonObject& d, const QString& component) {
  const QString mode = field(d, "dpm", QStringLiteral("success"));
  const QString info = QStringLiteral("ComponentInfo{%1}").arg(component);
  const QString trace = QStringLiteral(
      "\tat android.os.Parcel.createExceptionOrNull(Parcel.java:2425)\n"
      "\tat android.os.Parcel.createException(Parcel.java:2409)\n"
      "\tat android.os.Parcel.readException(Parcel.java:2392)\n"
      "\tat android.os.Parcel.readException(Parcel.java:2334)\n"
      "\tat android.app.admin.IDevicePolicyManager$Stub$Proxy.setDeviceOwner"
      "(IDevicePolicyManager.java:8546)\n"
      "\tat com.android.commands.dpm.Dpm.runSetDeviceOwner(Dpm.java:205)\n"
      "\tat com.android.commands.dpm.Dpm.onRun(Dpm.java:115)\n"
      "\tat com.android.internal.os.BaseCommand.run(BaseCommand.java:60)\n"
      "\tat com.android.commands.dpm.Dpm.main(Dpm.java:41)\n"
      "\tat com.android.internal.os.RuntimeInit.nativeFinishInit(Native Method)\n"
      "\tat com.android.internal.os.RuntimeInit.main(RuntimeInit.java:399)\n");
  if (mode == QLatin1String("success")) {
    return {QStringLiteral("Success: Device owner set to package %1\n"
                           "Active admin set to component {%2}\n")
                .arg(info, component),
            {},
            0};
  }
  if (mode == QLatin1String("admin_only"))
    return {QStringLiteral("Active admin set to component {%1}\n").arg(component), {}, 0};
  if (mode == QLatin1String("accounts")) {
    return {{},
            QStringLiteral("java.lang.IllegalStateException: Not allowed to set the device owner "
                           "because there are already some accounts on the device\n") +
                trace,
            255};
  }
  if (mode == QLatin1String("already_owner")) {
    return {{},
            QStringLiteral("java.lang.IllegalStateException: Trying to set the device owner, but "
                           "device owner is already set.\n") +
                trace,
            255};
  }
  if (mode == QLatin1String("unknown_admin")) {
    return {{},
            QStringLiteral(
                "usage: dpm [subcommand] [options]\n"
                "usage: dpm set-active-admin [ --user <USER_ID> | current ] <COMPONENT>\n"
                "usage: dpm set-device-owner [ --user <USER_ID> | current *EXPERIMENTAL* ] "
                "[ --name <NAME> ] <COMPONENT>\n"
                "usage: dpm set-profile-owner [ --user <USER_ID> | current ] [ --name <NAME> ] "
                "<COMPONENT>\n"
                "usage: dpm remove-active-admin [ --user <USER_ID> | current ] [ --name <NAME> ] "
                "<COMPONENT>\n\n"
                "dpm set-active-admin: Sets the given component as active admin for an existing "
                "user.\n\n"
                "dpm set-device-owner: Sets the given component as active admin, and its package "
                "as device owner.\n\n"
                "dpm set-profile-owner: Sets the given component as active admin and profile "
                "owner for an existing user.\n\n"
                "dpm remove-active-admin: Disables an active admin, the admin must have declared "
                "android:testOnly in the application in its manifest. This will also remove "
                "device and profile owners.\n\n"
                "Error: Unknown admin: %1\n")
                .arg(info),
            0};
  }
  return {{}, QStringLiteral("Error: unknown dpm mode %1\n").arg(mode), 1};
}

// One word as the tablet's shell reads it back: single quotes removed, '\'' as a quote.
QString unquote(const QString& word) {
  if (!word.startsWith(QLatin1Char('\''))) return word;
  QString text = word;
  text.replace(QStringLiteral("'\\''"), QStringLiteral("\x01"));
  text.remove(QLatin1Char('\''));
  text.replace(QLatin1Char('\x01'), QLatin1Char('\''));
  return text;
}

int shell_command(const QJsonObject& d, const QStringList& words) {
  // adb joins the words with spaces and the tablet's shell reads them again.
  const QString command = words.join(QLatin1Char(' '));
  Answer a{{}, {}, 0};
  const QJsonObject responses = d.value(QStringLiteral("responses")).toObject();
  const QString key = QStringLiteral("shell ") + command;
  if (responses.contains(key)) {
    const QJsonObject r = responses.value(key).toObject();
    if (r.value(QStringLiteral("hang")).toBool()) hang();
    a = {field(r, "out"), field(r, "err"), r.value(QStringLiteral("code")).toInt(0)};
  } else if (command == QLatin1String("pm list packages -3")) {
    for (const QJsonValue& p : d.value(QStringLiteral("packages")).toArray())
      a.out +=
          QStringLiteral("package:%1\n").arg(p.toObject().value(QStringLiteral("name")).toString());
  } else if (words.size() > 3 && words[0] == QLatin1String("stat") &&
             words[1] == QLatin1String("-c") && words[2] == QLatin1String("%s")) {
    // One size per file, as toybox prints them; a missing file is complained about.
    const QJsonObject files = d.value(QStringLiteral("files")).toObject();
    for (const QString& word : words.mid(3)) {
      const QString path = unquote(word);
      QFileInfo blob(state_path(files.value(path).toString()));
      if (!files.contains(path) || !blob.isFile()) {
        a.err += QStringLiteral("stat: '%1': No such file or directory\n").arg(path);
        a.code = 1;
        continue;
      }
      a.out += QStringLiteral("%1\n").arg(blob.size());
    }
  } else if (command.startsWith(QLatin1String("pm path "))) {
    const QString name = command.mid(8);
    a.code = 1;
    for (const QJsonValue& p : d.value(QStringLiteral("packages")).toArray()) {
      const QJsonObject pkg = p.toObject();
      if (pkg.value(QStringLiteral("name")).toString() != name) continue;
      a.code = 0;
      for (const QJsonValue& path : pkg.value(QStringLiteral("paths")).toArray())
        a.out += QStringLiteral("package:%1\n").arg(path.toString());
    }
  } else if (words.size() == 3 && words[0] == QLatin1String("dpm") &&
             words[1] == QLatin1String("set-device-owner")) {
    a = dpm_answer(d, words[2]);
    if (field(d, "dpm", QStringLiteral("success")) == QLatin1String("success"))
      record_effect(d, {QStringLiteral("device-owner"), words[2]});
  } else {
    a = {{},
         QStringLiteral("/system/bin/sh: %1: inaccessible or not found\n").arg(words.value(0)),
         127};
  }
  if (d.value(QStringLiteral("legacy_shell")).toBool()) {
    // Before Android 7 adb shell has one channel and always ends with 0.
    out(a.out + a.err);
    return 0;
  }
  out(a.out);
  err(a.err);
  return a.code;
}

QString speed_line(const QString& remote, qint64 size) {
  const double seconds = std::max(0.001, static_cast<double>(size) / (30.2 * 1024 * 1024));
  return QStringLiteral("%1: 1 file pulled, 0 skipped. 30.2 MB/s (%2 bytes in %3s)\n")
      .arg(remote)
      .arg(size)
      .arg(seconds, 0, 'f', 3);
}

int pull_command(const QJsonObject& d, const QStringList& rest) {
  if (rest.size() != 2) {
    err(QStringLiteral("adb: usage: adb pull [-a] REMOTE... LOCAL\n"));
    return 1;
  }
  const QString remote = rest[0];
  QString local = rest[1];
  const QJsonObject files = d.value(QStringLiteral("files")).toObject();
  if (!files.contains(remote)) {
    err(QStringLiteral("adb: error: failed to stat remote object '%1': No such file or "
                       "directory\n")
            .arg(remote));
    return 1;
  }
  QFile blob(state_path(files.value(remote).toString()));
  if (!blob.open(QIODevice::ReadOnly)) {
    err(QStringLiteral("adb: error: failed to stat remote object '%1': No such file or "
                       "directory\n")
            .arg(remote));
    return 1;
  }
  const QByteArray bytes = blob.readAll();
  if (QFileInfo(local).isDir()) local = QDir(local).filePath(QFileInfo(remote).fileName());
  QFile target(local);
  if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    err(QStringLiteral("adb: error: cannot create '%1': No such file or directory\n").arg(local));
    return 1;
  }
  if (d.value(QStringLiteral("hang_pull_files")).toArray().contains(remote)) {
    // Half the file arrives, then nothing more, and adb says nothing through a pipe.
    target.write(bytes.constData(), bytes.size() / 2);
    target.flush();
    hang();
  }
  const bool terminal = field(d, "pull_mode") == QLatin1String("terminal");
  const bool fail = field(d, "fault") == QLatin1String("fail_pull") ||
                    d.value(QStringLiteral("fail_pull_files")).toArray().contains(remote);
  // "pull_ms" spreads the whole pull over that time, as a large file over USB arrives.
  const int pull_ms = d.value(QStringLiteral("pull_ms")).toInt(0);
  const int step_ms = pull_ms > 0 ? pull_ms / 20 : d.value(QStringLiteral("pull_step_ms")).toInt(0);
  const int stop_at = fail ? 50 : 100;
  qsizetype written = 0;
  for (int percent = 0; percent <= stop_at; percent += 5) {
    const qsizetype upto = bytes.size() * percent / 100;
    target.write(bytes.constData() + written, upto - written);
    target.flush();
    written = upto;
    if (terminal) out(QStringLiteral("\r[%1%] %2").arg(percent, 3).arg(remote));
    if (step_ms > 0) QThread::msleep(static_cast<unsigned long>(step_ms));
  }
  target.close();
  if (terminal) out(QStringLiteral("\r"));
  if (fail) {
    err(QStringLiteral("adb: error: failed to copy '%1' to '%2': no response: Connection reset "
                       "by peer\n")
            .arg(remote, local));
    return 1;
  }
  out(speed_line(remote, bytes.size()));
  return 0;
}

QString install_failure(const QJsonObject& d) {
  return field(d, "install_failure", QStringLiteral("INSTALL_FAILED_VERSION_DOWNGRADE"));
}

// Refused as a whole: the tablet's fault, or one of the files is named in "refuse_apks".
bool refuses(const QJsonObject& d, const QStringList& files) {
  if (field(d, "fault") == QLatin1String("refuse_install")) return true;
  const QJsonArray names = d.value(QStringLiteral("refuse_apks")).toArray();
  for (const QString& f : files)
    if (names.contains(QFileInfo(f).fileName())) return true;
  return false;
}

// Options before the files (-r, -t, -d, ...) are taken and ignored.
QStringList install_files(const QStringList& rest) {
  QStringList files;
  for (const QString& a : rest)
    if (!a.startsWith(QLatin1Char('-'))) files << a;
  return files;
}

bool files_exist(const QStringList& files) {
  for (const QString& f : files) {
    if (!QFileInfo(f).isFile()) {
      err(QStringLiteral("adb: failed to stat %1: No such file or directory\n").arg(f));
      return false;
    }
  }
  return true;
}

// An install on a tablet with "install_hold" waits while that file exists (at most 20 s), so a
// test can change the bench while a job is known to be in the middle of its device list.
// "install_ms" is the tablet's own work on an install (verifying, optimising), slept through.
void wait_while_held(const QJsonObject& d) {
  const QString hold = field(d, "install_hold");
  for (int i = 0; !hold.isEmpty() && QFileInfo::exists(hold) && i < 2000; ++i) QThread::msleep(10);
  const int ms = d.value(QStringLiteral("install_ms")).toInt(0);
  if (ms > 0) QThread::msleep(std::min(ms, 60000));
}

int install_command(const QJsonObject& d, const QStringList& rest) {
  const QStringList files = install_files(rest);
  if (files.size() != 1) {
    err(QStringLiteral("adb: install requires an apk argument\n"));
    return 1;
  }
  if (!files_exist(files)) return 1;
  out(QStringLiteral("Performing Streamed Install\n"));
  wait_while_held(d);
  if (refuses(d, files)) {
    err(QStringLiteral("adb: failed to install %1: Failure [%2]\n")
            .arg(files[0], install_failure(d)));
    return 1;
  }
  record_effect(d, QStringList{QStringLiteral("install")} + files);
  out(QStringLiteral("Success\n"));
  return 0;
}

int install_multiple_command(const QJsonObject& d, const QStringList& rest) {
  const QStringList files = install_files(rest);
  if (files.isEmpty()) {
    err(QStringLiteral("adb: need at least one APK file on command line\n"));
    return 1;
  }
  if (!files_exist(files)) return 1;
  wait_while_held(d);
  if (refuses(d, files)) {
    err(QStringLiteral("adb: failed to finalize session\nFailure [%1]\n").arg(install_failure(d)));
    return 1;
  }
  record_effect(d, QStringList{QStringLiteral("install-multiple")} + files);
  out(QStringLiteral("Success\n"));
  return 0;
}

void load_state() {
  g_state_dir = qEnvironmentVariable("VEK_FAKE_ADB_STATE");
  if (g_state_dir.isEmpty()) return;
  QFile f(state_path(QStringLiteral("state.json")));
  if (f.open(QIODevice::ReadOnly)) g_state = QJsonDocument::fromJson(f.readAll()).object();
}

}  // namespace

int main(int argc, char** argv) {
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  load_state();
  append_to(QStringLiteral("calls.log"),
            QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact));

  QString serial;
  QString transport;
  if (args.size() >= 2 && args[0] == QLatin1String("-s")) {
    serial = args[1];
    args = args.mid(2);
  } else if (args.size() >= 2 && args[0] == QLatin1String("-t")) {
    transport = args[1];
    args = args.mid(2);
  }
  if (args.isEmpty()) {
    err(QStringLiteral("adb: no command given\n"));
    return 1;
  }
  const QString command = args[0];
  const QStringList rest = args.mid(1);

  if (command == QLatin1String("devices")) return devices_command();
  if (command == QLatin1String("track-devices")) return track_devices_command();
  if (command == QLatin1String("version")) {
    out(QStringLiteral("Android Debug Bridge version 1.0.41\nVersion 34.0.4-fake\n"));
    return 0;
  }
  if (command == QLatin1String("kill-server") || command == QLatin1String("start-server")) return 0;

  QJsonObject device;
  int code = 0;
  if (!find_target(serial, transport, &device, &code)) return code;
  const QString fault = field(device, "fault");
  if (fault == QLatin1String("hang")) hang();
  if (fault == QLatin1String("silent")) return 0;

  if (command == QLatin1String("shell")) return shell_command(device, rest);
  if (command == QLatin1String("pull")) return pull_command(device, rest);
  if (command == QLatin1String("install")) return install_command(device, rest);
  if (command == QLatin1String("install-multiple")) return install_multiple_command(device, rest);
  err(QStringLiteral("adb: unknown command %1\n").arg(command));
  return 1;
}
