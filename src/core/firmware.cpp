#include "firmware.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QStandardPaths>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "digest.h"
#include "http.h"
#include "manifest.h"
#include "paths.h"
#include "process_runner.h"

namespace vek::firmware {

namespace {

const QRegularExpression& progress_re() {
  static const QRegularExpression re(
      QStringLiteral("\\((\\d{1,3}(?:\\.\\d+)?)\\s*%\\)|\\]\\s*(\\d{1,3}(?:\\.\\d+)?)\\s*%"));
  return re;
}

const QRegularExpression& ansi_re() {
  static const QRegularExpression re(QStringLiteral("\\x1b\\[[0-9;?]*[a-zA-Z]"));
  return re;
}

// "esptool v5.0.2" (5.x) or "esptool.py v4.7.0" (older releases).
const QRegularExpression& banner_re() {
  static const QRegularExpression re(QStringLiteral("^esptool(?:\\.py)?\\s+v(\\d+)((?:\\.\\d+)*)"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// An esptool before 5 rejects the hyphenated words of our command lines.
const QRegularExpression& old_usage_re() {
  static const QRegularExpression re(
      QStringLiteral("invalid choice: '(?:no-reset|flash-id|write-flash)'"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

QString norm_chip(const QString& chip) {
  return chip.trimmed().toUpper();
}

bool has_text(const QString& s) {
  return !s.trimmed().isEmpty();
}

bool starts_with_any(const QString& lower, const QStringList& prefixes) {
  for (const QString& p : prefixes)
    if (lower.startsWith(p)) return true;
  return false;
}

// Non-blank trimmed lines of a text.
QStringList clean_lines(const QString& text) {
  QStringList out;
  for (const QString& raw : text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
    const QString line = raw.trimmed();
    if (!line.isEmpty()) out << line;
  }
  return out;
}

bool is_help_line(const QString& line) {
  return starts_with_any(line.toLower(), _HELP_PREFIXES);
}

std::optional<FirmwareFile> parse_file(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const QJsonValue name = o.value(QStringLiteral("name"));
  const QJsonValue url = o.value(QStringLiteral("url"));
  if (!name.isString() || !has_text(name.toString())) return std::nullopt;
  if (!url.isString() || !has_text(url.toString())) return std::nullopt;
  FirmwareFile f;
  f.name = name.toString().trimmed();
  f.url = url.toString().trimmed();
  f.size_bytes = manifest::_int_or_none(o.value(QStringLiteral("sizeBytes")));
  const QJsonValue sha = o.value(QStringLiteral("sha256"));
  if (sha.isString()) f.sha256 = digest::sha256_hex(sha.toString());
  return f;
}

std::optional<FirmwareEntry> parse_entry(const QString& folder, const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const QJsonValue chip_v = o.value(QStringLiteral("chip"));
  if (!chip_v.isString()) return std::nullopt;
  const QString chip = norm_chip(chip_v.toString());
  if (!CHIPS.contains(chip)) return std::nullopt;
  const QJsonValue files_v = o.value(QStringLiteral("files"));
  if (!files_v.isArray()) return std::nullopt;
  FirmwareEntry e;
  e.folder = folder;
  e.chip = chip;
  for (const QJsonValue& item : files_v.toArray())
    if (auto f = parse_file(item)) e.files << *f;
  if (e.files.isEmpty()) return std::nullopt;
  const QJsonValue updated = o.value(QStringLiteral("updatedAt"));
  if (updated.isString() && has_text(updated.toString())) e.updated_at = updated.toString();
  const QJsonValue version = o.value(QStringLiteral("version"));
  if (version.isString() && has_text(version.toString())) e.version = version.toString().trimmed();
  return e;
}

std::optional<EntryRange> range_for(const QString& chip) {
  for (const EntryRange& r : ENTRY_RANGES)
    if (r.chip == chip) return r;
  return std::nullopt;
}

// Reads up to `count` bytes from the start of a file; the OS's description on failure.
bool read_head(const QString& path, qint64 count, QByteArray* data, QString* error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = f.errorString();
    return false;
  }
  const QByteArray head = f.read(count);
  if (f.error() != QFileDevice::NoError) {
    *error = f.errorString();
    return false;
  }
  *data = head;
  return true;
}

QString read_failure(const QString& error) {
  return QStringLiteral("Could not read the firmware file: %1").arg(error);
}

// The digest steps shared by both checks; nothing when the file passes.
std::optional<QString> digest_refusal(const QString& path,
                                      const std::optional<QString>& expected_sha256) {
  if (!expected_sha256 || expected_sha256->isEmpty()) return std::nullopt;
  const Result<QString> digest = digest::sha256_file(path);
  if (!digest) return read_failure(digest.error());
  const QString& actual = *digest;
  const QString expected = expected_sha256->trimmed().toLower();
  if (actual == expected) return std::nullopt;
  return QStringLiteral(
             "The firmware sha256 does not match the manifest. Expected %1..., got %2...")
      .arg(expected.left(16), actual.left(16));
}

// The seams, built on first use so that no load order can reach them unmade.
struct Seams {
  QMutex mutex;
  PortLister port_lister;
  std::optional<QString> esptool_program;
};
Seams& seams() {
  static Seams s;
  return s;
}

}  // namespace

// ---- Ports ---------------------------------------------------------------------------------

QStringList port_labels(const QList<PortRecord>& ports) {
  if (ports.isEmpty()) return {PORT_PLACEHOLDER};
  QStringList labels;
  for (const PortRecord& p : ports) {
    QString description = p.description.value_or(QString()).trimmed();
    if (_NO_DESCRIPTION.contains(description.toLower())) description = UNKNOWN_DESCRIPTION;
    labels << p.device + LABEL_SEP + description;
  }
  return labels;
}

std::optional<QString> clean_port(const QString& label) {
  const QString trimmed = label.trimmed();
  if (trimmed.isEmpty() || trimmed == PORT_PLACEHOLDER) return std::nullopt;
  const qsizetype cut = trimmed.indexOf(LABEL_SEP);
  const QString device = (cut < 0 ? trimmed : trimmed.left(cut)).trimmed();
  if (device.isEmpty()) return std::nullopt;
  return device;
}

bool port_present(const QList<PortRecord>& ports, const QString& device) {
  return std::any_of(ports.begin(), ports.end(),
                     [&](const PortRecord& p) { return p.device == device; });
}

QList<PortRecord> system_ports() {
  QList<PortRecord> out;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    PortRecord r;
#ifdef Q_OS_WIN
    r.device = info.portName();
#else
    r.device = info.systemLocation();
#endif
    if (!info.description().isEmpty()) r.description = info.description();
    out << r;
  }
  return out;
}

QList<PortRecord> list_ports() {
  PortLister lister;
  {
    QMutexLocker lock(&seams().mutex);
    lister = seams().port_lister;
  }
  return lister ? lister() : system_ports();
}

void set_port_lister(PortLister lister) {
  QMutexLocker lock(&seams().mutex);
  seams().port_lister = std::move(lister);
}

// ---- Catalogue -----------------------------------------------------------------------------

QList<FirmwareEntry> parse_manifest(const QJsonValue& payload) {
  if (!payload.isObject()) return {};
  const QJsonObject root = payload.toObject();
  QList<FirmwareEntry> entries;
  for (auto it = root.begin(); it != root.end(); ++it)
    if (auto e = parse_entry(it.key(), it.value())) entries << *e;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FirmwareEntry& a, const FirmwareEntry& b) {
                     return a.folder.toLower() < b.folder.toLower();
                   });
  return entries;
}

QList<FirmwareEntry> parse_manifest(const QJsonDocument& payload) {
  if (!payload.isObject()) return {};
  return parse_manifest(QJsonValue(payload.object()));
}

QList<FirmwareEntry> fetch_firmware(const QString& manifest_url) {
  const http::Reply reply =
      http::get(manifest_url, {{"Cache-Control", "no-cache"}}, MANIFEST_TIMEOUT);
  if (!reply.ok || reply.status >= 400) return {};
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(reply.body, &error);
  if (error.error != QJsonParseError::NoError) return {};
  return parse_manifest(doc);
}

QList<FirmwareEntry> filter_by_chip(const QList<FirmwareEntry>& entries, const QString& chip) {
  const QString c = norm_chip(chip);
  if (c.isEmpty()) return {};
  QList<FirmwareEntry> out;
  for (const FirmwareEntry& e : entries)
    if (e.folder.toUpper().contains(c) && e.chip == c) out << e;
  return out;
}

QString no_firmware_message(const QString& chip) {
  const QString c = norm_chip(chip);
  if (c.isEmpty()) return QStringLiteral("Connect a board first to see the firmware built for it.");
  if (!SUPPORTED_CHIPS.contains(c))
    return QStringLiteral(
               "No %1 firmware. This tool ships ESP8266 firmware only - an %1 board is detected "
               "but cannot be flashed from here.")
        .arg(c);
  return QStringLiteral(
             "No %1 firmware is published yet. Check your internet connection and press Sync.")
      .arg(c);
}

bool esptool_too_old(const QString& output) {
  for (const QString& line : clean_lines(output)) {
    const auto m = banner_re().match(line);
    if (m.hasMatch() && m.captured(1).toInt() < 5) return true;
    if (old_usage_re().match(line).hasMatch()) return true;
  }
  return false;
}

QString old_esptool_message(const QString& output) {
  QString found;
  for (const QString& line : clean_lines(output)) {
    const auto m = banner_re().match(line);
    if (m.hasMatch()) {
      found = QStringLiteral(" (this computer has %1)").arg(line.section(QLatin1Char(' '), 0, 1));
      break;
    }
  }
  return QStringLiteral(
             "This tool needs esptool 5 or newer%1; update it with pip install --upgrade esptool.")
      .arg(found);
}

QString connect_failure_message(const QString& output) {
  if (esptool_too_old(output)) return old_esptool_message(output);
  QString last;
  for (const QString& line : clean_lines(output)) {
    const QString lower = line.toLower();
    if (starts_with_any(lower, _NOISE_PREFIXES) || line.startsWith(QLatin1Char('('))) continue;
    if (is_help_line(line)) continue;
    last = line;
  }
  return last.isEmpty() ? NO_REASON : last;
}

std::optional<QString> failure_line(const QString& text) {
  const QStringList lines = clean_lines(text);
  for (auto it = lines.crbegin(); it != lines.crend(); ++it)
    if (!is_help_line(*it)) return *it;
  return std::nullopt;
}

QString build_dir_name(const QString& folder) {
  QString name = folder;
  for (QChar c : {QChar(' '), QChar('/'), QChar('\\'), QChar(':')}) name.replace(c, QChar('_'));
  // Empty or dots-only names would point at the cache itself or above it. They get a name with
  // a space, which no replaced name can contain, so it never meets another build's directory.
  if (name.isEmpty() || name.count(QLatin1Char('.')) == name.size())
    return QStringLiteral("unnamed build %1").arg(name.size());
  return name;
}

QString download_dir(const QString& folder) {
  return QDir(paths::FIRMWARE_CACHE_DIR()).filePath(build_dir_name(folder));
}

// ---- Image check ---------------------------------------------------------------------------

std::optional<ImageHeader> read_image_header(const QByteArray& data) {
  if (data.size() < 8 || static_cast<quint8>(data[0]) != ESP_MAGIC) return std::nullopt;
  const auto b = [&](int i) { return static_cast<quint8>(data[i]); };
  ImageHeader h;
  h.magic = b(0);
  h.segments = b(1);
  h.flash_mode = b(2);
  h.flash_size_freq = b(3);
  h.entry = quint32(b(4)) | quint32(b(5)) << 8 | quint32(b(6)) << 16 | quint32(b(7)) << 24;
  return h;
}

ImageCheck validate_image(const QString& path, const QString& chip,
                          const std::optional<QString>& expected_sha256) {
  const QString c = norm_chip(chip);
  const auto range = range_for(c);
  if (!range)
    return {false,
            QStringLiteral("Unknown chip: %1").arg(c.isEmpty() ? QStringLiteral("(none)") : c)};
  QByteArray head;
  QString error;
  if (!read_head(path, 8, &head, &error)) return {false, read_failure(error)};
  if (head.isEmpty()) return {false, QStringLiteral("The firmware file is empty.")};
  const auto header = read_image_header(head);
  if (!header)
    return {false, QStringLiteral("This file is not an ESP firmware image. The download may have "
                                  "failed or returned an error page.")};
  if (header->segments == 0)
    return {false, QStringLiteral("The image declares no segments, so it is incomplete.")};
  if (header->entry < range->lower || header->entry >= range->upper)
    return {false, QStringLiteral(
                       "This image is not for an %1: its entry point 0x%2 is outside the %1 range.")
                       .arg(c)
                       .arg(header->entry, 8, 16, QLatin1Char('0'))};
  if (auto refusal = digest_refusal(path, expected_sha256)) return {false, *refusal};
  return {true, {}};
}

ImageCheck validate_partition_table(const QString& path, const QString& chip,
                                    const std::optional<QString>& expected_sha256) {
  const QString c = norm_chip(chip);
  if (!range_for(c))
    return {false,
            QStringLiteral("Unknown chip: %1").arg(c.isEmpty() ? QStringLiteral("(none)") : c)};
  QByteArray head;
  QString error;
  if (!read_head(path, PARTITION_MAGIC.size(), &head, &error)) return {false, read_failure(error)};
  if (head.isEmpty()) return {false, QStringLiteral("The firmware file is empty.")};
  if (head != PARTITION_MAGIC)
    return {false, QStringLiteral("This file is not an ESP partition table. The download may have "
                                  "failed or returned an error page.")};
  if (auto refusal = digest_refusal(path, expected_sha256)) return {false, *refusal};
  return {true, {}};
}

ImageCheck check_firmware_file(const QString& name, const QString& path, const QString& chip,
                               const std::optional<QString>& expected_sha256) {
  if (name == PARTITION_TABLE_NAME) return validate_partition_table(path, chip, expected_sha256);
  return validate_image(path, chip, expected_sha256);
}

// ---- Flasher driver ------------------------------------------------------------------------

std::optional<QString> detect_chip(const QString& text) {
  const QString upper = text.toUpper();
  if (upper.contains(ESP8266)) return ESP8266;
  if (upper.contains(ESP32)) return ESP32;
  return std::nullopt;
}

QStringList detect_args(const QString& port) {
  return {QStringLiteral("--port"),  port,
          QStringLiteral("--baud"),  DETECT_BAUD,
          QStringLiteral("--after"), QStringLiteral("no-reset"),
          QStringLiteral("flash-id")};
}

QStringList required_files(const QString& chip) {
  const QString c = norm_chip(chip);
  QStringList names;
  for (const OffsetRow& row : OFFSETS)
    if (row.chip == c) names << row.file;
  if (names.isEmpty())
    throw std::invalid_argument(QStringLiteral("Unknown chip: %1").arg(chip).toStdString());
  return names;
}

QStringList flash_args(const QString& chip, const QString& port,
                       const QMap<QString, QString>& files, bool erase) {
  const QString c = norm_chip(chip);
  const bool known =
      std::any_of(OFFSETS.begin(), OFFSETS.end(), [&](const OffsetRow& r) { return r.chip == c; });
  if (!known)
    throw std::invalid_argument(QStringLiteral("Unknown chip: %1").arg(chip).toStdString());
  QStringList args{QStringLiteral("--chip"),      c.toLower(),
                   QStringLiteral("--port"),      port,
                   QStringLiteral("--baud"),      FLASH_BAUD,
                   QStringLiteral("--before"),    QStringLiteral("no-reset"),
                   QStringLiteral("write-flash"), QStringLiteral("-z")};
  if (erase) args << QStringLiteral("--erase-all");
  for (const OffsetRow& row : OFFSETS) {
    if (row.chip != c) continue;
    const QString path = files.value(row.file);
    if (path.isEmpty())
      throw std::invalid_argument(
          QStringLiteral("Missing %1 for %2").arg(row.file, c).toStdString());
    args << row.offset << path;
  }
  return args;
}

namespace {
std::optional<double> printed_number(const QString& line) {
  const auto m = progress_re().match(line);
  if (!m.hasMatch()) return std::nullopt;
  const QString number = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
  return number.toDouble();
}
}  // namespace

std::optional<double> extract_flash_percent(const QString& line) {
  const auto n = printed_number(line);
  if (!n) return std::nullopt;
  return std::min(*n / 100.0, 1.0);
}

std::optional<int> printed_percent(const QString& line) {
  const auto n = printed_number(line);
  if (!n) return std::nullopt;
  return static_cast<int>(std::min(std::floor(*n), 100.0));
}

qsizetype ESPStream::write(const QString& chunk) {
  for (const QByteArray& piece : splitter_.feed(chunk.toUtf8())) emit_piece(process::decode(piece));
  return chunk.size();
}

void ESPStream::flush() {
  if (auto piece = splitter_.finish()) emit_piece(process::decode(*piece));
}

void ESPStream::emit_piece(const QString& piece) {
  QString line = piece;
  line.remove(ansi_re());
  line = line.trimmed();
  if (line.isEmpty()) return;
  lines_ << line;
  if (line_cb_) line_cb_(line);
}

QString find_esptool(const QString& path_env) {
  const QStringList dirs = path_env.split(QDir::listSeparator(), Qt::SkipEmptyParts);
  if (dirs.isEmpty()) return {};
  for (const char* name : {"esptool", "esptool.py"}) {
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name), dirs);
    if (!found.isEmpty()) return found;
  }
  return {};
}

QString esptool_program() {
  QMutexLocker lock(&seams().mutex);
  if (!seams().esptool_program)
    seams().esptool_program = find_esptool(qEnvironmentVariable("PATH"));
  return *seams().esptool_program;
}

void set_esptool_program(const QString& program) {
  QMutexLocker lock(&seams().mutex);
  seams().esptool_program = program;
}

namespace {
std::atomic<int> g_silence_limit_ms{ESPTOOL_SILENCE_LIMIT_MS};
}

void set_esptool_silence_limit_ms(int ms) {
  g_silence_limit_ms.store(ms > 0 ? ms : ESPTOOL_SILENCE_LIMIT_MS);
}

RunOutcome run_esptool_process(const QStringList& args, ESPStream& out) {
  const QString program = esptool_program();
  if (program.isEmpty()) return {false, QStringLiteral("esptool is not installed.")};
  process::Command command;
  command.program = program;
  command.args = args;
  command.merged = true;  // one pipe keeps the order as printed
  command.env = {{QStringLiteral("NO_COLOR"), QStringLiteral("1")},
                 // Unbuffered, so standard output is not held back behind standard error.
                 {QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1")},
                 {QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8")}};
  // A hung esptool would otherwise keep the page busy until the tool is restarted.
  command.silence_limit_ms = g_silence_limit_ms.load();
  // A short silence stands for esptool's flush: a progress redraw without a line end is
  // handed on at once.
  command.flush_tail_after_ms = 30;
  const process::Outcome run = process::run_streamed(
      command, [&out](const QString& line) { out.write(line + QLatin1Char('\n')); });
  switch (run.end) {
    case process::End::NotStarted:
      return {false, QStringLiteral("Could not start esptool: %1").arg(run.start_error)};
    case process::End::TimedOut:
    case process::End::Silent:
      return {false, QStringLiteral("esptool printed nothing for %1 s and was stopped.")
                         .arg(qMax(1, command.silence_limit_ms / 1000))};
    case process::End::Crashed:
      return {false, QStringLiteral("esptool stopped unexpectedly.")};
    case process::End::Exited:
      break;
  }
  if (run.exit_code == 0) return {};
  // esptool's own last error line already ends the text; only a silent exit needs words.
  if (out.lines().isEmpty()) return {false, QString::number(run.exit_code)};
  return {false, {}};
}

std::pair<int, QString> run_esptool(const QStringList& args, const LineCb& line_cb,
                                    const Runner& runner) {
  ESPStream stream(line_cb);
  RunOutcome outcome;
  try {
    outcome = runner ? runner(args, stream) : run_esptool_process(args, stream);
  } catch (const std::exception& e) {
    outcome = {false, QString::fromUtf8(e.what())};
  } catch (...) {
    outcome = {false, QStringLiteral("esptool failed.")};
  }
  try {
    stream.flush();
  } catch (...) {
    // A failing line callback must not turn a finished run into an escape.
  }
  const QString text = stream.getvalue();
  if (outcome.ok) return {0, text};
  const QString message = outcome.message.trimmed();
  if (message.isEmpty()) return {1, text};
  return {1, text + QLatin1Char('\n') + message};
}

}  // namespace vek::firmware
