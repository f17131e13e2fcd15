/*
 * Decides from a file's first bytes, and from a SHA-256 digest when one is given, whether the file
 * fits the chip it is meant for. check_firmware_file picks the image or the partition table check
 * by file name. Both normalize the chip name, test a few leading bytes and hash the whole file
 * last. The first failing step ends the check, and its message becomes the reason in the returned
 * ImageCheck.
 */
#include "firmware/image_check.h"

#include <QFile>

#include "digest.h"
#include "firmware/chips.h"
#include "result.h"

namespace vek::firmware {

namespace {

Error read_failure(const QString& error) {
  return fail(QStringLiteral("Could not read the firmware file: %1").arg(error), error);
}

// A chip without a row here counts as unknown, and both checks refuse it before the file is
// opened.
std::optional<EntryRange> range_for(const QString& chip) {
  for (const EntryRange& r : ENTRY_RANGES)
    if (r.chip == chip) return r;
  return std::nullopt;
}

// Up to `count` bytes from the start of a file.
Result<QByteArray> read_head(const QString& path, qint64 count) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return read_failure(f.errorString());
  const QByteArray head = f.read(count);
  // A file shorter than `count` is no error: read() returns fewer bytes and the callers judge
  // those. A failed read can come back empty too, so without this test it would be reported as an
  // empty file.
  if (f.error() != QFileDevice::NoError) return read_failure(f.errorString());
  return head;
}

// The digest steps shared by both checks.
Status check_digest(const QString& path, const std::optional<QString>& expected_sha256) {
  // Without an expected digest this step passes, and the tests on the leading bytes decide alone.
  if (!expected_sha256 || expected_sha256->isEmpty()) return {};
  const Result<QString> digest = digest::sha256_file(path);
  if (!digest) return read_failure(digest.error());
  const QString& actual = *digest;
  // Only the expected side is trimmed and lower-cased, so a match relies on sha256_file giving
  // lower-case hex.
  const QString expected = expected_sha256->trimmed().toLower();
  if (actual == expected) return {};
  return fail(
      QStringLiteral("The firmware sha256 does not match the manifest. Expected %1..., got %2...")
          .arg(expected.left(16), actual.left(16)));
}

}  // namespace

std::optional<ImageHeader> read_image_header(const QByteArray& data) {
  // The size test has to come first, because b() reads up to index 7 with no check of its own.
  if (data.size() < 8 || static_cast<quint8>(data[0]) != ESP_MAGIC) return std::nullopt;
  const auto b = [&](int i) { return static_cast<quint8>(data[i]); };
  ImageHeader h;
  h.magic = b(0);
  h.segments = b(1);
  h.flash_mode = b(2);
  h.flash_size_freq = b(3);
  // Little-endian: bytes 00 10 08 40 at offsets 4 to 7 give 0x40081000. Each byte is widened to
  // quint32 first, so that the top one is not shifted into the sign bit of an int.
  h.entry = quint32(b(4)) | quint32(b(5)) << 8 | quint32(b(6)) << 16 | quint32(b(7)) << 24;
  return h;
}

namespace {

Error unknown_chip(const QString& chip) {
  return fail(
      QStringLiteral("Unknown chip: %1").arg(chip.isEmpty() ? QStringLiteral("(none)") : chip));
}

Status check_image(const QString& path, const QString& chip,
                   const std::optional<QString>& expected_sha256) {
  const QString c = normalized_chip(chip);
  const auto range = range_for(c);
  if (!range) return unknown_chip(c);
  const Result<QByteArray> head = read_head(path, 8);
  if (!head) return head.failure();
  if (head->isEmpty()) return fail(QStringLiteral("The firmware file is empty."));
  const auto header = read_image_header(*head);
  if (!header)
    return fail(
        QStringLiteral("This file is not an ESP firmware image. The download may have "
                       "failed or returned an error page."));
  if (header->segments == 0)
    return fail(QStringLiteral("The image declares no segments, so it is incomplete."));
  // The upper bound is excluded: 0x40100000 passes for an ESP8266 but fails for an ESP32, whose
  // range ends there.
  if (header->entry < range->lower || header->entry >= range->upper)
    return fail(
        QStringLiteral("This image is not for an %1: its entry point 0x%2 is outside the %1 range.")
            .arg(c)
            .arg(header->entry, 8, 16, QLatin1Char('0')));
  return check_digest(path, expected_sha256);
}

Status check_partition_table(const QString& path, const QString& chip,
                             const std::optional<QString>& expected_sha256) {
  const QString c = normalized_chip(chip);
  if (!range_for(c)) return unknown_chip(c);
  const Result<QByteArray> head = read_head(path, PARTITION_MAGIC.size());
  if (!head) return head.failure();
  if (head->isEmpty()) return fail(QStringLiteral("The firmware file is empty."));
  if (*head != PARTITION_MAGIC)
    return fail(
        QStringLiteral("This file is not an ESP partition table. The download may have "
                       "failed or returned an error page."));
  return check_digest(path, expected_sha256);
}

}  // namespace

ImageCheck validate_image(const QString& path, const QString& chip,
                          const std::optional<QString>& expected_sha256) {
  return {check_image(path, chip, expected_sha256)};
}

ImageCheck validate_partition_table(const QString& path, const QString& chip,
                                    const std::optional<QString>& expected_sha256) {
  return {check_partition_table(path, chip, expected_sha256)};
}

ImageCheck check_firmware_file(const QString& name, const QString& path, const QString& chip,
                               const std::optional<QString>& expected_sha256) {
  if (name == PARTITION_TABLE_NAME) return validate_partition_table(path, chip, expected_sha256);
  return validate_image(path, chip, expected_sha256);
}

}  // namespace vek::firmware
