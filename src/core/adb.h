#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "result.h"
#include "stop.h"

// The only place that starts adb: a captured runner, a streamed runner and the device list.
namespace vek::adb {

// One connected device that is ready for work.
struct DeviceRecord {
  QString serial;  // exactly as `adb devices -l` lists it; what follows "-s"
  QString model;   // reported model with '_' as ' ', or the serial when none; never empty
  // adb's transport id (digits). From parse_device_list only when another listed tablet has the
  // same serial: then "-s serial" would reach neither, and the tablet is addressed with "-t
  // transport_id". From read_device_list for every tablet that has one: an address learnt in
  // one adb server's lifetime (`server`), never an identity.
  QString transport_id = {};
  // Set by read_device_list: the identity the tablet was given when first listed, kept while it
  // stays listed (see device_id), and the number its name shows after '#' (empty: none).
  QString id = {};
  QString tag = {};
  QString usb = {};  // the `usb:` port path adb lists, or empty
  int server = 0;    // the adb server lifetime `transport_id` was learnt in

  // Two records are the same when they name the same tablet the same way; the addresses they
  // carry may be of different moments.
  friend bool operator==(const DeviceRecord& a, const DeviceRecord& b);
};

// A captured run that adb ran to its end: exit code and both channels, trimmed. A non-zero
// exit code is adb's answer (a refused install, a tablet that is gone), not a failed run.
struct Output {
  int code = 0;
  QString out;
  QString err;
};

// A streamed run that adb ran to its end: exit code and every non-empty line, joined by line
// feeds.
struct StreamOutput {
  int code = 0;
  QString output;
};

// What a captured run says about a failure: standard error, or standard output when that is
// empty; adb's sentence when the run could not end on its own.
QString failure_text(const Result<Output>& run);

// The sentence of a run ended by its stop flag.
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

// Runs `adb [-s serial] args...` and waits at most `timeout` seconds. Never throws: a run that
// could not end on its own fails with one line ("adb not found at {path}", "adb could not be
// started at {path}: {reason}", "adb timed out after {n}s", "adb crashed"). Output is read as
// UTF-8 with invalid bytes as U+FFFD, so one garbled line leaves the others readable.
// Once `stop` says so, adb and everything it started are ended within STOP_POLL_MS, and the run
// fails as stopped, with STOPPED.
Result<Output> run_adb(const QStringList& args, const QString& device_serial = {},
                       int timeout = DEFAULT_TIMEOUT, const StopFlag& stop = {});

// Runs `adb [-s serial] args...` with both channels merged and hands each line to `line_cb`
// on the calling thread as soon as it is complete. A carriage return ends a line as a line
// feed does (CR LF counts once), so progress that adb redraws in place arrives per redraw.
// Fails as run_adb does, with "adb gave no output for {n}s and was stopped" for a silent run.
Result<StreamOutput> run_adb_stream(const QStringList& args, const QString& device_serial = {},
                                    const std::function<void(const QString&)>& line_cb = {},
                                    const StopFlag& stop = {});

// A listed tablet that cannot take work yet, with the text of its row in a device list.
struct NotReadyDevice {
  QString serial;
  QString state;  // adb's words ("unauthorized", "offline", "no permissions (...) ...", ...)
  QString model;  // the model: token with '_' as ' ', or empty
  QString transport_id = {};  // as in DeviceRecord
  QString row_text;           // e.g. "[R52N]  Offline: reconnect the cable"
  // Set by read_device_list, as in DeviceRecord: the identity it keeps through a wait for
  // "Allow USB debugging", and its usb: port path.
  QString id = {};
  QString usb = {};

  friend bool operator==(const NotReadyDevice&, const NotReadyDevice&) = default;
};

// Everything a device list says: the ready tablets and those that are not, each in adb's order.
struct DeviceList {
  QList<DeviceRecord> ready;
  QList<NotReadyDevice> not_ready;

  friend bool operator==(const DeviceList&, const DeviceList&) = default;
};

// Whether adb itself is there, as the device watcher sees it.
enum class AdbState {
  Starting,  // no list yet since the watcher started
  Running,   // lists arrive
  Down,      // adb could not be started, or ended or stayed silent without a list
};

// The whole bench: the state of adb and every listed tablet, ready or not.
struct Bench {
  AdbState adb = AdbState::Starting;
  QString down_reason;  // why adb is down, e.g. "adb not found at {path}"; empty otherwise
  QList<DeviceRecord> ready;
  QList<NotReadyDevice> not_ready;
  // The adb server lifetime the list was read in (server_generation); a change means adb
  // restarted in between.
  int server = 0;
  bool missing = false;  // down because there is no adb program where the tool looks for it

  // While adb is down: NOT_FOUND_TEXT when it is missing, else "adb is not running:
  // {down_reason}". Empty otherwise.
  QString status_text() const;

  friend bool operator==(const Bench&, const Bench&) = default;
};

// What the panels say (and the tablets of a job started meanwhile) when there is no adb to run.
inline const QString NOT_FOUND_TEXT = QStringLiteral(
    "adb was not found: install Android platform tools, or put adb beside the tool.");

// The hint of a tablet whose serial another tablet shares when adb gives no transport ids.
inline const QString SHARED_SERIAL_HINT =
    QStringLiteral("Shares its serial with another tablet: unplug one");

// Reads the lines of `adb devices -l` output (header first). Ready are the tablets in the
// "device" state that can be addressed: a serial of their own, or a transport id when they
// share it. A tablet that shares its serial and has no transport id is not ready.
DeviceList parse_device_list(const QString& output);

// The ready devices of parse_device_list, in order.
QList<DeviceRecord> parse_devices(const QString& output);

// Every ready device (as parse_devices reads them), in adb's order; empty when adb is missing
// or fails.
QList<DeviceRecord> get_connected_devices();

// The whole bench as one `adb devices -l` reads it: adb Running with every tablet, or adb
// Down with adb's own reason when it could not answer.
Bench read_bench();

// The tablet's identity: the name in the records and the key that ticks, the master, queues
// and rows keep it by. A tablet listed alone is "{serial}"; one listed with another of its
// serial is "{serial}#{n}", n being its transport id then. read_device_list keeps it for as long
// as the tablet stays listed, whatever other tablets do and across adb server restarts (found
// again by its usb port path). A record of parse_device_list has "{serial}" or
// "{serial}#{transport_id}".
QString device_id(const DeviceRecord& device);

// The identity of a listed tablet that is not ready, alike: the book's, else "{serial}" or
// "{serial}#{transport_id}".
QString device_id(const NotReadyDevice& device);

// The tablet of `devices` with that id, as it is listed now (its model may have changed).
std::optional<DeviceRecord> find_device(const QList<DeviceRecord>& devices, const QString& id);

// Reads a device list as parse_device_list does and gives each tablet, ready or not, its
// identity (device_id): the one it already has when it was listed before and stayed listed, or
// when it comes back on the usb port path it left from (however long it was away), else a new
// one. Every list the tool reads goes through here, so that all of them agree.
DeviceList read_device_list(const QString& output);

// The adb server lifetime the book is in: it grows by one at every restart seen.
int server_generation();

// The adb server may have been restarted: transport ids learnt so far address nothing for sure.
// Tablets are found again by their usb port path (or as the only tablet with their serial) in
// the next list; a tablet that cannot be is given a new identity.
void server_restarted();

// Test seam: forgets every identity and address learnt.
void forget_identities();

// The failure of a command for a tablet that cannot be told apart from another one any more
// (it shares its serial, and adb restarted or it was unplugged since it was listed).
inline const QString RECONNECTED =
    QStringLiteral("The tablet was reconnected. Run the job on it again.");

// The arguments that address the tablet, put before a command: {"-s", serial} while no other
// listed tablet has its serial, else {"-t", transport_id} with the transport id of the adb
// server running now; nothing when that cannot be known for sure (see RECONNECTED). A record
// that read_device_list did not give is addressed by its own fields. May run `adb devices -l`
// to learn the transport ids after a restart.
std::optional<QStringList> address_args(const DeviceRecord& device, const StopFlag& stop = {});

// Runs a command on one tablet, addressed as address_args says; fails with RECONNECTED when it
// cannot be addressed for sure, sending nothing.
Result<Output> run_adb_on(const DeviceRecord& device, const QStringList& args,
                          int timeout = DEFAULT_TIMEOUT, const StopFlag& stop = {});
Result<StreamOutput> run_adb_stream_on(const DeviceRecord& device, const QStringList& args,
                                       const std::function<void(const QString&)>& line_cb = {},
                                       const StopFlag& stop = {});

// "{serial}", or "{serial} #{n}" for a tablet that is told apart from another with its serial
// (n as in device_id): what stands in brackets after the model.
QString bracket_text(const DeviceRecord& device);

// "{model}  [{bracket_text}]": how a device is named in every list, menu and choice.
QString get_device_label(const DeviceRecord& device);

// "{model} [{bracket_text}]": how a device is named in the log (section heads, "Failed on:").
QString device_name(const DeviceRecord& device);

}  // namespace vek::adb
