#include "device_service.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QProcess>
#include <QStringDecoder>

#include "process_runner.h"

namespace vek::device_service {

namespace {

// How often the watcher looks up from a silent stream to see whether it must stop.
constexpr int POLL_MS = 100;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

QList<QByteArray> FrameReader::feed(const QByteArray& chunk) {
  QList<QByteArray> updates;
  if (broken_) return updates;
  pending_.append(chunk);
  qsizetype at = 0;
  while (pending_.size() - at >= 4) {
    int length = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(pending_[at + i]);
      if (digit < 0) {
        broken_ = true;
        pending_.clear();
        return updates;
      }
      length = length * 16 + digit;
    }
    if (pending_.size() - at - 4 < length) break;
    updates.append(pending_.mid(at + 4, length));
    at += 4 + length;
  }
  pending_.remove(0, at);
  return updates;
}

namespace {

// An update as the text of `adb devices -l`, header included.
QString update_text(const QByteArray& update) {
  QString text = QStringLiteral("List of devices attached\n");
  for (const QByteArray& line : update.split('\n')) {
    QStringDecoder decoder(QStringDecoder::System);
    const QString decoded = decoder(line);
    if (decoder.hasError()) continue;
    text += decoded + QLatin1Char('\n');
  }
  return text;
}

}  // namespace

adb::DeviceList parse_full_update(const QByteArray& update) {
  return adb::parse_device_list(update_text(update));
}

QList<adb::DeviceRecord> parse_update(const QByteArray& update) {
  return parse_full_update(update).ready;
}

DeviceService::DeviceService(QObject* parent, int retry_ms, int no_list_ms)
    : QObject(parent), retry_ms_(retry_ms), no_list_ms_(no_list_ms) {}

DeviceService::~DeviceService() {
  stop();
}

void DeviceService::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The watcher notices within one poll, ends its adb child and returns. Lists it posted
  // before are still delivered while this object lives, and dropped with it.
  if (thread_.joinable()) thread_.join();
}

void DeviceService::start() {
  // A start that comes after stop (the window's end came first) starts nothing.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void DeviceService::run() {
  while (!stopping_) {
    watch_once();
    if (!rest(retry_ms_)) return;
  }
}

bool DeviceService::rest(int ms) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
  return !stopping_;
}

void DeviceService::watch_once() {
  QProcess proc;
  proc.setStandardInputFile(QProcess::nullDevice());
  // Notices such as "* daemon not running; starting now" go to stderr, a channel of its own
  // that never reaches the length-prefixed stream; its last line says why adb gave up.
  // Not a group of its own and no whole-group kill: an adb server this child starts must
  // outlive it (it does not inherit the tie to the tool).
  process::TiedChild tied(proc);
  const QString program = adb::adb_location();
  proc.start(program, {QStringLiteral("track-devices"), QStringLiteral("-l")});
  if (!proc.waitForStarted()) {
    publish({});
    const bool found = process::program_found(program);
    publish_down(
        found
            ? QStringLiteral("adb could not be started at %1: %2").arg(program, proc.errorString())
            : QStringLiteral("adb not found at %1").arg(program),
        !found);
    return;
  }
  if (!tied.started()) {
    // Not tied to the tool, it was ended before it ran: say why, as for a start that failed.
    proc.waitForFinished(2000);
    publish({});
    publish_down(
        QStringLiteral("adb could not be started at %1: %2").arg(program, tied.tie_error()));
    return;
  }
  QElapsedTimer since_start;
  since_start.start();
  FrameReader reader;
  bool first = true;
  QByteArray notices;  // the end of what adb said on stderr
  auto take = [&](const QByteArray& chunk) {
    for (const QByteArray& update : reader.feed(chunk)) {
      if (first) ++streams_;
      first = false;
      const adb::DeviceList list = adb::read_device_list(update_text(update));
      publish(list.ready);
      publish_bench(
          {adb::AdbState::Running, {}, list.ready, list.not_ready, adb::server_generation()});
    }
  };
  auto keep_notices = [&] {
    notices += proc.readAllStandardError();
    if (notices.size() > 4096) notices = notices.right(4096);
  };
  while (!stopping_ && !reader.broken()) {
    keep_notices();
    if (proc.waitForReadyRead(POLL_MS)) {
      take(proc.readAllStandardOutput());
      continue;
    }
    if (proc.state() == QProcess::NotRunning) {
      take(proc.readAllStandardOutput());
      break;
    }
    if (first && since_start.elapsed() > no_list_ms_)
      publish_down(QStringLiteral("adb started but sent no device list"));
  }
  if (proc.state() != QProcess::NotRunning) {
    proc.kill();
    proc.waitForFinished(2000);
  }
  // A stream that ends is what a restarted adb server looks like: the transport ids it gave
  // may now belong to other tablets. (Ending it here ourselves changes nothing for adb.)
  if (!first && !stopping_) adb::server_restarted();
  if (!first || stopping_) return;
  if (reader.broken()) {
    publish_down(QStringLiteral("adb sent a device list that could not be read"));
    return;
  }
  // It ended before any list.
  keep_notices();
  const QStringList said =
      QString::fromLocal8Bit(notices).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  QString last = said.isEmpty() ? QString() : said.last().trimmed();
  if (last.isEmpty()) {
    last = proc.exitStatus() == QProcess::CrashExit
               ? QStringLiteral("adb crashed before it listed any tablet")
               : QStringLiteral("adb ended (exit code %1) before it listed any tablet")
                     .arg(proc.exitCode());
  }
  publish_down(last);
}

void DeviceService::publish_down(const QString& reason, bool missing) {
  publish_bench({adb::AdbState::Down, reason, {}, {}, adb::server_generation(), missing});
}

void DeviceService::publish_bench(const adb::Bench& bench) {
  if (stopping_ || bench == posted_bench_) return;
  posted_bench_ = bench;
  QMetaObject::invokeMethod(
      this,
      [this, bench] {
        bench_ = bench;
        emit bench_changed(bench);
      },
      Qt::QueuedConnection);
}

void DeviceService::publish(const QList<adb::DeviceRecord>& devices) {
  if (stopping_) return;
  QMetaObject::invokeMethod(
      this,
      [this, devices] {
        devices_ = devices;
        emit devices_changed(devices);
      },
      Qt::QueuedConnection);
}

}  // namespace vek::device_service
