#include "firmware/catalogue.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <algorithm>

#include "digest.h"
#include "http.h"
#include "manifest.h"
#include "paths.h"

namespace vek::firmware {

namespace {

bool has_text(const QString& s) {
  return !s.trimmed().isEmpty();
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
  f.size_bytes = manifest::optional_int(o.value(QStringLiteral("sizeBytes")));
  const QJsonValue sha = o.value(QStringLiteral("sha256"));
  if (sha.isString()) f.sha256 = digest::sha256_hex(sha.toString());
  return f;
}

std::optional<FirmwareEntry> parse_entry(const QString& folder, const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const QJsonValue chip_v = o.value(QStringLiteral("chip"));
  if (!chip_v.isString()) return std::nullopt;
  const QString chip = normalized_chip(chip_v.toString());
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

}  // namespace

QList<FirmwareEntry> parse_manifest(const QJsonValue& payload) {
  if (!payload.isObject()) return {};
  const QJsonObject root = payload.toObject();
  QList<FirmwareEntry> entries;
  for (auto it = root.begin(); it != root.end(); ++it)
    if (auto e = parse_entry(it.key(), it.value())) entries << *e;
  QStringList folders;
  for (const FirmwareEntry& e : entries) folders << e.folder;
  const QStringList dirs = build_dir_names(folders);
  for (qsizetype i = 0; i < entries.size(); ++i) entries[i].dir_name = dirs[i];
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

QList<FirmwareEntry> fetch_firmware(const QString& manifest_url, const StopFlag& stop) {
  const Result<http::Response> reply =
      http::get(manifest_url, {{"Cache-Control", "no-cache"}}, MANIFEST_TIMEOUT, stop);
  if (!reply || reply->status >= 400) return {};
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(reply->body, &error);
  if (error.error != QJsonParseError::NoError) return {};
  return parse_manifest(doc);
}

QList<FirmwareEntry> filter_by_chip(const QList<FirmwareEntry>& entries, const QString& chip) {
  const QString c = normalized_chip(chip);
  if (c.isEmpty()) return {};
  QList<FirmwareEntry> out;
  for (const FirmwareEntry& e : entries)
    if (e.folder.toUpper().contains(c) && e.chip == c) out << e;
  return out;
}

QString no_firmware_message(const QString& chip) {
  const QString c = normalized_chip(chip);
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

namespace {

// Today's replacements: separators and drive colons would leave the cache, spaces look odd.
QString replaced_name(const QString& folder) {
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
  const QString stem = name.left(name.indexOf(QLatin1Char('.'))).toUpper();
  if (stem == u"CON" || stem == u"PRN" || stem == u"AUX" || stem == u"NUL") return true;
  return stem.size() == 4 && (stem.startsWith(u"COM") || stem.startsWith(u"LPT")) &&
         stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9');
}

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
    if (seen.contains(folder)) continue;
    seen.insert(folder);
    const QString name = replaced_name(folder);
    const QString key = name.toCaseFolded();
    ++sharing[key];
    if (name == folder) ++unchanged[key];
  }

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
      dirs << QStringLiteral("build %1").arg(short_digest(folder));
    } else {
      const QString key = name.toCaseFolded();
      // A folder published exactly under the shared name keeps it, as it had it before the
      // others came; every other one moves aside.
      const bool keeps = sharing.value(key) == 1 || (name == folder && unchanged.value(key) == 1);
      dirs << (keeps ? name : name + QLatin1Char(' ') + short_digest(folder));
    }
  }
  return dirs;
}

QString build_dir_name(const QString& folder) {
  return build_dir_names({folder}).first();
}

QString download_dir(const QString& folder) {
  return QDir(paths::firmware_cache_dir()).filePath(build_dir_name(folder));
}

QString download_dir(const FirmwareEntry& entry) {
  const QString name = entry.dir_name.isEmpty() ? build_dir_name(entry.folder) : entry.dir_name;
  return QDir(paths::firmware_cache_dir()).filePath(name);
}

}  // namespace vek::firmware
