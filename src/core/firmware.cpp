/*
 * Takes an ESP board from its serial port to a flashed image. A manifest becomes a list of
 * entries, each with its own cache folder name; files are checked by their first bytes and their
 * digest; the flash command line is built from the offset table; and esptool's output is split
 * into clean lines that feed progress and failure messages. Parsing, checking and argument
 * building keep no state. The port lister and the esptool command that was found sit in one object
 * behind a mutex, so a replacement set there reaches later calls from other threads too.
 */
#include "firmware.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QSet>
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

// Two printed forms are known: "(45 %)" fills group 1, and "] 45.3%" after a progress bar fills
// group 2. A match sets just one of them.
const QRegularExpression& progress_re() {
  static const QRegularExpression re(
      QStringLiteral("\\((\\d{1,3}(?:\\.\\d+)?)\\s*%\\)|\\]\\s*(\\d{1,3}(?:\\.\\d+)?)\\s*%"));
  return re;
}

// Terminal sequences such as ESC[0;32m (colour) or ESC[2K (clear the line): parameters, then one
// closing letter.
const QRegularExpression& ansi_re() {
  static const QRegularExpression re(QStringLiteral("\\x1b\\[[0-9;?]*[a-zA-Z]"));
  return re;
}

// "esptool v5.0.2" (5.x) or "esptool.py v4.7.0" (older releases).
const QRegularExpression& banner_re() {
  // Group 1 is the major version, which the age test compares: "esptool.py v4.7.0" gives 4. The
  // pattern is anchored, so a version named in mid-sentence is not taken for the banner.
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

// Gives the one spelling the chip tables are searched with, so " esp8266" and "ESP8266" count as
// the same chip.
QString norm_chip(const QString& chip) {
  return chip.trimmed().toUpper();
}

bool has_text(const QString& s) {
  return !s.trimmed().isEmpty();
}

// Nothing is folded here: the text must come in lower case, and the prefixes must be written that
// way.
bool starts_with_any(const QString& lower, const QStringList& prefixes) {
  for (const QString& p : prefixes)
    if (lower.startsWith(p)) return true;
  return false;
}

// Non-blank trimmed lines of a text.
QStringList clean_lines(const QString& text) {
  QStringList out;
  // A lone carriage return ends a line too, so a progress line redrawn in place is split into its
  // successive states.
  for (const QString& raw : text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
    const QString line = raw.trimmed();
    if (!line.isEmpty()) out << line;
  }
  return out;
}

bool is_help_line(const QString& line) {
  return starts_with_any(line.toLower(), HELP_PREFIXES);
}

// Name and address are required, and a file lacking either gives nothing; the other fields are
// optional.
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

// Unusable files are skipped one by one, but an entry with no usable file or no known chip is
// dropped whole. dir_name stays empty here because it depends on the other folders; parse_manifest
// fills it in.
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
  // Getting fewer bytes than asked is no error: a short or empty file gives a short result, which
  // the callers judge by its content.
  const QByteArray head = f.read(count);
  // A failed read also returns an empty array, which would pass for an empty file; the error state
  // tells the two apart.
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
  // With no digest to compare, this step ends before the file is read.
  if (!expected_sha256 || expected_sha256->isEmpty()) return std::nullopt;
  const Result<QString> digest = digest::sha256_file(path);
  if (!digest) return read_failure(digest.error());
  const QString& actual = *digest;
  // sha256_file gives lower case, so the expected text is brought to the same form before the two
  // are compared.
  const QString expected = expected_sha256->trimmed().toLower();
  if (actual == expected) return std::nullopt;
  return QStringLiteral(
             "The firmware sha256 does not match the manifest. Expected %1..., got %2...")
      .arg(expected.left(16), actual.left(16));
}

// The seams, built on first use so that no load order can reach them unmade.
struct Seams {
  // Guards both fields below; hold it for each read or write of them. It is not recursive.
  QMutex mutex;
  // Empty means that the system's own ports are listed.
  PortLister port_lister;
  // Unset means no answer yet: nothing was searched, or only the quick search ran and missed. Set
  // with an empty program means esptool is known to be absent.
  std::optional<EsptoolCommand> esptool;
};
Seams& seams() {
  static Seams s;
  return s;
}

}  // namespace

// ---- Ports ---------------------------------------------------------------------------------

QStringList port_labels(const QList<PortRecord>& ports) {
  // The list is never empty: the placeholder stands in, and clean_port reads it back as no port.
  if (ports.isEmpty()) return {PORT_PLACEHOLDER};
  QStringList labels;
  for (const PortRecord& p : ports) {
    QString description = p.description.value_or(QString()).trimmed();
    if (NO_DESCRIPTION.contains(description.toLower())) description = UNKNOWN_DESCRIPTION;
    // The device has to come first, because clean_port recovers it by cutting at the first
    // LABEL_SEP.
    labels << p.device + LABEL_SEP + description;
  }
  return labels;
}

std::optional<QString> clean_port(const QString& label) {
  const QString trimmed = label.trimmed();
  if (trimmed.isEmpty() || trimmed == PORT_PLACEHOLDER) return std::nullopt;
  // A text without the separator is taken whole, so a bare "COM3" works as well as a label from
  // port_labels.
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
    // The short name, such as "COM3"; systemLocation would put the "\\.\" device prefix before it.
    r.device = info.portName();
#else
    // The full device path, such as "/dev/ttyUSB0"; portName would leave out "/dev/".
    r.device = info.systemLocation();
#endif
    if (!info.description().isEmpty()) r.description = info.description();
    out << r;
  }
  return out;
}

QList<PortRecord> list_ports() {
  // The lister is copied under the lock and called after its release. Listing may take a while,
  // and a lister that itself calls set_port_lister would otherwise deadlock.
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
  // Names are worked out for all accepted entries together, since only the whole list shows which
  // of them clash. The result runs parallel to entries, so it must be handed out before the sort
  // moves anything.
  QStringList folders;
  for (const FirmwareEntry& e : entries) folders << e.folder;
  const QStringList dirs = build_dir_names(folders);
  for (qsizetype i = 0; i < entries.size(); ++i) entries[i].dir_name = dirs[i];
  // Folders that differ only in case compare equal here; the stable sort leaves them in the JSON
  // object's key order, so the list does not shuffle between fetches.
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
  // The header asks caches on the way to check with the server before they reuse a copy, so a
  // newly published build is not hidden by an old manifest.
  const http::Reply reply =
      http::get(manifest_url, {{"Cache-Control", "no-cache"}}, MANIFEST_TIMEOUT);
  // A failed fetch gives an empty list, just as an empty manifest does; the caller cannot tell
  // them apart, and no_firmware_message is worded for both.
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
  // The declared chip and the folder name must agree: an entry in "esp8266-main" that declares
  // ESP32 is listed for neither chip.
  for (const FirmwareEntry& e : entries)
    if (e.folder.toUpper().contains(c) && e.chip == c) out << e;
  return out;
}

QString no_firmware_message(const QString& chip) {
  const QString c = norm_chip(chip);
  if (c.isEmpty()) return QStringLiteral("Connect a board first to see the firmware built for it.");
  // A chip that is detected but cannot be flashed gets its own sentence, as syncing would not
  // help. The single arg() call fills both %1 marks.
  if (!SUPPORTED_CHIPS.contains(c))
    return QStringLiteral(
               "No %1 firmware. This tool ships ESP8266 firmware only - an %1 board is detected "
               "but cannot be flashed from here.")
        .arg(c);
  return QStringLiteral(
             "No %1 firmware is published yet. Check your internet connection and press Sync.")
      .arg(c);
}

// Either of two signs is enough: a banner with a major version below 5, or an old release's
// complaint about a hyphenated word. The second covers output that holds no banner.
bool esptool_too_old(const QString& output) {
  for (const QString& line : clean_lines(output)) {
    const auto m = banner_re().match(line);
    if (m.hasMatch() && m.captured(1).toInt() < 5) return true;
    if (old_usage_re().match(line).hasMatch()) return true;
  }
  return false;
}

QString old_esptool_message(const QString& output) {
  // Stays empty when no banner was printed. The leading space belongs to this text, so the
  // sentence closes up without it.
  QString found;
  for (const QString& line : clean_lines(output)) {
    const auto m = banner_re().match(line);
    if (m.hasMatch()) {
      // Keeps the first two words of the banner line, such as "esptool.py v4.7.0".
      found = QStringLiteral(" (this computer has %1)").arg(line.section(QLatin1Char(' '), 0, 1));
      break;
    }
  }
  return QStringLiteral(
             "This tool needs esptool 5 or newer%1; update it with pip install --upgrade esptool.")
      .arg(found);
}

QString connect_failure_message(const QString& output) {
  // Comes first because an old esptool ends with a complaint about an argument, which would not
  // tell the user to update.
  if (esptool_too_old(output)) return old_esptool_message(output);
  // Later lines overwrite earlier ones, so what remains is the last line that is not noise, help
  // or a detail in parentheses.
  QString last;
  for (const QString& line : clean_lines(output)) {
    const QString lower = line.toLower();
    if (starts_with_any(lower, NOISE_PREFIXES) || line.startsWith(QLatin1Char('('))) continue;
    if (is_help_line(line)) continue;
    last = line;
  }
  return last.isEmpty() ? NO_REASON : last;
}

// Unlike connect_failure_message, this does not skip the noise lines, and it returns nothing
// instead of a stock reason when no line qualifies.
std::optional<QString> failure_line(const QString& text) {
  const QStringList lines = clean_lines(text);
  // A line in parentheses is the system's detail under esptool's own sentence, as on connect.
  for (auto it = lines.crbegin(); it != lines.crend(); ++it)
    if (!is_help_line(*it) && !it->startsWith(QLatin1Char('('))) return *it;
  return std::nullopt;
}

namespace {

// Today's replacements: separators and drive colons would leave the cache, spaces look odd.
QString replaced_name(const QString& folder) {
  // Different folders can end up alike: "a b" and "a/b" both become "a_b". build_dir_names settles
  // such clashes.
  QString name = folder;
  for (QChar c : {QChar(' '), QChar('/'), QChar('\\'), QChar(':')}) name.replace(c, QChar('_'));
  return name;
}

bool dots_only(const QString& name) {
  return name.isEmpty() || name.count(QLatin1Char('.')) == name.size();
}

// Names Windows will not create: its device names (with any extension), a trailing dot or
// space, and the characters it keeps for itself.
bool windows_refuses(const QString& name) {
  if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) return true;
  for (const QChar ch : name) {
    if (ch.unicode() < 0x20 || QStringView(u"<>:\"|?*").contains(ch)) return true;
  }
  // Only the part before the first dot decides, so "nul.bin" is refused like "NUL". Without a dot,
  // indexOf gives -1 and left(-1) returns the whole name.
  const QString stem = name.left(name.indexOf(QLatin1Char('.'))).toUpper();
  if (stem == u"CON" || stem == u"PRN" || stem == u"AUX" || stem == u"NUL") return true;
  // Covers COM1 to COM9 and LPT1 to LPT9; "COM10" has five characters and passes.
  return stem.size() == 4 && (stem.startsWith(u"COM") || stem.startsWith(u"LPT")) &&
         stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9');
}

// Sixteen hex digits are the first 8 bytes of the hash. They depend on the folder's own name
// alone, so the cache folder stays the same when other entries come or go.
QString short_digest(const QString& folder) {
  return QString::fromLatin1(
      QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

}  // namespace

QStringList build_dir_names(const QStringList& folders) {
  // Folder names that meet after the replacements, also when only their case differs (the
  // Windows and macOS file systems ignore it), are counted so that each can get its own.
  QHash<QString, int> sharing;    // replaced name, case-folded -> distinct folders
  QHash<QString, int> unchanged;  // of those, the ones the replacements left as they were
  QSet<QString> seen;
  for (const QString& folder : folders) {
    // A folder listed twice counts once; otherwise it would seem to clash with itself and lose its
    // plain name. Both of its places in the result get the same name.
    if (seen.contains(folder)) continue;
    seen.insert(folder);
    const QString name = replaced_name(folder);
    const QString key = name.toCaseFolded();
    ++sharing[key];
    if (name == folder) ++unchanged[key];
  }

  // For "a b" and "a_b" the key "a_b" has sharing 2 and unchanged 1: "a_b" keeps its name, and "a
  // b" becomes "a_b" followed by a space and its digest.
  QStringList dirs;
  dirs.reserve(folders.size());
  for (const QString& folder : folders) {
    const QString name = replaced_name(folder);
    // The names made here all hold a space, which no replaced name can contain, so they never
    // meet a published one; the digest of the folder as published keeps them apart.
    if (dots_only(name)) {
      // Empty or dots-only names would point at the cache itself or above it.
      dirs << QStringLiteral("unnamed build %1").arg(name.size());
    } else if (windows_refuses(name)) {
      // Tested on each platform, not just on Windows, so a folder has the same cache name
      // everywhere.
      dirs << QStringLiteral("build %1").arg(short_digest(folder));
    } else {
      // "Main" and "main" share the key "main" with unchanged 2, so neither has the better claim
      // and both get a digest.
      const QString key = name.toCaseFolded();
      // A folder published exactly under the shared name keeps it, as it had it before the
      // others came; every other one moves aside.
      const bool keeps = sharing.value(key) == 1 || (name == folder && unchanged.value(key) == 1);
      dirs << (keeps ? name : name + QLatin1Char(' ') + short_digest(folder));
    }
  }
  // One name for each input in the same order, duplicates included; parse_manifest relies on that
  // when it assigns by index.
  return dirs;
}

// A folder named alone has nothing to clash with, so the result can differ from its name within a
// manifest: "a b" is "a_b" here even if the manifest also holds "a_b".
QString build_dir_name(const QString& folder) {
  return build_dir_names({folder}).first();
}

QString download_dir(const QString& folder) {
  return QDir(paths::FIRMWARE_CACHE_DIR()).filePath(build_dir_name(folder));
}

QString download_dir(const FirmwareEntry& entry) {
  // The name chosen with the whole manifest in view wins; the fallback serves an entry that did
  // not come through parse_manifest.
  const QString name = entry.dir_name.isEmpty() ? build_dir_name(entry.folder) : entry.dir_name;
  return QDir(paths::FIRMWARE_CACHE_DIR()).filePath(name);
}

// ---- Image check ---------------------------------------------------------------------------

std::optional<ImageHeader> read_image_header(const QByteArray& data) {
  // Bytes 0 to 7 are indexed below, so shorter data has to be refused first.
  if (data.size() < 8 || static_cast<quint8>(data[0]) != ESP_MAGIC) return std::nullopt;
  // Plain char may be signed, and a byte of 0x80 or more would then be sign-extended and spoil the
  // value.
  const auto b = [&](int i) { return static_cast<quint8>(data[i]); };
  ImageHeader h;
  h.magic = b(0);
  h.segments = b(1);
  h.flash_mode = b(2);
  h.flash_size_freq = b(3);
  // The entry point is little-endian: bytes 10 00 10 40 give 0x40100010. Each byte is widened to
  // quint32 first, so the shift by 24 cannot overflow a signed int.
  h.entry = quint32(b(4)) | quint32(b(5)) << 8 | quint32(b(6)) << 16 | quint32(b(7)) << 24;
  return h;
}

ImageCheck validate_image(const QString& path, const QString& chip,
                          const std::optional<QString>& expected_sha256) {
  // The checks run from cheap to costly: chip name, eight header bytes, and last the digest, which
  // reads the whole file. The first one to fail supplies the sentence.
  const QString c = norm_chip(chip);
  const auto range = range_for(c);
  if (!range)
    return {false,
            QStringLiteral("Unknown chip: %1").arg(c.isEmpty() ? QStringLiteral("(none)") : c)};
  QByteArray head;
  QString error;
  if (!read_head(path, 8, &head, &error)) return {false, read_failure(error)};
  // An empty file would fail the header test too; catching it here gives the more exact reason.
  if (head.isEmpty()) return {false, QStringLiteral("The firmware file is empty.")};
  const auto header = read_image_header(head);
  if (!header)
    return {false, QStringLiteral("This file is not an ESP firmware image. The download may have "
                                  "failed or returned an error page.")};
  if (header->segments == 0)
    return {false, QStringLiteral("The image declares no segments, so it is incomplete.")};
  // The range is half-open: an entry point equal to lower fits, one equal to upper does not. Of
  // the header tests, only this one depends on the chip.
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
  // Here the chip only has to be known; its range is not used, since no entry point is read from a
  // partition table.
  if (!range_for(c))
    return {false,
            QStringLiteral("Unknown chip: %1").arg(c.isEmpty() ? QStringLiteral("(none)") : c)};
  QByteArray head;
  QString error;
  if (!read_head(path, PARTITION_MAGIC.size(), &head, &error)) return {false, read_failure(error)};
  if (head.isEmpty()) return {false, QStringLiteral("The firmware file is empty.")};
  // A file shorter than the magic gives a shorter head, which differs as well and is refused by
  // the same test.
  if (head != PARTITION_MAGIC)
    return {false, QStringLiteral("This file is not an ESP partition table. The download may have "
                                  "failed or returned an error page.")};
  if (auto refusal = digest_refusal(path, expected_sha256)) return {false, *refusal};
  return {true, {}};
}

ImageCheck check_firmware_file(const QString& name, const QString& path, const QString& chip,
                               const std::optional<QString>& expected_sha256) {
  // The name alone picks the check, by exact match; a partition table under another name would be
  // judged as a firmware image.
  if (name == PARTITION_TABLE_NAME) return validate_partition_table(path, chip, expected_sha256);
  return validate_image(path, chip, expected_sha256);
}

// ---- Flasher driver ------------------------------------------------------------------------

std::optional<QString> detect_chip(const QString& text) {
  const QString upper = text.toUpper();
  // A match anywhere in the text is enough, so a longer model name counts as the chip it contains.
  // If a text names both, the order of these tests decides.
  if (upper.contains(ESP8266)) return ESP8266;
  if (upper.contains(ESP32)) return ESP32;
  return std::nullopt;
}

QStringList detect_args(const QString& port) {
  // no-reset leaves the board in its bootloader after the query, the state that flash_args counts
  // on.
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
  // An empty list would read as "no files needed", so an unknown chip throws instead. The message
  // quotes the name as it was passed in.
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
  // "--before no-reset" goes on from where detect_args left the board, so the board must not be
  // restarted in between. The options ahead of write-flash are esptool's general ones and have to
  // precede the command word.
  QStringList args{QStringLiteral("--chip"),      c.toLower(),
                   QStringLiteral("--port"),      port,
                   QStringLiteral("--baud"),      FLASH_BAUD,
                   QStringLiteral("--before"),    QStringLiteral("no-reset"),
                   QStringLiteral("write-flash"), QStringLiteral("-z")};
  // An option of write-flash itself, so it has to come after that word.
  if (erase) args << QStringLiteral("--erase-all");
  for (const OffsetRow& row : OFFSETS) {
    if (row.chip != c) continue;
    const QString path = files.value(row.file);
    // Thrown while the command line is still being built, so an incomplete set does not reach the
    // board. Only a missing path is noticed here; the file itself is not opened.
    if (path.isEmpty())
      throw std::invalid_argument(
          QStringLiteral("Missing %1 for %2").arg(row.file, c).toStdString());
    // write-flash takes pairs of offset and file, so the two must stay next to each other.
    args << row.offset << path;
  }
  return args;
}

namespace {
std::optional<double> printed_number(const QString& line) {
  const auto m = progress_re().match(line);
  if (!m.hasMatch()) return std::nullopt;
  // A group that took no part in the match is captured as empty, so an empty group 1 means the
  // second form matched.
  const QString number = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
  return number.toDouble();
}
}  // namespace

std::optional<double> extract_flash_percent(const QString& line) {
  const auto n = printed_number(line);
  if (!n) return std::nullopt;
  // "(45 %)" gives 0.45. The pattern accepts three digits, so "(150 %)" would match as well and is
  // capped at 1.0.
  return std::min(*n / 100.0, 1.0);
}

std::optional<int> printed_percent(const QString& line) {
  const auto n = printed_number(line);
  if (!n) return std::nullopt;
  // Rounded down, so 99.9 shows as 99 and 100 appears only once esptool has printed it.
  return static_cast<int>(std::min(std::floor(*n), 100.0));
}

qsizetype ESPStream::write(const QString& chunk) {
  // One chunk may complete no piece or several; what is left over waits in the splitter for the
  // next chunk or for flush.
  for (const QByteArray& piece : splitter_.feed(chunk.toUtf8())) emit_piece(process::decode(piece));
  // The whole chunk counts as taken, measured in QString units and not in the UTF-8 bytes passed
  // on.
  return chunk.size();
}

// Call it once the run is over; a last piece without a line end would otherwise miss both the text
// and the callback.
void ESPStream::flush() {
  if (auto piece = splitter_.finish()) emit_piece(process::decode(*piece));
}

void ESPStream::emit_piece(const QString& piece) {
  QString line = piece;
  // Sequences are removed before trimming, so blanks next to them go too and a line of nothing but
  // colour codes counts as empty.
  line.remove(ansi_re());
  line = line.trimmed();
  if (line.isEmpty()) return;
  // Stored before the callback runs, so a callback that throws does not cost the line its place in
  // the text.
  lines_ << line;
  if (line_cb_) line_cb_(line);
}

namespace {

QString esptool_in(const QStringList& dirs) {
  // findExecutable searches the system's PATH when its list is empty, which would give an answer
  // from outside the folders asked about.
  if (dirs.isEmpty()) return {};
  // The name outranks the folder: "esptool" in the last folder is chosen before "esptool.py" in
  // the first.
  for (const char* name : {"esptool", "esptool.py"}) {
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name), dirs);
    if (!found.isEmpty()) return found;
  }
  return {};
}

}  // namespace

QString find_esptool(const QString& path_env) {
  return esptool_in(path_env.split(QDir::listSeparator(), Qt::SkipEmptyParts));
}

namespace {

// Version numbers in a folder name ("Python312", "3.9"), for newest-first order.
QList<int> version_numbers(const QString& name) {
  static const QRegularExpression digits(QStringLiteral("\\d+"));
  QList<int> out;
  for (auto it = digits.globalMatch(name); it.hasNext();) out << it.next().captured().toInt();
  return out;
}

// Folders matching `pattern` (one * in the last part) under `parent`, newest version first.
QStringList versioned_dirs(const QString& parent, const QString& pattern, const QString& tail) {
  QStringList names =
      QDir(parent).entryList({pattern}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
    // Lists compare number by number: "3.10" gives {3, 10} and goes before "3.9" with {3, 9},
    // which text order would reverse. A name without digits gives an empty list and goes last.
    return version_numbers(a) > version_numbers(b);
  });
  QStringList out;
  for (const QString& name : names) {
    const QString dir = QDir(QDir(parent).filePath(name)).filePath(tail);
    // A version folder that lacks `tail` is left out, so the result holds only folders that exist.
    if (QFileInfo(dir).isDir()) out << QDir::cleanPath(dir);
  }
  return out;
}

// Blocks its caller for up to 5 s for the start, 10 s for the answer and 1 s after a kill. `lead`
// holds words that must precede -c, such as "-3" for the py launcher.
bool python_has_esptool(const QString& program, const QStringList& lead) {
  QProcess proc;
#ifdef Q_OS_WIN
  proc.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* a) {
    a->flags |= 0x08000000;  // CREATE_NO_WINDOW
  });
#endif
  // find_spec does not import the package, so the answer is quick.
  proc.start(program, lead + QStringList{QStringLiteral("-c"),
                                         QStringLiteral("import importlib.util, sys; sys.exit(0 "
                                                        "if importlib.util.find_spec('esptool') "
                                                        "else 1)")});
  if (!proc.waitForStarted(5000)) return false;
  if (!proc.waitForFinished(10000)) {
    proc.kill();
    // Lets the killed process end before proc is destroyed.
    proc.waitForFinished(1000);
    return false;
  }
  // The exit code means nothing after a crash, so a normal end is required as well.
  return proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0;
}

}  // namespace

QStringList pip_script_dirs(paths::Os os, const QProcessEnvironment& env, const QString& home,
                            const QString& root) {
  // `root` stands for the top of the file system. Paths joined to it are written without a leading
  // slash, because filePath returns an absolute path unchanged and `root` would then be ignored.
  const QDir top(root);
  QStringList out;
  auto add = [&out](const QString& dir) {
    if (QFileInfo(dir).isDir()) out << QDir::cleanPath(dir);
  };
  switch (os) {
    case paths::Os::Windows: {
      const QString appdata = env.value(QStringLiteral("APPDATA"));
      // With APPDATA unset the joined path would be relative and point into the current folder.
      if (!appdata.isEmpty())
        out << versioned_dirs(QDir(appdata).filePath(QStringLiteral("Python")),
                              QStringLiteral("Python3*"), QStringLiteral("Scripts"));
      break;
    }
    case paths::Os::MacOS:
      out << versioned_dirs(QDir(home).filePath(QStringLiteral("Library/Python")),
                            QStringLiteral("3.*"), QStringLiteral("bin"));
      add(QDir(home).filePath(QStringLiteral(".local/bin")));
      add(top.filePath(QStringLiteral("opt/homebrew/bin")));
      add(top.filePath(QStringLiteral("usr/local/bin")));
      // The pattern also matches the "Current" link kept beside the versions; having no digits, it
      // sorts after the numbered folders.
      out << versioned_dirs(
          top.filePath(QStringLiteral("Library/Frameworks/Python.framework/Versions")),
          QStringLiteral("*"), QStringLiteral("bin"));
      break;
    case paths::Os::Other:
      add(QDir(home).filePath(QStringLiteral(".local/bin")));
      add(top.filePath(QStringLiteral("usr/local/bin")));
      break;
  }
  // Keeps the first of two equal folders, so the search order stands.
  out.removeDuplicates();
  return out;
}

std::optional<EsptoolCommand> find_esptool_command(paths::Os os, const QString& path_env,
                                                   const QStringList& script_dirs,
                                                   const Probe& probe) {
  // Three places are tried, cheapest first: PATH, pip's script folders, then a Python that can run
  // esptool as a module. Only the last one needs `probe`, and an empty probe leaves it out.
  const QString on_path = find_esptool(path_env);
  if (!on_path.isEmpty()) return EsptoolCommand{on_path, {}};
  for (const QString& dir : script_dirs) {
    // Each folder is asked on its own, so here the folder outranks the name: "esptool.py" in the
    // first folder wins over "esptool" in the second.
    const QString found = esptool_in({dir});
    if (!found.isEmpty()) return EsptoolCommand{found, {}};
  }
  const QStringList dirs = path_env.split(QDir::listSeparator(), Qt::SkipEmptyParts);
  // An empty list must not reach findExecutable below, which would search the process's own PATH
  // in place of `path_env`.
  if (dirs.isEmpty() || !probe) return std::nullopt;
  QList<QPair<QString, QStringList>> pythons{{QStringLiteral("python3"), {}}};
  if (os == paths::Os::Windows) pythons << qMakePair(QStringLiteral("py"), QStringList{"-3"});
  for (const auto& [name, lead] : pythons) {
    const QString program = QStandardPaths::findExecutable(name, dirs);
    // A Python without esptool does not end the search; the next candidate is still tried.
    if (program.isEmpty() || !probe(program, lead)) continue;
    // The prefix becomes, for example, "-3 -m esptool", and run_esptool_process puts its own
    // arguments after it.
    return EsptoolCommand{program,
                          lead + QStringList{QStringLiteral("-m"), QStringLiteral("esptool")}};
  }
  return std::nullopt;
}

EsptoolCommand esptool_command() {
  // Held through the whole search, so a second thread waits and takes the stored answer instead of
  // searching as well.
  QMutexLocker lock(&seams().mutex);
  if (!seams().esptool) {
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const auto found = find_esptool_command(
        paths::current_os(), env.value(QStringLiteral("PATH")),
        pip_script_dirs(paths::current_os(), env, QDir::homePath()), &python_has_esptool);
    // A miss is stored too, as an empty program, so the slow Python step is not repeated on each
    // call.
    seams().esptool = found.value_or(EsptoolCommand{});
  }
  return *seams().esptool;
}

bool esptool_found_quickly() {
  QMutexLocker lock(&seams().mutex);
  // A stored answer settles the question both ways, including a stored miss from the full search.
  if (seams().esptool) return !seams().esptool->program.isEmpty();
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The empty probe leaves out the Python step, so no process is started. False therefore means
  // "not found yet" unless a full search has already run.
  const auto found = find_esptool_command(
      paths::current_os(), env.value(QStringLiteral("PATH")),
      pip_script_dirs(paths::current_os(), env, QDir::homePath()), Probe{});
  if (found) seams().esptool = *found;  // a miss is not kept: the Python step may still find it
  return found.has_value();
}

QString esptool_program() {
  return esptool_command().program;
}

void set_esptool_program(const QString& program) {
  QMutexLocker lock(&seams().mutex);
  // The prefix is emptied as well, so the program is started directly. An empty text makes later
  // runs report that esptool is not installed.
  seams().esptool = EsptoolCommand{program, {}};
}

namespace {
// Atomic because it may be set on one thread while another starts a run. Each run reads it once,
// so a change does not touch a run under way.
std::atomic<int> g_silence_limit_ms{ESPTOOL_SILENCE_LIMIT_MS};
}

void set_esptool_silence_limit_ms(int ms) {
  // Zero or a negative value brings back the default; it does not switch the limit off.
  g_silence_limit_ms.store(ms > 0 ? ms : ESPTOOL_SILENCE_LIMIT_MS);
}

RunOutcome run_esptool_process(const QStringList& args, ESPStream& out) {
  const EsptoolCommand command = esptool_command();
  const QString& program = command.program;
  if (program.isEmpty()) return {false, QStringLiteral("esptool is not installed.")};
  process::Command run_as;
  run_as.program = program;
  run_as.args = command.prefix + args;
  run_as.merged = true;  // one pipe keeps the order as printed
  run_as.env = {{QStringLiteral("NO_COLOR"), QStringLiteral("1")},
                // Unbuffered, so standard output is not held back behind standard error.
                {QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1")},
                {QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8")}};
  // A hung esptool would otherwise keep the page busy until the tool is restarted.
  run_as.silence_limit_ms = g_silence_limit_ms.load();
  // A short silence stands for esptool's flush: a progress redraw without a line end is
  // handed on at once.
  run_as.flush_tail_after_ms = 30;
  // The line end is put back so that ESPStream's splitter completes the piece at once, and the
  // callback hears of it without waiting for the next line.
  const process::Outcome run = process::run_streamed(
      run_as, [&out](const QString& line) { out.write(line + QLatin1Char('\n')); });
  switch (run.end) {
    case process::End::Stopped:
      return {false, QStringLiteral("Stopped")};
    case process::End::NotStarted:
      return {false, QStringLiteral("Could not start esptool: %1").arg(run.start_error)};
    case process::End::TimedOut:
    case process::End::Silent:
      // Whole seconds, at least 1: a limit of 200 ms would otherwise be shown as 0 s.
      return {false, QStringLiteral("esptool printed nothing for %1 s and was stopped.")
                         .arg(qMax(1, run_as.silence_limit_ms / 1000))};
    case process::End::Crashed:
      return {false, QStringLiteral("esptool stopped unexpectedly.")};
    case process::End::Exited:
      break;
  }
  if (run.exit_code == 0) return {};
  // esptool's own last error line already ends the text; only a silent exit needs words.
  if (out.lines().isEmpty()) return {false, QString::number(run.exit_code)};
  // An empty message tells run_esptool to add nothing after esptool's own lines.
  return {false, {}};
}

std::pair<int, QString> run_esptool(const QStringList& args, const LineCb& line_cb,
                                    const Runner& runner) {
  ESPStream stream(line_cb);
  RunOutcome outcome;
  // The exception may come from the runner or from the line callback inside the stream; either one
  // becomes a failed outcome, and the lines gathered so far are kept.
  try {
    outcome = runner ? runner(args, stream) : run_esptool_process(args, stream);
  } catch (const std::exception& e) {
    outcome = {false, QString::fromUtf8(e.what())};
  } catch (...) {
    outcome = {false, QStringLiteral("esptool failed.")};
  }
  // Runs after a failure as well, and before the text is read, so an unfinished last line is still
  // part of it.
  try {
    stream.flush();
  } catch (...) {
    // A failing line callback must not turn a finished run into an escape.
  }
  const QString text = stream.getvalue();
  if (outcome.ok) return {0, text};
  // Any failure is returned as 1, whatever code esptool ended with. A message goes on the last
  // line, where failure_line, reading from the end, meets it first.
  const QString message = outcome.message.trimmed();
  if (message.isEmpty()) return {1, text};
  return {1, text + QLatin1Char('\n') + message};
}

}  // namespace vek::firmware
