#include "adb.h"

#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>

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

DeviceList parse_device_list(const QString& output) {
  QList<ListedDevice> listed;
  const QStringList lines = output.split(QLatin1Char('\n'));
  // The first line is adb's header, whatever it says.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    if (auto d = read_device_line(lines[i].trimmed())) listed << *d;
  }
  QHash<QString, int> seen;
  for (const ListedDevice& d : listed) ++seen[d.serial];

  DeviceList list;
  for (ListedDevice& d : listed) {
    const bool shared = seen.value(d.serial) > 1;
    if (!shared) d.transport_id.clear();  // addressed and named as always
    const DeviceRecord record{d.serial, d.model.isEmpty() ? d.serial : d.model, d.transport_id};
    if (d.state == QLatin1String("device")) {
      if (!shared || !d.transport_id.isEmpty()) {
        list.ready << record;
        continue;
      }
      // "-s" would reach neither tablet and there is no other way to address this one.
      list.not_ready << NotReadyDevice{
          d.serial,
          d.state,
          d.model,
          {},
          get_device_label(record) + QStringLiteral("  ") + SHARED_SERIAL_HINT};
      continue;
    }
    list.not_ready << NotReadyDevice{d.serial, d.state, d.model, d.transport_id,
                                     row_text(d, bracket_text(record))};
  }
  return list;
}

QString Bench::status_text() const {
  if (adb != AdbState::Down) return {};
  return QStringLiteral("adb is not running: ") + down_reason;
}

Result<Output> run_adb_on(const DeviceRecord& device, const QStringList& args, int timeout,
                          const StopFlag& stop) {
  return run_adb(address_args(device) + args, {}, timeout, stop);
}

Result<StreamOutput> run_adb_stream_on(const DeviceRecord& device, const QStringList& args,
                                       const std::function<void(const QString&)>& line_cb,
                                       const StopFlag& stop) {
  return run_adb_stream(address_args(device) + args, {}, line_cb, stop);
}

QString failure_text(const Result<Output>& run) {
  if (!run) return run.error();
  return run->err.isEmpty() ? run->out : run->err;
}

QList<DeviceRecord> parse_devices(const QString& output) {
  return parse_device_list(output).ready;
}

QList<DeviceRecord> get_connected_devices() {
  const Result<Output> r = run_adb({QStringLiteral("devices"), QStringLiteral("-l")});
  return r ? parse_devices(r->out) : QList<DeviceRecord>();
}

Bench read_bench() {
  const Result<Output> r = run_adb({QStringLiteral("devices"), QStringLiteral("-l")});
  Bench bench;
  if (!r || r->code != 0) {
    bench.adb = AdbState::Down;
    bench.down_reason = failure_text(r);
    return bench;
  }
  const DeviceList list = parse_device_list(r->out);
  bench.adb = AdbState::Running;
  bench.ready = list.ready;
  bench.not_ready = list.not_ready;
  return bench;
}

QString device_id(const DeviceRecord& device) {
  if (device.transport_id.isEmpty()) return device.serial;
  return device.serial + QLatin1Char('#') + device.transport_id;
}

std::optional<DeviceRecord> find_device(const QList<DeviceRecord>& devices, const QString& id) {
  for (const DeviceRecord& d : devices)
    if (device_id(d) == id) return d;
  return std::nullopt;
}

QStringList address_args(const DeviceRecord& device) {
  if (device.transport_id.isEmpty()) return {QStringLiteral("-s"), device.serial};
  return {QStringLiteral("-t"), device.transport_id};
}

QString bracket_text(const DeviceRecord& device) {
  if (device.transport_id.isEmpty()) return device.serial;
  return device.serial + QStringLiteral(" #") + device.transport_id;
}

QString get_device_label(const DeviceRecord& device) {
  return QStringLiteral("%1  [%2]").arg(device.model, bracket_text(device));
}

QString device_name(const DeviceRecord& device) {
  return QStringLiteral("%1 [%2]").arg(device.model, bracket_text(device));
}

}  // namespace vek::adb
