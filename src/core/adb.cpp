#include "adb.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>
#include <algorithm>
#include <atomic>
#include <optional>

#include "paths.h"

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_UNIX)
#include <signal.h>
#include <unistd.h>
#endif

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

// Whether the program can be found at all, so that "not found" is told apart from
// "found but could not be started".
bool program_found(const QString& program) {
  if (program.isEmpty()) return false;
  const bool has_dir = program.contains(QLatin1Char('/'))
#ifdef Q_OS_WIN
                       || program.contains(QLatin1Char('\\'))
#endif
      ;
  if (has_dir) return QFileInfo(program).isFile();
  return !QStandardPaths::findExecutable(program).isEmpty();
}

void prepare(QProcess& proc) {
  proc.setStandardInputFile(QProcess::nullDevice());
#if defined(Q_OS_WIN)
  proc.setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* a) { a->flags |= CREATE_NO_WINDOW; });
#elif defined(Q_OS_UNIX)
  // A group of its own, so that a time-out also ends whatever adb started below it; otherwise
  // a stray grandchild could keep our pipe open and outlive the run.
  proc.setChildProcessModifier([] { ::setsid(); });
#endif
}

// Ends the child and everything in its group, and reaps it.
void kill_tree(QProcess& proc) {
#ifdef Q_OS_UNIX
  const qint64 pid = proc.processId();
  if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
#endif
  proc.kill();
  proc.waitForFinished(5000);
}

QString start_failure(const QString& program, const QProcess& proc) {
  if (!program_found(program)) return QStringLiteral("adb not found at %1").arg(program);
  return QStringLiteral("adb could not be started at %1: %2").arg(program, proc.errorString());
}

const QString CRASHED = QStringLiteral("adb crashed");
const QString NOT_TEXT = QStringLiteral("adb output could not be read as text");

// Decodes in the system's encoding; nullopt when the bytes are not valid text in it.
std::optional<QString> decode(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::System);
  QString text = decoder(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// Splits a byte stream into lines at CR, LF and CR LF (counted once), across reads.
class LineSplitter {
 public:
  template <class Emit>
  void feed(const QByteArray& chunk, Emit&& sink) {
    qsizetype start = 0;
    for (qsizetype i = 0; i < chunk.size(); ++i) {
      const char c = chunk[i];
      if (c == '\n' && skip_lf_) {
        skip_lf_ = false;
        start = i + 1;
        continue;
      }
      skip_lf_ = false;
      if (c == '\r' || c == '\n') {
        tail_.append(chunk.constData() + start, i - start);
        sink(tail_);
        tail_.clear();
        skip_lf_ = c == '\r';
        start = i + 1;
      }
    }
    tail_.append(chunk.constData() + start, chunk.size() - start);
  }

  template <class Emit>
  void finish(Emit&& sink) {
    if (!tail_.isEmpty()) sink(tail_);
    tail_.clear();
  }

 private:
  QByteArray tail_;
  bool skip_lf_ = false;
};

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

AdbResult run_adb(const QStringList& args, const QString& device_serial, int timeout) {
  const QString program = adb_location();
  if (!program_found(program)) return {1, {}, QStringLiteral("adb not found at %1").arg(program)};

  QProcess proc;
  prepare(proc);
  proc.setProcessChannelMode(QProcess::SeparateChannels);
  proc.start(program, command_line(args, device_serial));
  if (!proc.waitForStarted()) return {1, {}, start_failure(program, proc)};

  // waitForFinished returns when adb itself exits, even if something it started (the adb
  // server) still holds the other end of our pipes.
  proc.waitForFinished(std::max(timeout, 0) * 1000);
  if (proc.state() != QProcess::NotRunning) {
    kill_tree(proc);
    return {1, {}, QStringLiteral("adb timed out after %1s").arg(timeout)};
  }
  if (proc.exitStatus() == QProcess::CrashExit) return {1, {}, CRASHED};

  const auto out = decode(proc.readAllStandardOutput());
  const auto err = decode(proc.readAllStandardError());
  if (!out || !err) return {1, {}, NOT_TEXT};
  return {proc.exitCode(), out->trimmed(), err->trimmed()};
}

StreamResult run_adb_stream(const QStringList& args, const QString& device_serial,
                            const std::function<void(const QString&)>& line_cb) {
  const QString program = adb_location();
  if (!program_found(program)) return {1, QStringLiteral("adb not found at %1").arg(program)};

  QProcess proc;
  prepare(proc);
  proc.setProcessChannelMode(QProcess::MergedChannels);
  proc.start(program, command_line(args, device_serial));
  if (!proc.waitForStarted()) return {1, start_failure(program, proc)};

  QStringList kept;
  bool not_text = false;
  auto take = [&](const QByteArray& raw) {
    const auto decoded = decode(raw);
    if (!decoded) not_text = true;
    const QString line = decoded ? decoded->trimmed() : QString::fromLocal8Bit(raw).trimmed();
    if (line.isEmpty()) return;
    kept << line;
    if (line_cb) line_cb(line);
  };

  LineSplitter splitter;
  const int limit = silence_limit_ms();
  QElapsedTimer silence;
  silence.start();
  bool hung = false;
  for (;;) {
    if (proc.bytesAvailable() == 0 && proc.state() != QProcess::NotRunning) {
      const qint64 left = limit - silence.elapsed();
      if (left <= 0) {
        hung = true;
        break;
      }
      const int wait = static_cast<int>(std::min<qint64>(left, 1000));
      // False also when adb closed its output but runs on; then wait for its exit instead.
      if (!proc.waitForReadyRead(wait) && proc.state() != QProcess::NotRunning &&
          proc.bytesAvailable() == 0)
        proc.waitForFinished(std::min(wait, 200));
    }
    const QByteArray chunk = proc.readAll();
    if (!chunk.isEmpty()) {
      silence.restart();
      splitter.feed(chunk, take);
      continue;
    }
    if (proc.state() == QProcess::NotRunning) break;
  }

  if (hung) {
    kill_tree(proc);
    splitter.finish(take);
    return {1, QStringLiteral("adb gave no output for %1s and was stopped").arg(limit / 1000)};
  }
  splitter.feed(proc.readAll(), take);
  splitter.finish(take);
  if (proc.exitStatus() == QProcess::CrashExit) return {1, CRASHED};
  if (not_text) return {1, NOT_TEXT};
  return {proc.exitCode(), kept.join(QLatin1Char('\n'))};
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
