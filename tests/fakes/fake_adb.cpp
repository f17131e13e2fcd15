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
#include <optional>

#include "device_answers.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace device = vek::test::device;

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
// adb prints its own messages through a buffered standard output, which reaches a pipe only
// when adb ends, after everything it wrote to standard error meanwhile; what the tablet sends
// (shell output) and progress on a terminal are written as they come.
QByteArray g_pending;
void out(const QString& text) {
  g_pending += encode(text);
}
void flush_out() {
  if (!g_pending.isEmpty()) write(stdout, g_pending);
  g_pending.clear();
}
void live(const QString& text) {
  flush_out();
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

// The tablet's device owner: the one the state gives, else the last one a command set.
std::optional<QString> current_owner(const QJsonObject& d) {
  if (const QString owner = field(d, "owner"); !owner.isEmpty()) return owner;
  QFile f(state_path(QStringLiteral("effects.log")));
  std::optional<QString> owner;
  if (!f.open(QIODevice::ReadOnly)) return owner;
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QJsonArray e = QJsonDocument::fromJson(line).array();
    if (e.size() == 3 && e[0].toString() == field(d, "serial") &&
        e[1].toString() == QLatin1String("device-owner"))
      owner = e[2].toString();
  }
  return owner;
}

// Before Android 7: the shell runs on a terminal, and installs go by push and `pm install`.
bool legacy(const QJsonObject& d) {
  return d.value(QStringLiteral("legacy_shell")).toBool();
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
    const QString usb = field(d, "usb", QStringLiteral("usb:1-%1").arg(id));
    if (!usb.isEmpty()) line += QLatin1Char(' ') + usb;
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

// What adb says when a command's tablet cannot be used, in the shape each command gives it:
// install and pull first ask the server for the tablet's features, and install-multiple then
// tries to open its session anyway.
int complain(const QString& command, const QString& problem) {
  if (command == QLatin1String("install")) {
    out(QStringLiteral("Performing Push Install\nadb: error: failed to get feature set: %1\n")
            .arg(problem));
    err(QStringLiteral("error: %1\n").arg(problem));
    return 255;
  }
  if (command == QLatin1String("install-multiple")) {
    err(QStringLiteral("error: %1\nadb: connect error for create: %1\n").arg(problem));
    return 1;
  }
  if (command == QLatin1String("pull")) {
    out(QStringLiteral("adb: error: failed to get feature set: %1\n").arg(problem));
    return 1;
  }
  err(QStringLiteral("error: %1\n").arg(problem));
  return 1;
}

// Why the device a command is for (by `-s` serial, `-t` transport id, or the only one) cannot
// be used, if it cannot. A serial that two tablets share picks neither.
std::optional<QString> find_target(const QString& serial, const QString& transport,
                                   QJsonObject* target) {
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
      return QStringLiteral("no device with transport id '%1'").arg(transport);
    return serial.isEmpty() ? QStringLiteral("no devices/emulators found")
                            : QStringLiteral("device '%1' not found").arg(serial);
  }
  if (matches.size() > 1) return QStringLiteral("more than one device/emulator");
  const QJsonObject d = matches.first();
  const QString state = field(d, "state", QStringLiteral("device"));
  if (state == QLatin1String("unauthorized")) {
    return QStringLiteral(
        "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb "
        "kill-server' if that seems wrong.\nOtherwise check for a confirmation dialog on your "
        "device.");
  }
  if (state == QLatin1String("offline")) return QStringLiteral("device offline");
  if (state.startsWith(QLatin1String("no permissions"))) {
    return QStringLiteral(
        "insufficient permissions for device: user in plugdev group; are your udev rules "
        "wrong?\nSee [http://developer.android.com/tools/device.html] for more information");
  }
  if (state != QLatin1String("device")) return QStringLiteral("device still %1").arg(state);
  *target = d;
  return std::nullopt;
}

using device::Answer;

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
        a.err += device::stat_missing(path);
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
    QString mode = field(d, "dpm", QStringLiteral("success"));
    // A tablet takes one device owner: the next call is refused, whoever it names.
    if (mode == QLatin1String("success") && current_owner(d))
      mode = QStringLiteral("already_owner");
    a = device::dpm_answer(mode, words[2]);
    if (mode == QLatin1String("success"))
      record_effect(d, {QStringLiteral("device-owner"), words[2]});
  } else if (command == QLatin1String("dumpsys device_policy")) {
    a = {device::device_policy_dump(current_owner(d)), {}, 0};
  } else {
    a = {{}, device::not_found(words.value(0), legacy(d)), 127};
  }
  if (legacy(d)) {
    live(device::terminal_text(a.out, a.err));
    return 0;
  }
  live(a.out);
  err(a.err);
  return a.code;
}

// adb's closing line of one transfer: "{path}: 1 file pulled, 0 skipped. ..." (or pushed).
QString speed_line(const QString& path, qint64 size, const char* done = "pulled") {
  const double seconds = std::max(0.001, static_cast<double>(size) / (30.2 * 1024 * 1024));
  return QStringLiteral("%1: 1 file %2, 0 skipped. 30.2 MB/s (%3 bytes in %4s)\n")
      .arg(path, QLatin1String(done))
      .arg(size)
      .arg(seconds, 0, 'f', 3);
}

// adb's own pull complaints go to standard output, as its progress does.
int pull_command(const QJsonObject& d, const QStringList& rest) {
  if (rest.size() != 2) {
    err(QStringLiteral("adb: usage: adb pull [-a] REMOTE... LOCAL\n"));
    return 1;
  }
  const QString remote = rest[0];
  QString local = rest[1];
  const QJsonObject files = d.value(QStringLiteral("files")).toObject();
  QFile blob(state_path(files.value(remote).toString()));
  if (!files.contains(remote) || !blob.open(QIODevice::ReadOnly)) {
    // Before Android 7 the tablet's older stat gives no reason.
    out(legacy(d) ? QStringLiteral("adb: error: remote object '%1' does not exist\n").arg(remote)
                  : QStringLiteral("adb: error: failed to stat remote object '%1': No such file "
                                   "or directory\n")
                        .arg(remote));
    return 1;
  }
  const QByteArray bytes = blob.readAll();
  if (QFileInfo(local).isDir()) local = QDir(local).filePath(QFileInfo(remote).fileName());
  QFile target(local);
  if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    out(QStringLiteral("adb: error: cannot create file/directory '%1': No such file or "
                       "directory\n")
            .arg(local));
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
    if (terminal) live(QStringLiteral("\r[%1%] %2").arg(percent, 3).arg(remote));
    if (step_ms > 0) QThread::msleep(static_cast<unsigned long>(step_ms));
  }
  target.close();
  if (terminal) live(QStringLiteral("\r"));
  if (fail) {
    // The tablet answered FAIL half-way: adb says why, then repeats its last progress line
    // through a pipe, and deletes what it wrote.
    target.remove();
    out(QStringLiteral("adb: error: failed to copy '%1' to '%2': remote read failed: I/O error\n")
            .arg(remote, local));
    if (!terminal) out(QStringLiteral("[%1%] %2\n").arg(stop_at, 3).arg(remote));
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

// An install on a tablet with "install_hold" waits while that file exists (at most 20 s), so a
// test can change the bench while a job is known to be in the middle of its device list.
// "install_ms" is the tablet's own work on an install (verifying, optimising), slept through.
void wait_while_held(const QJsonObject& d) {
  const QString hold = field(d, "install_hold");
  for (int i = 0; !hold.isEmpty() && QFileInfo::exists(hold) && i < 2000; ++i) QThread::msleep(10);
  const int ms = d.value(QStringLiteral("install_ms")).toInt(0);
  if (ms > 0) QThread::msleep(std::min(ms, 60000));
}

// Before Android 7 adb pushes the APK to /data/local/tmp and runs `pm install` in the tablet's
// shell: the shell's answer comes through as it is, and the exit code is 0 even on a refusal.
int push_install(const QJsonObject& d, const QString& file) {
  out(QStringLiteral("Performing Push Install\n"));
  if (!QFileInfo(file).isFile()) {
    out(QStringLiteral("adb: error: cannot stat '%1': No such file or directory\n").arg(file));
    return 255;
  }
  out(speed_line(file, QFileInfo(file).size(), "pushed"));
  wait_while_held(d);
  const QString pushed = QStringLiteral("/data/local/tmp/") + QFileInfo(file).fileName();
  const bool refused = refuses(d, {file});
  live(device::terminal_text(
      QStringLiteral("\tpkg: %1\n%2\n")
          .arg(pushed, refused ? QStringLiteral("Failure [%1]").arg(install_failure(d))
                               : QStringLiteral("Success")),
      {}));
  if (!refused) record_effect(d, {QStringLiteral("install"), file});
  return 0;
}

int install_command(const QJsonObject& d, const QStringList& rest) {
  const QStringList files = install_files(rest);
  if (files.size() != 1) {
    err(QStringLiteral("adb: install requires an apk argument\n"));
    return 1;
  }
  if (legacy(d)) return push_install(d, files[0]);
  out(QStringLiteral("Performing Streamed Install\n"));
  if (!QFileInfo(files[0]).isFile()) {
    err(QStringLiteral("adb: failed to stat %1: No such file or directory\n").arg(files[0]));
    return 1;
  }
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
  for (const QString& f : files) {
    if (!QFileInfo(f).isFile()) {
      err(QStringLiteral("adb: failed to stat \"%1\": No such file or directory\n").arg(f));
      return 1;
    }
  }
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

int run(QStringList args) {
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
  if (const std::optional<QString> problem = find_target(serial, transport, &device))
    return complain(command, *problem);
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

}  // namespace

int main(int argc, char** argv) {
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  const int code = run(args);
  flush_out();
  return code;
}
