#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

#include "paths.h"
#include "process_runner.h"

// Everything the ESP Flasher decides without a widget: serial-port labels, the firmware
// catalogue, the check of a downloaded image, and what is said to esptool and read back.
namespace vek::firmware {

// ---- Chips, ports and the catalogue ------------------------------------------------------

inline const QString ESP32 = QStringLiteral("ESP32");
inline const QString ESP8266 = QStringLiteral("ESP8266");
// Chips a manifest entry may name.
inline const QStringList CHIPS{QStringLiteral("ESP32"), QStringLiteral("ESP8266")};
// Chips the tool ships firmware for; only the wording of no_firmware_message depends on it.
inline const QStringList SUPPORTED_CHIPS{QStringLiteral("ESP8266")};

inline const QString PORT_PLACEHOLDER = QStringLiteral("No COM ports found");
inline const QString FIRMWARE_PLACEHOLDER = QStringLiteral("-- Connect chip first --");
inline const QString LABEL_SEP = QStringLiteral(" - ");
inline const QString UNKNOWN_DESCRIPTION = QStringLiteral("Unknown Device");
// Descriptions that say nothing (compared trimmed, in lower case).
inline const QStringList NO_DESCRIPTION{QStringLiteral("n/a"), QString(""), QStringLiteral("none"),
                                        QStringLiteral("unknown")};
inline constexpr int MANIFEST_TIMEOUT = 15;  // seconds
// Line beginnings (lower case) that never explain a failed connect.
inline const QStringList NOISE_PREFIXES{QStringLiteral("esptool v"), QStringLiteral("serial port")};
// Lines esptool adds under every fatal error; they point elsewhere and never explain a failure.
inline const QStringList HELP_PREFIXES{QStringLiteral("for troubleshooting steps visit"),
                                       QStringLiteral("note: this error originates from pyserial")};
inline const QString NO_REASON = QStringLiteral("esptool gave no reason.");

// One serial port as the system lists it.
struct PortRecord {
  QString device;                      // COM3 on Windows, a device path elsewhere
  std::optional<QString> description;  // missing when the system gives none
};

// One file of a published build.
struct FirmwareFile {
  QString name;  // trimmed; the flash job looks files up by it
  QString url;   // trimmed
  std::optional<qint64> size_bytes;
  std::optional<QString> sha256;  // 64 lower-case hex digits
};

// One published build, named after its folder on the server.
struct FirmwareEntry {
  QString folder;             // the manifest key exactly as published
  QString chip;               // ESP32 or ESP8266
  QList<FirmwareFile> files;  // never empty, in manifest order
  std::optional<QString> updated_at;
  std::optional<QString> version;
  // Its download folder's name inside the firmware cache, told apart from every other build of
  // the same manifest (build_dir_names); empty in an entry made by hand.
  QString dir_name;
};

QStringList port_labels(const QList<PortRecord>& ports);
// The device name behind a port-menu value, or nothing.
std::optional<QString> clean_port(const QString& label);
bool port_present(const QList<PortRecord>& ports, const QString& device);

// The serial-port lister: the system's ports, replaceable so that tests script them.
using PortLister = std::function<QList<PortRecord>()>;
QList<PortRecord> system_ports();
QList<PortRecord> list_ports();
void set_port_lister(PortLister lister);  // empty restores the system's lister

QList<FirmwareEntry> parse_manifest(const QJsonValue& payload);
QList<FirmwareEntry> parse_manifest(const QJsonDocument& payload);
// Fetches and reads the manifest; empty on any failure.
QList<FirmwareEntry> fetch_firmware(const QString& manifest_url);
QList<FirmwareEntry> filter_by_chip(const QList<FirmwareEntry>& entries, const QString& chip);
QString no_firmware_message(const QString& chip);
// The one line of esptool's output that explains a failed connect.
QString connect_failure_message(const QString& output);

// Whether esptool's output shows a release older than 5 (which rejects our command lines),
// and the sentence that says what to do about it.
bool esptool_too_old(const QString& output);
QString old_esptool_message(const QString& output);

// The last line of a run's text that can explain a failure, or nothing.
std::optional<QString> failure_line(const QString& text);

// Names of the builds' download folders inside the firmware cache, one per folder name and in
// the same order. Spaces, slashes, backslashes and colons become underscores; a name that would
// leave the cache, that Windows cannot create, or that meets another build's after those
// replacements (case ignored) gets a name of its own instead. Any other name maps as it always
// did, so existing caches stay valid.
QStringList build_dir_names(const QStringList& folders);
// The name of a build's download folder when it is alone in its manifest.
QString build_dir_name(const QString& folder);
// The full path of a build's download folder.
QString download_dir(const QString& folder);
QString download_dir(const FirmwareEntry& entry);

// ---- Image check -------------------------------------------------------------------------

inline constexpr quint8 ESP_MAGIC = 0xE9;
// First two bytes of an ESP32 partition table entry.
inline const QByteArray PARTITION_MAGIC = QByteArray("\xAA\x50", 2);
inline const QString PARTITION_TABLE_NAME = QStringLiteral("partitions.bin");

struct EntryRange {
  QString chip;
  quint32 lower;  // included
  quint32 upper;  // excluded
};
inline const QList<EntryRange> ENTRY_RANGES{
    {QStringLiteral("ESP8266"), 0x40100000u, 0x40110000u},
    {QStringLiteral("ESP32"), 0x40000000u, 0x40100000u},
};

struct ImageHeader {
  quint8 magic = 0;
  quint8 segments = 0;
  quint8 flash_mode = 0;
  quint8 flash_size_freq = 0;
  quint32 entry = 0;
};

struct ImageCheck {
  bool ok = false;
  QString reason;  // empty when ok
};

std::optional<ImageHeader> read_image_header(const QByteArray& data);
ImageCheck validate_image(const QString& path, const QString& chip,
                          const std::optional<QString>& expected_sha256 = std::nullopt);
// An ESP32 partition table is not an application image: it has its own magic.
ImageCheck validate_partition_table(const QString& path, const QString& chip,
                                    const std::optional<QString>& expected_sha256 = std::nullopt);
// The right check for a required file of a build, chosen by its name.
ImageCheck check_firmware_file(const QString& name, const QString& path, const QString& chip,
                               const std::optional<QString>& expected_sha256 = std::nullopt);

// ---- Flasher driver ----------------------------------------------------------------------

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
// chip without offsets or a missing file.
QStringList flash_args(const QString& chip, const QString& port,
                       const QMap<QString, QString>& files, bool erase);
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
  bool isatty() const { return false; }
  bool writable() const { return true; }
  QString getvalue() const { return lines_.join(QLatin1Char('\n')); }
  const QStringList& lines() const { return lines_; }

 private:
  void emit_piece(const QString& piece);

  LineCb line_cb_;
  process::LineSplitter splitter_;
  QStringList lines_;
};

// What a runner reports: success, or a failure with its message (possibly empty).
struct RunOutcome {
  bool ok = true;
  QString message;
};
// Runs esptool with the arguments, writing everything it prints into the stream.
using Runner = std::function<RunOutcome(const QStringList& args, ESPStream& out)>;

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

// The default runner: esptool as a child process, both streams merged in order.
RunOutcome run_esptool_process(const QStringList& args, ESPStream& out);

// An esptool that prints nothing for this long is stopped and its run fails. Long enough for a
// full-chip erase, which prints nothing while it lasts.
inline constexpr int ESPTOOL_SILENCE_LIMIT_MS = 180000;
// Test seam; 0 restores the default.
void set_esptool_silence_limit_ms(int ms);

// Runs one esptool job: (0, text) on success, (1, text plus the failure's message) otherwise.
// Never throws.
std::pair<int, QString> run_esptool(const QStringList& args, const LineCb& line_cb = {},
                                    const Runner& runner = {});

}  // namespace vek::firmware
