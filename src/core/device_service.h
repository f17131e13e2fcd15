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

namespace vek::test {
struct CoreProbe;
}

// Watches the ready tablets as adb reports them, so that lists follow the bench by themselves.
namespace vek::device_service {

// How long the watcher rests before it starts adb again after the stream ended or adb could
// not be started.
inline constexpr int RETRY_MS = 3000;

// How long a started adb may send no list before adb counts as down (it may be starting its
// server, which takes a few seconds).
inline constexpr int NO_LIST_MS = 15000;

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

// The devices of one update, ready or not, by the rules of `adb devices -l` (no header in an
// update). A line that is not text in the system's encoding is left out: its serial could not
// be handed back to adb.
adb::DeviceList parse_full_update(const QByteArray& update);
// The ready devices of one update.
QList<adb::DeviceRecord> parse_update(const QByteArray& update);

// Runs `adb track-devices -l` on a thread of its own and publishes every list it sends on the
// thread that owns the service (the UI thread), through `devices_changed` (the ready tablets)
// and `bench_changed` (every tablet and the state of adb). When the stream ends or adb cannot
// be started, it rests RETRY_MS and starts adb again, quietly; a start that fails publishes an
// empty list. Destroying the service ends its adb child.
//
// adb counts as down when it cannot be started, when it ends before it sent a list, or when it
// sends none for NO_LIST_MS after its start. A stream that ends after lists is not down by
// itself: the tablets stay as they were while adb is started again, which is what a restart
// of the adb server looks like. The service goes back to running when a list arrives.
class DeviceService : public QObject {
  Q_OBJECT
 public:
  explicit DeviceService(QObject* parent = nullptr, int retry_ms = RETRY_MS,
                         int no_list_ms = NO_LIST_MS);
  ~DeviceService() override;

  // Starts watching; a second call, or one after stop, does nothing.
  void start();
  // Ends the adb child and the watcher, and waits for both (at most a few tenths of a second);
  // nothing is published afterwards. Also done on destruction.
  void stop();

  // The last list published, or nothing before the first one (owner's thread).
  const std::optional<QList<adb::DeviceRecord>>& devices() const { return devices_; }
  // The last bench published; adb Starting before the first (owner's thread).
  const adb::Bench& bench() const { return bench_; }

 signals:
  void devices_changed(const QList<adb::DeviceRecord>& devices);
  // Only when something in it changed.
  void bench_changed(const vek::adb::Bench& bench);

 private:
  void run();
  // One adb child, until its stream ends or the service stops.
  void watch_once();
  void publish(const QList<adb::DeviceRecord>& devices);
  // Worker thread: posts `bench` unless it is the one posted last.
  void publish_bench(const adb::Bench& bench);
  void publish_down(const QString& reason, bool missing = false);
  bool rest(int ms);  // false when the service is stopping

  const int retry_ms_;
  const int no_list_ms_;
  std::optional<QList<adb::DeviceRecord>> devices_;
  adb::Bench bench_;         // owner's thread
  adb::Bench posted_bench_;  // worker thread: the last one posted
  friend struct vek::test::CoreProbe;
  // How many times adb was started and answered with a first list (any thread).
  std::atomic<int> streams_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace vek::device_service
