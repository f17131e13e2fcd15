#include "adb.h"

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

QString start_failure(const QString& program, const QString& reason) {
  if (!process::program_found(program)) return QStringLiteral("adb not found at %1").arg(program);
  return QStringLiteral("adb could not be started at %1: %2").arg(program, reason);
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

AdbResult run_adb(const QStringList& args, const QString& device_serial, int timeout,
                  const StopFlag& stop) {
  const QString program = adb_location();
  if (!process::program_found(program))
    return {1, {}, QStringLiteral("adb not found at %1").arg(program)};

  process::Command command;
  command.program = program;
  command.args = command_line(args, device_serial);
  // At least a millisecond: a limit of 0 s gives adb no time at all rather than no limit.
  command.time_limit_ms = static_cast<int>(std::clamp<qint64>(qint64(timeout) * 1000, 1, INT_MAX));
  command.stop = stop;
  const process::Outcome run = process::run_captured(command);
  switch (run.end) {
    case process::End::Stopped:
      return {1, {}, STOPPED, true};
    case process::End::NotStarted:
      return {1, {}, start_failure(program, run.start_error)};
    case process::End::TimedOut:
    case process::End::Silent:
      return {1, {}, QStringLiteral("adb timed out after %1s").arg(timeout)};
    case process::End::Crashed:
      return {1, {}, CRASHED};
    case process::End::Exited:
      break;
  }
  return {run.exit_code, run.out.trimmed(), run.err.trimmed()};
}

StreamResult run_adb_stream(const QStringList& args, const QString& device_serial,
                            const std::function<void(const QString&)>& line_cb,
                            const StopFlag& stop) {
  const QString program = adb_location();
  if (!process::program_found(program))
    return {1, QStringLiteral("adb not found at %1").arg(program)};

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
      return {1, STOPPED, true};
    case process::End::NotStarted:
      return {1, start_failure(program, run.start_error)};
    case process::End::TimedOut:
    case process::End::Silent:
      return {1, QStringLiteral("adb gave no output for %1s and was stopped")
                     .arg(command.silence_limit_ms / 1000)};
    case process::End::Crashed:
      return {1, CRASHED};
    case process::End::Exited:
      break;
  }
  return {run.exit_code, kept.join(QLatin1Char('\n'))};
}

QList<DeviceRecord> parse_devices(const QString& output) {
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  QList<DeviceRecord> devices;
  const QStringList lines = output.split(QLatin1Char('\n'));
  // The first line is adb's header, whatever it says.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QString line = lines[i].trimmed();
    if (line.isEmpty()) continue;
    const QStringList tokens = line.split(spaces, Qt::SkipEmptyParts);
    if (tokens.size() < 2 || tokens[1] != QLatin1String("device")) continue;
    const QString& serial = tokens[0];
    QString model;
    for (qsizetype t = 2; t < tokens.size(); ++t) {
      if (tokens[t].startsWith(QLatin1String("model:"))) {
        model = tokens[t].mid(6).replace(QLatin1Char('_'), QLatin1Char(' '));
        break;
      }
    }
    devices.append({serial, model.isEmpty() ? serial : model});
  }
  return devices;
}

QList<DeviceRecord> get_connected_devices() {
  return parse_devices(run_adb({QStringLiteral("devices"), QStringLiteral("-l")}).out);
}

QString get_device_label(const DeviceRecord& device) {
  return QStringLiteral("%1  [%2]").arg(device.model, device.serial);
}

}  // namespace vek::adb
