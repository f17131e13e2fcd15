#pragma once

#include <QJsonDocument>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "firmware/chips.h"
#include "stop.h"

// The published firmware builds: the manifest, the builds for a chip, and where each build is
// downloaded to.
namespace vek::firmware {

// Chips the tool ships firmware for; only the wording of no_firmware_message depends on it.
inline const QStringList SUPPORTED_CHIPS{QStringLiteral("ESP8266")};

inline const QString FIRMWARE_PLACEHOLDER = QStringLiteral("-- Connect chip first --");
inline constexpr int MANIFEST_TIMEOUT = 15;  // seconds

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

QList<FirmwareEntry> parse_manifest(const QJsonValue& payload);
QList<FirmwareEntry> parse_manifest(const QJsonDocument& payload);
// Fetches and reads the manifest; empty on any failure.
QList<FirmwareEntry> fetch_firmware(const QString& manifest_url, const StopFlag& stop = {});
QList<FirmwareEntry> filter_by_chip(const QList<FirmwareEntry>& entries, const QString& chip);
QString no_firmware_message(const QString& chip);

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

}  // namespace vek::firmware
