#include "firmware/image_check.h"

#include <QFile>

#include "digest.h"
#include "firmware/chips.h"
#include "result.h"

namespace vek::firmware {

namespace {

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

}  // namespace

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
  const QString c = normalized_chip(chip);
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
  const QString c = normalized_chip(chip);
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

}  // namespace vek::firmware
