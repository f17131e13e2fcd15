#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

#include "result.h"

// Whether a downloaded file is what a build says it is, before anything is written to a board.
namespace vek::firmware {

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

// Whether a file may be written; when not, the failure's message says why in one sentence and
// its detail is the system's own words where a read failed.
struct ImageCheck {
  Status verdict;
  bool ok() const { return verdict.ok(); }
  QString reason() const { return verdict.error(); }  // empty when ok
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

}  // namespace vek::firmware
