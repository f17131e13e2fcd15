#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

#include "stop.h"

// The only place that starts adb: a captured runner, a streamed runner and the device list.
namespace vek::adb {

// One connected device that is ready for work.
struct DeviceRecord {
  QString serial;  // exactly as `adb devices -l` lists it; what follows "-s"
  QString model;   // reported model with '_' as ' ', or the serial when none; never empty

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// A captured run: exit code and both channels, trimmed.
struct AdbResult {
  int code;
  QString out;
  QString err;
  bool stopped = false;  // ended by the stop flag (code 1, err STOPPED)
};

// A streamed run: exit code and every non-empty line, joined by line feeds.
struct StreamResult {
  int code;
  QString output;
  bool stopped = false;  // ended by the stop flag (code 1, output STOPPED)
};

// What a run ended by its stop flag answers.
inline const QString STOPPED = QStringLiteral("Stopped");

// Captured-run time limit, in seconds, used unless a caller gives its own.
inline constexpr int DEFAULT_TIMEOUT = 60;

// A streamed run that prints nothing at all for this long is taken as hung and stopped.
// Generous on purpose: through a pipe, adb prints nothing during a pull until the file is
// complete, and an install of a large app can sit silent while the tablet verifies it.
inline constexpr int STREAM_SILENCE_LIMIT = 30 * 60;

// The adb program every command runs: found once on first use, then kept for the run.
QString adb_location();
// Test seam: run this program instead (a fake adb, or a path that does not exist).
void set_adb_location(const QString& location);

// Test seam: the silence bound of streamed runs, in milliseconds (0 restores the default).
void set_stream_silence_limit_ms(int ms);

// Runs `adb [-s serial] args...` and waits at most `timeout` seconds. Never throws: a missing
// program, a time-out or a crash come back as code 1 and one line in `err`. Output is read as
// UTF-8 with invalid bytes as U+FFFD, so one garbled line leaves the others readable.
// Once `stop` says so, adb and everything it started are ended within STOP_POLL_MS.
AdbResult run_adb(const QStringList& args, const QString& device_serial = {},
                  int timeout = DEFAULT_TIMEOUT, const StopFlag& stop = {});

// Runs `adb [-s serial] args...` with both channels merged and hands each line to `line_cb`
// on the calling thread as soon as it is complete. A carriage return ends a line as a line
// feed does (CR LF counts once), so progress that adb redraws in place arrives per redraw.
StreamResult run_adb_stream(const QStringList& args, const QString& device_serial = {},
                            const std::function<void(const QString&)>& line_cb = {},
                            const StopFlag& stop = {});

// Reads the lines of `adb devices -l` output (header first) into ready devices, in order.
QList<DeviceRecord> parse_devices(const QString& output);

// Every device in the "device" state, in adb's order; empty when adb is missing or fails.
QList<DeviceRecord> get_connected_devices();

// "{model}  [{serial}]": how a device is named in every list, menu and choice.
QString get_device_label(const DeviceRecord& device);

}  // namespace vek::adb
