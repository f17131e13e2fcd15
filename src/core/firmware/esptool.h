#pragma once

#include <QList>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

#include "firmware/chips.h"
#include "paths.h"
#include "process_runner.h"
#include "result.h"
#include "stop.h"

// The flasher driver: what is said to esptool, how it is found and started, and what is read
// back from what it prints.
namespace vek::firmware {

// Line beginnings (lower case) that never explain a failed connect.
inline const QStringList NOISE_PREFIXES{QStringLiteral("esptool v"), QStringLiteral("serial port")};
// Lines esptool adds under every fatal error; they point elsewhere and never explain a failure.
inline const QStringList HELP_PREFIXES{QStringLiteral("for troubleshooting steps visit"),
                                       QStringLiteral("note: this error originates from pyserial")};
inline const QString NO_REASON = QStringLiteral("esptool gave no reason.");

// The one line of esptool's output that explains a failed connect.
QString connect_failure_message(const QString& output);

// Whether esptool's output shows a release older than 5 (which rejects our command lines),
// and the sentence that says what to do about it.
bool esptool_too_old(const QString& output);
QString old_esptool_message(const QString& output);

// The last line of a run's text that can explain a failure, or nothing.
std::optional<QString> failure_line(const QString& text);

inline const QString DETECT_BAUD = QStringLiteral("115200");
inline const QString FLASH_BAUD = QStringLiteral("460800");

struct OffsetRow {
  QString chip;
  QString offset;
  QString file;
};
// Files a flash of each chip writes, with their offsets, in write order.
inline const QList<OffsetRow> OFFSETS{
    {QStringLiteral("ESP32"), QStringLiteral("0x1000"), QStringLiteral("bootloader.bin")},
    {QStringLiteral("ESP32"), QStringLiteral("0x8000"), QStringLiteral("partitions.bin")},
    {QStringLiteral("ESP32"), QStringLiteral("0x10000"), QStringLiteral("firmware.bin")},
    {QStringLiteral("ESP8266"), QStringLiteral("0x0"), QStringLiteral("firmware.bin")},
};

std::optional<QString> detect_chip(const QString& text);
QStringList detect_args(const QString& port);
// Throws std::invalid_argument for a chip without offsets.
QStringList required_files(const QString& chip);
// `files` maps each required file name to its local path. Throws std::invalid_argument for a
// chip without offsets or a missing file. `reset_first`: the chip has left its loader since its
// detect (an earlier write started its firmware), so esptool resets it into the loader again.
QStringList flash_args(const QString& chip, const QString& port,
                       const QMap<QString, QString>& files, bool erase, bool reset_first = false);
// Progress carried by one output line, as a fraction 0..1.
std::optional<double> extract_flash_percent(const QString& line);
// The whole part of the percentage printed in the line, capped at 100.
std::optional<int> printed_percent(const QString& line);

using LineCb = std::function<void(const QString&)>;

// Splits esptool's printed output into clean lines; carriage returns count as line breaks so
// that each in-place progress redraw becomes a line of its own.
class ESPStream {
 public:
  explicit ESPStream(LineCb line_cb = {}) : line_cb_(std::move(line_cb)) {}
  qsizetype write(const QString& chunk);
  void flush();
  // Every line so far, joined by line breaks.
  QString text() const { return lines_.join(QLatin1Char('\n')); }
  const QStringList& lines() const { return lines_; }

 private:
  void emit_piece(const QString& piece);

  LineCb line_cb_;
  process::LineSplitter splitter_;
  QStringList lines_;
};

// Runs esptool with the arguments, writing everything it prints into the stream. A failure's
// message is what esptool did not print itself (empty when its own lines say why); a run ended
// by Stop fails as stopped.
using Runner = std::function<Status(const QStringList& args, ESPStream& out)>;

// How esptool is started: a program and what goes before esptool's own arguments (for a
// Python that runs it as a module, "-m esptool").
struct EsptoolCommand {
  QString program;
  QStringList prefix;
};

// `esptool` on PATH, else `esptool.py`; empty when there is neither.
QString find_esptool(const QString& path_env);

// Folders where pip puts scripts that are often missing from PATH (a Finder-started program
// has a minimal PATH; a per-user pip on Windows leaves its folder off it), for one system:
// only those that exist, versioned ones newest first. `root` stands for "/" in tests.
QStringList pip_script_dirs(paths::Os os, const QProcessEnvironment& env, const QString& home,
                            const QString& root = QStringLiteral("/"));

// Whether the program with these arguments ends with status 0 (asks a Python for esptool).
using Probe = std::function<bool(const QString& program, const QStringList& args)>;

// Where esptool is: PATH, then pip's script folders, then a Python on PATH that has it as a
// module (`python3 -m esptool`, and `py -3 -m esptool` on Windows). Nothing when none has it.
std::optional<EsptoolCommand> find_esptool_command(paths::Os os, const QString& path_env,
                                                   const QStringList& script_dirs,
                                                   const Probe& probe);

// Found once, on first use; empty program when there is none. Tests point it elsewhere. The
// Python step starts a program: off the UI thread once the window is up.
EsptoolCommand esptool_command();
// Whether esptool is found without starting any program (PATH and pip's script folders, or
// what a test set). False leaves the Python step to esptool_command().
bool esptool_found_quickly();
QString esptool_program();
void set_esptool_program(const QString& program);
// Test seam: how esptool is looked for once it is not known (empty: the system's search); what
// was found before is forgotten.
void set_esptool_search(std::function<EsptoolCommand()> search);

// The default runner: esptool as a child process, both streams merged in order.
// Once `stop` says so, esptool and everything it started are ended at once.
Status run_esptool_process(const QStringList& args, ESPStream& out, const StopFlag& stop = {});

// An esptool that prints nothing for this long is stopped and its run fails. Long enough for a
// full-chip erase, which prints nothing while it lasts.
inline constexpr int ESPTOOL_SILENCE_LIMIT_MS = 180000;
// Test seam; 0 restores the default.
void set_esptool_silence_limit_ms(int ms);

// Runs one esptool job. Its value is everything esptool printed. A failure's message is the
// line that explains it (esptool's last error line, or the runner's words); its detail is the
// whole text with the runner's words added, which a caller with its own rule reads. Never throws.
Result<QString> run_esptool(const QStringList& args, const LineCb& line_cb = {},
                            const Runner& runner = {}, const StopFlag& stop = {});

}  // namespace vek::firmware