#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "adb.h"

// Watches the ready tablets as adb reports them, so that lists follow the bench by themselves.
namespace vek::device_service {

// How long the watcher rests before it starts adb again after the stream ended or adb could
// not be started.
inline constexpr int RETRY_MS = 3000;

// Cuts the stream of `adb track-devices -l` into its updates: four hexadecimal digits giving
// a length, then that many bytes. Keeps an unfinished update between feeds.
class FrameReader {
 public:
  // The complete updates in `chunk` (and in what came before it), in order.
  QList<QByteArray> feed(const QByteArray& chunk);
  // Whether the stream stopped making sense (a length that is not hexadecimal); nothing more
  // is read from it then.
  bool broken() const { return broken_; }

 private:
  QByteArray pending_;
  bool broken_ = false;
};

// The ready devices of one update, by the rules of `adb devices -l` (no header in an update).
// A line that is not text in the system's encoding is left out: its serial could not be
// handed back to adb.
QList<adb::DeviceRecord> parse_update(const QByteArray& update);

// Runs `adb track-devices -l` on a thread of its own and publishes every list it sends on the
// thread that owns the service (the UI thread), through `devices_changed`. When the stream
// ends or adb cannot be started, it rests RETRY_MS and starts adb again, quietly; a start
// that fails publishes an empty list. Destroying the service ends its adb child.
class DeviceService : public QObject {
  Q_OBJECT
 public:
  explicit DeviceService(QObject* parent = nullptr, int retry_ms = RETRY_MS);
  ~DeviceService() override;

  // Starts watching; a second call does nothing.
  void start();
  // Ends the adb child and the watcher, and waits for both (at most a few tenths of a second);
  // nothing is published afterwards. Also done on destruction.
  void stop();

  // The last list published, or nothing before the first one (owner's thread).
  const std::optional<QList<adb::DeviceRecord>>& devices() const { return devices_; }

  // How many times adb was started and answered with a first list (any thread).
  int streams() const { return streams_.load(); }

 signals:
  void devices_changed(const QList<adb::DeviceRecord>& devices);

 private:
  void run();
  // One adb child, until its stream ends or the service stops.
  void watch_once();
  void publish(const QList<adb::DeviceRecord>& devices);
  bool rest(int ms);  // false when the service is stopping

  const int retry_ms_;
  std::optional<QList<adb::DeviceRecord>> devices_;
  std::atomic<int> streams_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace vek::device_service
