#include "fakes/fake_adb_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <stdexcept>

#include "adb.h"

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

namespace vek::test {

namespace {

#ifdef VEK_FAKE_ADB
const QString FAKE_PROGRAM = QStringLiteral(VEK_FAKE_ADB);
#else
const QString FAKE_PROGRAM;
#endif

// Optional fields are left out when unset, so the fake can tell "not given" from "given but
// empty": an unset usb gets a port by position, while an empty one lists none.
QJsonObject to_json(const FakeDevice& d) {
  QJsonObject o;
  o.insert(QStringLiteral("serial"), d.serial);
  o.insert(QStringLiteral("state"), d.state);
  if (d.model) o.insert(QStringLiteral("model"), *d.model);
  if (d.product) o.insert(QStringLiteral("product"), *d.product);
  if (d.device) o.insert(QStringLiteral("device"), *d.device);
  if (d.transport_id) o.insert(QStringLiteral("transport_id"), *d.transport_id);
  if (d.usb) o.insert(QStringLiteral("usb"), *d.usb);
  o.insert(QStringLiteral("fault"), d.fault);
  o.insert(QStringLiteral("dpm"), d.dpm);
  if (d.owner) o.insert(QStringLiteral("owner"), *d.owner);
  o.insert(QStringLiteral("legacy_shell"), d.legacy_shell);
  o.insert(QStringLiteral("install_failure"), d.install_failure);
  o.insert(QStringLiteral("pull_mode"), d.pull_mode);
  o.insert(QStringLiteral("pull_step_ms"), d.pull_step_ms);
  o.insert(QStringLiteral("pull_ms"), d.pull_ms);
  o.insert(QStringLiteral("fail_pull_files"), QJsonArray::fromStringList(d.fail_pull_files));
  o.insert(QStringLiteral("hang_pull_files"), QJsonArray::fromStringList(d.hang_pull_files));
  o.insert(QStringLiteral("refuse_apks"), QJsonArray::fromStringList(d.refuse_apks));
  o.insert(QStringLiteral("install_hold"), d.install_hold);
  o.insert(QStringLiteral("install_ms"), d.install_ms);
  QJsonArray packages;
  for (const auto& p : d.packages) {
    packages.append(QJsonObject{{QStringLiteral("name"), p.name},
                                {QStringLiteral("paths"), QJsonArray::fromStringList(p.paths)}});
  }
  o.insert(QStringLiteral("packages"), packages);
  QJsonObject files;
  for (auto it = d.files.cbegin(); it != d.files.cend(); ++it) files.insert(it.key(), it.value());
  o.insert(QStringLiteral("files"), files);
  QJsonObject responses;
  for (auto it = d.responses.cbegin(); it != d.responses.cend(); ++it) {
    responses.insert(it.key(), QJsonObject{{QStringLiteral("out"), it->out},
                                           {QStringLiteral("err"), it->err},
                                           {QStringLiteral("code"), it->code},
                                           {QStringLiteral("hang"), it->hang}});
  }
  o.insert(QStringLiteral("responses"), responses);
  return o;
}

// Only processes that run the fake program are ever signalled.
bool runs_fake(qint64 pid) {
  const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
  // Both lookups yield an empty string on failure, so without the emptiness check a process that
  // cannot be inspected would match a fake program that is gone from disk.
  return !exe.isEmpty() && exe == QFileInfo(FAKE_PROGRAM).canonicalFilePath();
}

}  // namespace

bool process_alive(qint64 pid) {
#ifdef Q_OS_UNIX
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  // "pid (name) S ...": the state follows the closing parenthesis.
  const qsizetype close = text.lastIndexOf(')');
  // The name may itself contain parentheses, hence the search from the end. In "42 (fake) S 1" the
  // last one is at index 8 and the state at 10; text too short to hold a state counts as ended.
  if (close < 0 || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
#else
  Q_UNUSED(pid);
  return false;
#endif
}

// The state is saved before anything process-wide changes: if that throws, no destructor runs, and
// the adb location and environment are still as they were.
FakeAdb::FakeAdb() {
  if (FAKE_PROGRAM.isEmpty()) throw std::runtime_error("the fake adb was not built");
  previous_location_ = adb::adb_location();
  save();
  qputenv("VEK_FAKE_ADB_STATE", dir_.path().toUtf8());
  adb::set_adb_location(FAKE_PROGRAM);
  // A new bench: tablets of an earlier test are not this one's.
  adb::forget_identities();
}

// The logs are still readable here because the temporary folder is a member, removed only after
// this body has finished.
FakeAdb::~FakeAdb() {
  adb::set_adb_location(previous_location_);
  qunsetenv("VEK_FAKE_ADB_STATE");
#ifdef Q_OS_UNIX
  for (const auto& [role, pid] : pids()) {
    // The log keeps ids of processes that have since ended, and the system may have given such an
    // id to an unrelated program, so the executable is checked too.
    if (process_alive(pid) && runs_fake(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
#endif
}

void FakeAdb::save() const {
  QJsonArray list;
  // List order matters: a tablet's position supplies its transport id and port where those are
  // unset.
  for (const FakeDevice& d : devices) list.append(to_json(d));
  const QJsonObject state{{QStringLiteral("daemon_notice"), daemon_notice},
                          {QStringLiteral("devices_fault"), devices_fault},
                          {QStringLiteral("hang_seconds"), hang_seconds},
                          {QStringLiteral("list_hold"), list_hold},
                          {QStringLiteral("track_generation"), track_generation},
                          {QStringLiteral("devices"), list}};
  // Written beside and renamed over the old file in one step, so a fake running meanwhile
  // reads either the old state or the new one, never half a file or none.
  const QString path = QDir(dir_.path()).filePath(QStringLiteral("state.json"));
  QFile tmp(path + QStringLiteral(".tmp"));
  if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error("cannot write the fake adb state");
  tmp.write(QJsonDocument(state).toJson());
  // Closing flushes the buffered text; renaming earlier could publish a truncated state.
  tmp.close();
#ifdef Q_OS_UNIX
  // The plain C call is used because it replaces an existing target, which QFile::rename refuses
  // to do.
  if (::rename(QFile::encodeName(tmp.fileName()).constData(), QFile::encodeName(path).constData()))
    throw std::runtime_error("cannot replace the fake adb state");
#else
  QFile::remove(path);
  QFile::rename(tmp.fileName(), path);
#endif
}

// Serials are not checked for duplicates, so a test can set up two tablets that share one. Changes
// made through the returned reference need another save().
FakeDevice& FakeAdb::add_device(const QString& serial, const std::optional<QString>& model,
                                const QString& state) {
  FakeDevice d;
  d.serial = serial;
  d.model = model;
  d.state = state;
  devices.append(d);
  save();
  return devices.last();
}

// Throws std::invalid_argument for an unknown serial, so the setters built on it stop before
// saving. With a shared serial, later tablets are reachable only through the list itself.
FakeDevice& FakeAdb::device(const QString& serial) {
  for (FakeDevice& d : devices)
    if (d.serial == serial) return d;
  throw std::invalid_argument("no fake tablet " + serial.toStdString());
}

void FakeAdb::set_fault(const QString& serial, const QString& fault) {
  device(serial).fault = fault;
  save();
}

void FakeAdb::set_dpm(const QString& serial, const QString& mode) {
  device(serial).dpm = mode;
  save();
}

// The blob is written and closed before the state names it, so a fake running meanwhile never
// finds an entry without its content. Adding the same remote path again points it to a new blob.
void FakeAdb::add_file(const QString& serial, const QString& remote, const QByteArray& content) {
  QDir(dir_.path()).mkpath(QStringLiteral("blobs"));
  // The counter is raised first, so the files are blobs/1.bin, blobs/2.bin and so on, whichever
  // tablet they belong to.
  const QString blob = QStringLiteral("blobs/%1.bin").arg(++blobs_);
  QFile f(QDir(dir_.path()).filePath(blob));
  if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write a fake file");
  f.write(content);
  f.close();
  device(serial).files.insert(remote, blob);
  save();
}

// The package is recorded after its files, so it is never listed while its APKs are missing. Two
// APKs mean three saves: one per file and one for the package.
void FakeAdb::add_package(const QString& serial, const QString& name,
                          const QList<QPair<QString, QByteArray>>& apks) {
  FakeDevice::Package p{name, {}};
  for (const auto& [remote, content] : apks) {
    p.paths << remote;
    add_file(serial, remote, content);
  }
  device(serial).packages.append(p);
  save();
}

namespace {

// One JSON array of strings per line.
QList<QStringList> read_lines(const QString& path) {
  QList<QStringList> out;
  QFile f(path);
  // A log that does not exist yet, or was just cleared, reads as no entries.
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    // The newline ending the last entry leaves an empty piece after the split.
    if (line.isEmpty()) continue;
    QStringList args;
    for (const QJsonValue& v : QJsonDocument::fromJson(line).array()) args << v.toString();
    out << args;
  }
  return out;
}

}  // namespace

QList<QStringList> FakeAdb::calls() const {
  return read_lines(QDir(dir_.path()).filePath(QStringLiteral("calls.log")));
}

QList<QStringList> FakeAdb::effects() const {
  return read_lines(QDir(dir_.path()).filePath(QStringLiteral("effects.log")));
}

void FakeAdb::clear_calls() const {
  QFile::remove(QDir(dir_.path()).filePath(QStringLiteral("calls.log")));
}

void FakeAdb::clear_effects() const {
  QFile::remove(QDir(dir_.path()).filePath(QStringLiteral("effects.log")));
}

QList<std::pair<QString, qint64>> FakeAdb::pids() const {
  QList<std::pair<QString, qint64>> out;
  QFile f(QDir(dir_.path()).filePath(QStringLiteral("pids.log")));
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QList<QByteArray> parts = line.split(' ');
    // "hang 4321" gives the role "hang" and id 4321; the empty piece after the last newline has
    // one part and is skipped. An unreadable number becomes 0, which process_alive rejects, so the
    // destructor never passes 0 to kill, where it would mean the test's own process group.
    if (parts.size() == 2) out.append({QString::fromUtf8(parts[0]), parts[1].toLongLong()});
  }
  return out;
}

}  // namespace vek::test
