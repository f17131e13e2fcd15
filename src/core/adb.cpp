#include "adb.h"

#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>
#include <tuple>

#include "paths.h"
#include "process_runner.h"

namespace vek::adb {

namespace {

QMutex g_location_mutex;
std::optional<QString> g_location;
std::atomic<int> g_silence_limit_ms{0};

int silence_limit_ms() {
  const int ms = g_silence_limit_ms.load();
  return ms > 0 ? ms : STREAM_SILENCE_LIMIT * 1000;
}

QStringList command_line(const QStringList& args, const QString& device_serial) {
  QStringList argv;
  if (!device_serial.isEmpty()) argv << QStringLiteral("-s") << device_serial;
  argv << args;
  return argv;
}

Error start_failure(const QString& program, const QString& reason) {
  if (!process::program_found(program))
    return fail(QStringLiteral("adb not found at %1").arg(program));
  return fail(QStringLiteral("adb could not be started at %1: %2").arg(program, reason), reason);
}

const QString CRASHED = QStringLiteral("adb crashed");

}  // namespace

QString adb_location() {
  QMutexLocker lock(&g_location_mutex);
  if (!g_location) g_location = paths::find_adb();
  return *g_location;
}

void set_adb_location(const QString& location) {
  QMutexLocker lock(&g_location_mutex);
  g_location = location;
}

void set_stream_silence_limit_ms(int ms) {
  g_silence_limit_ms.store(std::max(ms, 0));
}

Result<Output> run_adb(const QStringList& args, const QString& device_serial, int timeout,
                       const StopFlag& stop) {
  const QString program = adb_location();
  if (!process::program_found(program))
    return fail(QStringLiteral("adb not found at %1").arg(program));

  process::Command command;
  command.program = program;
  command.args = command_line(args, device_serial);
  // At least a millisecond: a limit of 0 s gives adb no time at all rather than no limit.
  command.time_limit_ms = static_cast<int>(std::clamp<qint64>(qint64(timeout) * 1000, 1, INT_MAX));
  command.stop = stop;
  const process::Outcome run = process::run_captured(command);
  switch (run.end) {
    case process::End::Stopped:
      return stopped_error(STOPPED);
    case process::End::NotStarted:
      return start_failure(program, run.start_error);
    case process::End::TimedOut:
    case process::End::Silent:
      return fail(QStringLiteral("adb timed out after %1s").arg(timeout));
    case process::End::Crashed:
      return fail(CRASHED);
    case process::End::Exited:
      break;
  }
  return Output{run.exit_code, run.out.trimmed(), run.err.trimmed()};
}

Result<StreamOutput> run_adb_stream(const QStringList& args, const QString& device_serial,
                                    const std::function<void(const QString&)>& line_cb,
                                    const StopFlag& stop) {
  const QString program = adb_location();
  if (!process::program_found(program))
    return fail(QStringLiteral("adb not found at %1").arg(program));

  process::Command command;
  command.program = program;
  command.args = command_line(args, device_serial);
  command.merged = true;
  command.silence_limit_ms = silence_limit_ms();
  command.stop = stop;
  QStringList kept;
  const process::Outcome run = process::run_streamed(command, [&](const QString& raw) {
    const QString line = raw.trimmed();
    if (line.isEmpty()) return;
    kept << line;
    if (line_cb) line_cb(line);
  });
  switch (run.end) {
    case process::End::Stopped:
      return stopped_error(STOPPED);
    case process::End::NotStarted:
      return start_failure(program, run.start_error);
    case process::End::TimedOut:
    case process::End::Silent:
      return fail(QStringLiteral("adb gave no output for %1s and was stopped")
                      .arg(command.silence_limit_ms / 1000));
    case process::End::Crashed:
      return fail(CRASHED);
    case process::End::Exited:
      break;
  }
  return StreamOutput{run.exit_code, kept.join(QLatin1Char('\n'))};
}

namespace {

// One device line of `adb devices -l`, as adb printed it.
struct ListedDevice {
  QString serial;
  QString state;
  QString model;
  QString transport_id;  // digits, or empty when adb gave none (or something else)
  QString usb = {};      // the usb: port path, or empty
};

// A detail of `-l` ("usb:1-1", "model:X", "transport_id:4"): lower-case key, then a colon.
bool detail_token(const QString& token) {
  static const QRegularExpression key(QStringLiteral("^[a-z_]+:"));
  return key.match(token).hasMatch();
}

// The device a line names, or nothing for a line that is not a device line (a notice of
// the adb server, a header): its state is one word with nothing but details after it, or
// adb's "no permissions ..." sentence.
std::optional<ListedDevice> read_device_line(const QString& line) {
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
  const QStringList tokens = line.split(spaces, Qt::SkipEmptyParts);
  if (tokens.size() < 2) return std::nullopt;
  ListedDevice d{tokens[0], tokens[1], {}, {}};
  qsizetype t = 2;
  if (tokens[1] == QLatin1String("no") && tokens.size() > 2 &&
      tokens[2] == QLatin1String("permissions")) {
    while (t < tokens.size() && !detail_token(tokens[t])) ++t;
    d.state = tokens.mid(1, t - 1).join(QLatin1Char(' '));
  } else if (tokens[1] != QLatin1String("device")) {
    if (detail_token(tokens[1])) return std::nullopt;
    for (qsizetype i = 2; i < tokens.size(); ++i)
      if (!detail_token(tokens[i])) return std::nullopt;
  }
  bool model_seen = false;
  for (; t < tokens.size(); ++t) {
    const QString& token = tokens[t];
    if (!model_seen && token.startsWith(QLatin1String("model:"))) {
      d.model = token.mid(6).replace(QLatin1Char('_'), QLatin1Char(' '));
      model_seen = true;
    } else if (token.startsWith(QLatin1String("usb:")) && token.size() > 4) {
      d.usb = token;
    } else if (token.startsWith(QLatin1String("transport_id:"))) {
      // Only digits reach adb's command line after "-t".
      const QString id = token.mid(13);
      if (digits.match(id).hasMatch()) d.transport_id = id;
    }
  }
  return d;
}

QString row_text(const ListedDevice& d, const QString& bracket) {
  const QString head = QStringLiteral("[%1]  ").arg(bracket);
  if (d.state == QLatin1String("unauthorized"))
    return head + QStringLiteral("Unlock the tablet and allow USB debugging");
  if (d.state == QLatin1String("offline"))
    return head + QStringLiteral("Offline: reconnect the cable");
  if (d.state.startsWith(QLatin1String("no permissions")))
    return head + QStringLiteral("No permission to use this USB device");
  return head + d.state;
}

}  // namespace

namespace {

QList<ListedDevice> listed_devices(const QString& output) {
  QList<ListedDevice> listed;
  const QStringList lines = output.split(QLatin1Char('\n'));
  // The first line is adb's header, whatever it says.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    if (auto d = read_device_line(lines[i].trimmed())) listed << *d;
  }
  return listed;
}

// The identity each listed tablet was given, and how it is addressed now.
struct Named {
  QString id;
  QString tag;
  int server = 0;
};

// `names`: for each of `listed`, its identity (read_device_list), or empty (parse_device_list).
DeviceList build_list(QList<ListedDevice> listed, const QList<Named>& names) {
  QHash<QString, int> seen;
  for (const ListedDevice& d : listed) ++seen[d.serial];

  DeviceList list;
  for (qsizetype i = 0; i < listed.size(); ++i) {
    ListedDevice& d = listed[i];
    const bool shared = seen.value(d.serial) > 1;
    const bool addressable = !shared || !d.transport_id.isEmpty();
    DeviceRecord record{d.serial, d.model.isEmpty() ? d.serial : d.model, d.transport_id};
    if (i < names.size()) {
      record.id = names[i].id;
      record.tag = names[i].tag;
      record.usb = d.usb;
      record.server = names[i].server;
    } else if (!shared) {
      record.transport_id.clear();  // addressed and named as always
    }
    if (d.state == QLatin1String("device")) {
      if (addressable) {
        list.ready << record;
        continue;
      }
      // "-s" would reach neither tablet and there is no other way to address this one.
      list.not_ready << NotReadyDevice{
          d.serial,
          d.state,
          d.model,
          {},
          get_device_label(record) + QStringLiteral("  ") + SHARED_SERIAL_HINT,
          record.id,
          record.usb};
      continue;
    }
    list.not_ready << NotReadyDevice{d.serial,
                                     d.state,
                                     d.model,
                                     shared ? d.transport_id : QString(),
                                     row_text(d, bracket_text(record)),
                                     record.id,
                                     record.usb};
  }
  return list;
}

// Every tablet listed last, with the identity it keeps while it stays listed. One book for the
// whole tool, so that the device watcher, Refresh and the jobs all name a tablet alike.
class IdentityBook {
 public:
  QList<Named> name(const QList<ListedDevice>& listed) {
    QMutexLocker lock(&mutex_);
    QList<int> match(listed.size(), -1);
    QList<bool> used(entries_.size(), false);
    const auto pair = [&](qsizetype d, qsizetype e) {
      match[d] = static_cast<int>(e);
      used[e] = true;
    };
    // The same transport while the adb server lives, or the same USB port.
    for (qsizetype d = 0; d < listed.size(); ++d) {
      for (qsizetype e = 0; e < entries_.size(); ++e) {
        const Entry& entry = entries_[e];
        if (used[e] || entry.serial != listed[d].serial) continue;
        const bool same_transport = entry.server == server_ && !entry.transport_id.isEmpty() &&
                                    entry.transport_id == listed[d].transport_id;
        const bool same_port = !entry.usb.isEmpty() && entry.usb == listed[d].usb;
        if (same_transport || same_port) {
          pair(d, e);
          break;
        }
      }
    }
    // A tablet back on the port it left from is the one that left, however long it was away:
    // a cable that blinks must not turn a twin (the master, say) into a new tablet.
    QList<std::optional<Entry>> revived(listed.size());
    for (qsizetype d = 0; d < listed.size(); ++d) {
      if (match[d] >= 0 || listed[d].usb.isEmpty()) continue;
      for (qsizetype g = departed_.size() - 1; g >= 0; --g) {
        const Entry& entry = departed_[g];
        if (entry.serial != listed[d].serial || entry.usb != listed[d].usb) continue;
        if (taken(entries_, entry.id, used)) break;  // its id went on to a tablet still listed
        revived[d] = entry;
        departed_.removeAt(g);
        break;
      }
    }
    // A serial that one tablet had and one tablet has: that tablet, whatever its transport.
    for (qsizetype d = 0; d < listed.size(); ++d) {
      if (match[d] >= 0 || revived[d]) continue;
      const QString& serial = listed[d].serial;
      qsizetype entry = -1;
      int entries = 0;
      for (qsizetype e = 0; e < entries_.size(); ++e) {
        if (entries_[e].serial != serial) continue;
        ++entries;
        entry = e;
      }
      int devices = 0;
      for (const ListedDevice& other : listed) devices += other.serial == serial;
      if (entries == 1 && devices == 1 && !used[entry]) pair(d, entry);
    }

    QList<Entry> kept;
    QList<Named> names;
    QList<qsizetype> fresh;
    for (qsizetype d = 0; d < listed.size(); ++d) {
      if (match[d] < 0 && !revived[d]) {
        fresh << d;
        kept << Entry{};
        names << Named{};
        continue;
      }
      Entry entry = match[d] >= 0 ? entries_[match[d]] : *revived[d];
      entry.transport_id = listed[d].transport_id;
      if (!listed[d].usb.isEmpty()) entry.usb = listed[d].usb;
      entry.server = server_;
      names << Named{entry.id, entry.tag, server_};
      kept << entry;
    }
    for (qsizetype d : fresh) {
      const ListedDevice& device = listed[d];
      bool alone = true;
      for (qsizetype o = 0; o < listed.size(); ++o)
        if (o != d && listed[o].serial == device.serial) alone = false;
      Entry entry{device.serial, device.serial, {}, device.transport_id, device.usb, server_};
      if (!alone) {
        entry.tag = device.transport_id;
        entry.id =
            device.serial + QLatin1Char('#') + (entry.tag.isEmpty() ? device.usb : entry.tag);
      }
      // An identity is never given to a second tablet, even when transport ids begin again
      // after a restart: a job that still holds the first one must not reach the second.
      const QString base = entry.id;
      for (int n = 2; taken(kept, entry.id) || (!alone && given_.contains(entry.id)); ++n)
        entry.id = base + QLatin1Char('.') + QString::number(n);
      if (!alone) given_.insert(entry.id);
      // A tablet that left with this id would otherwise come back as a second one.
      departed_.removeIf([&](const Entry& e) { return e.id == entry.id; });
      kept[d] = entry;
      names[d] = Named{entry.id, entry.tag, server_};
    }
    // Those that left are remembered by their port, the most recent last, a bench's worth.
    for (qsizetype e = 0; e < entries_.size(); ++e) {
      if (used[e] || entries_[e].usb.isEmpty()) continue;
      departed_.removeIf([&](const Entry& old) { return old.id == entries_[e].id; });
      departed_.append(entries_[e]);
    }
    while (departed_.size() > MAX_DEPARTED) departed_.removeFirst();
    entries_ = kept;
    return names;
  }

  void server_restarted() {
    QMutexLocker lock(&mutex_);
    ++server_;
  }

  void forget() {
    QMutexLocker lock(&mutex_);
    entries_.clear();
    departed_.clear();
    given_.clear();
    ++server_;
  }

  enum class Where { Unknown, Current, Stale };

  // How the listed tablet with this identity is addressed now; Stale when its transport id was
  // learnt before a restart, Unknown when it is not listed.
  std::pair<Where, QStringList> address(const QString& id) const {
    QMutexLocker lock(&mutex_);
    const Entry* found = nullptr;
    int same_serial = 0;
    for (const Entry& e : entries_)
      if (e.id == id) found = &e;
    if (!found) return {Where::Unknown, {}};
    for (const Entry& e : entries_) same_serial += e.serial == found->serial;
    if (same_serial == 1) return {Where::Current, {QStringLiteral("-s"), found->serial}};
    if (found->server != server_ || found->transport_id.isEmpty()) return {Where::Stale, {}};
    return {Where::Current, {QStringLiteral("-t"), found->transport_id}};
  }

  // Whether another tablet with this serial is listed, or none is.
  bool serial_listed(const QString& serial) const {
    QMutexLocker lock(&mutex_);
    for (const Entry& e : entries_)
      if (e.serial == serial) return true;
    return false;
  }

  int server() const {
    QMutexLocker lock(&mutex_);
    return server_;
  }

 private:
  struct Entry {
    QString serial;
    QString id;
    QString tag;
    QString transport_id;
    QString usb;
    int server = 0;  // when transport_id was learnt
  };

  static bool taken(const QList<Entry>& entries, const QString& id) {
    int n = 0;
    for (const Entry& e : entries) n += e.id == id;
    return n > 0;
  }
  // Whether a listed tablet holds `id` (one of `entries` marked used).
  static bool taken(const QList<Entry>& entries, const QString& id, const QList<bool>& used) {
    for (qsizetype e = 0; e < entries.size(); ++e)
      if (used[e] && entries[e].id == id) return true;
    return false;
  }

  // More than a bench holds: the oldest departures are forgotten first.
  static constexpr qsizetype MAX_DEPARTED = 256;

  mutable QMutex mutex_;
  QList<Entry> entries_;
  QList<Entry> departed_;  // tablets no longer listed that adb gave a port path
  QSet<QString> given_;    // every "{serial}#{n}" given so far
  int server_ = 1;
};

IdentityBook& book() {
  static IdentityBook b;
  return b;
}

}  // namespace

DeviceList parse_device_list(const QString& output) {
  return build_list(listed_devices(output), {});
}

DeviceList read_device_list(const QString& output) {
  const QList<ListedDevice> listed = listed_devices(output);
  return build_list(listed, book().name(listed));
}

void server_restarted() {
  book().server_restarted();
}

int server_generation() {
  return book().server();
}

void forget_identities() {
  book().forget();
}

QString Bench::status_text() const {
  if (adb != AdbState::Down) return {};
  if (missing) return NOT_FOUND_TEXT;
  return QStringLiteral("adb is not running: ") + down_reason;
}

Result<Output> run_adb_on(const DeviceRecord& device, const QStringList& args, int timeout,
                          const StopFlag& stop) {
  const std::optional<QStringList> address = address_args(device, stop);
  if (stop_asked(stop)) return stopped_error(STOPPED);
  if (!address) return fail(RECONNECTED);
  return run_adb(*address + args, {}, timeout, stop);
}

Result<StreamOutput> run_adb_stream_on(const DeviceRecord& device, const QStringList& args,
                                       const std::function<void(const QString&)>& line_cb,
                                       const StopFlag& stop) {
  const std::optional<QStringList> address = address_args(device, stop);
  if (stop_asked(stop)) return stopped_error(STOPPED);
  if (!address) return fail(RECONNECTED);
  return run_adb_stream(*address + args, {}, line_cb, stop);
}

QString failure_text(const Result<Output>& run) {
  if (!run) return run.error();
  return run->err.isEmpty() ? run->out : run->err;
}

QList<DeviceRecord> parse_devices(const QString& output) {
  return parse_device_list(output).ready;
}

namespace {

// `adb devices -l` through the book. A server that this very run had to start gave every
// tablet a new transport id.
Result<Output> read_list(DeviceList* list, int timeout = DEFAULT_TIMEOUT,
                         const StopFlag& stop = {}) {
  const Result<Output> r =
      run_adb({QStringLiteral("devices"), QStringLiteral("-l")}, {}, timeout, stop);
  if (!r) return r;
  if (r->err.contains(QLatin1String("daemon started successfully"))) server_restarted();
  // Older adb printed its notices on the output.
  if (r->out.contains(QLatin1String("daemon started successfully"))) server_restarted();
  if (r->code == 0) *list = read_device_list(r->out);
  return r;
}

}  // namespace

QList<DeviceRecord> get_connected_devices() {
  DeviceList list;
  const Result<Output> r = read_list(&list);
  return r && r->code == 0 ? list.ready : QList<DeviceRecord>();
}

Bench read_bench() {
  DeviceList list;
  const Result<Output> r = read_list(&list);
  Bench bench;
  if (!r || r->code != 0) {
    bench.adb = AdbState::Down;
    bench.down_reason = failure_text(r);
    bench.missing = !r && !process::program_found(adb_location());
    return bench;
  }
  bench.adb = AdbState::Running;
  bench.ready = list.ready;
  bench.not_ready = list.not_ready;
  bench.server = server_generation();
  return bench;
}

bool operator==(const DeviceRecord& a, const DeviceRecord& b) {
  return a.serial == b.serial && a.model == b.model && device_id(a) == device_id(b) &&
         bracket_text(a) == bracket_text(b);
}

namespace {

template <class Listed>
QString id_of(const Listed& device) {
  if (!device.id.isEmpty()) return device.id;
  if (device.transport_id.isEmpty()) return device.serial;
  return device.serial + QLatin1Char('#') + device.transport_id;
}

}  // namespace

QString device_id(const DeviceRecord& device) {
  return id_of(device);
}

QString device_id(const NotReadyDevice& device) {
  return id_of(device);
}

std::optional<DeviceRecord> find_device(const QList<DeviceRecord>& devices, const QString& id) {
  for (const DeviceRecord& d : devices)
    if (device_id(d) == id) return d;
  return std::nullopt;
}

std::optional<QStringList> address_args(const DeviceRecord& device, const StopFlag& stop) {
  if (device.id.isEmpty()) {
    // Not from the book: addressed by its own fields, as a caller made it.
    if (device.transport_id.isEmpty()) return QStringList{QStringLiteral("-s"), device.serial};
    return QStringList{QStringLiteral("-t"), device.transport_id};
  }
  auto [where, address] = book().address(device.id);
  if (where == IdentityBook::Where::Stale) {
    // adb restarted since the transport id was learnt: learn the new one first.
    DeviceList ignored;
    (void)read_list(&ignored, DEFAULT_TIMEOUT, stop);
    std::tie(where, address) = book().address(device.id);
  }
  if (where == IdentityBook::Where::Current) return address;
  // Not listed now. A tablet named by its serial is reached by it while no tablet with that
  // serial is listed, as always; any other by its own transport id, which reaches it or nothing
  // while the same adb server runs (ids are never given twice).
  if (device.id == device.serial && !book().serial_listed(device.serial))
    return QStringList{QStringLiteral("-s"), device.serial};
  if (!device.transport_id.isEmpty() && device.server == book().server())
    return QStringList{QStringLiteral("-t"), device.transport_id};
  return std::nullopt;
}

QString bracket_text(const DeviceRecord& device) {
  const QString& number = device.id.isEmpty() ? device.transport_id : device.tag;
  if (number.isEmpty()) return device.serial;
  return device.serial + QStringLiteral(" #") + number;
}

QString get_device_label(const DeviceRecord& device) {
  return QStringLiteral("%1  [%2]").arg(device.model, bracket_text(device));
}

QString device_name(const DeviceRecord& device) {
  return QStringLiteral("%1 [%2]").arg(device.model, bracket_text(device));
}

}  // namespace vek::adb
