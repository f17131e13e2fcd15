/*
 * Writes small hand-made images and partition tables to disk and compares the exact sentence with
 * which each is accepted or refused. header() builds the eight bytes that read_image_header
 * decodes, and Files stores them in a temporary folder from which validate_image and
 * check_firmware_file read them by path. An empty reason stands for acceptance. The order of the
 * tests is part of what is checked, since a file that is wrong in two ways must give the sentence
 * of the earlier one.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "digest.h"
#include "firmware/image_check.h"

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

using namespace vek::firmware;

namespace {

QByteArray header(quint8 magic, quint8 segments, quint32 entry) {
  QByteArray b;
  b.append(char(magic)).append(char(segments)).append(char(0x02)).append(char(0x20));
  // The entry point is stored lowest byte first: 0x40100004 becomes 04 00 10 40.
  for (int i = 0; i < 4; ++i) b.append(char((entry >> (8 * i)) & 0xff));
  return b;
}

// 'abc' and its digest, for the digest tests.
const QString ABC_SHA =
    QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

// Deleting the object deletes the folder, so the paths it returns are good only while it lives.
class Files {
 public:
  QString write(const QString& name, const QByteArray& data) {
    QFile f(dir.filePath(name));
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The data is
    // flushed when f is destroyed on return, before the caller can open the path.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    return f.fileName();
  }
  // Creates nothing, which makes it fit for naming a file that is missing.
  QString path(const QString& name) const { return dir.filePath(name); }
  QTemporaryDir dir;
};

}  // namespace

TEST(ImageHeader, ReadsTheFirstEightBytes) {
  const auto h = read_image_header(header(0xE9, 3, 0x40100004) + QByteArray("rest"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->magic, 0xE9);
  EXPECT_EQ(h->segments, 3);
  EXPECT_EQ(h->flash_mode, 2);
  EXPECT_EQ(h->flash_size_freq, 0x20);
  EXPECT_EQ(h->entry, 0x40100004u);
  // Seven bytes are one short of a full header, so there is no result rather than a partly filled
  // one.
  EXPECT_FALSE(read_image_header(header(0xE9, 3, 0x40100004).left(7)));
  EXPECT_FALSE(read_image_header(header(0xE8, 3, 0x40100004)));
}

TEST(ImageCheck, SentencesInOrder) {
  Files files;
  const QString good8266 = files.write("good8266.bin", header(0xE9, 2, 0x40100000) + "abc");
  const QString sha_good = vek::digest::sha256_file(good8266).value();
  // For an ESP8266 the entry 0x40100000 is accepted and 0x40110000 refused. A file cut to five
  // bytes gets the same sentence as a web page, and entry points are padded to eight digits, so
  // 0x1000 reads 0x00001000.
  const struct {
    const char* name;
    QString path;
    QString chip;
    // No value and an empty string both skip the digest test; otherwise spaces and case are
    // ignored.
    std::optional<QString> sha;
    QString reason;  // empty: accepted
  } cases[] = {
      {"unknown chip", good8266, "ESP32-S3", std::nullopt, "Unknown chip: ESP32-S3"},
      {"no chip", good8266, "  ", std::nullopt, "Unknown chip: (none)"},
      {"missing file", files.path("nope.bin"), "ESP8266", std::nullopt,
       "Could not read the firmware file: No such file or directory"},
      {"empty", files.write("empty.bin", {}), "ESP8266", std::nullopt,
       "The firmware file is empty."},
      {"short", files.write("short.bin", header(0xE9, 1, 0x40100000).left(5)), "ESP8266",
       std::nullopt,
       "This file is not an ESP firmware image. The download may have failed or returned an "
       "error page."},
      {"html", files.write("page.bin", "<!DOCTYPE html><html>Not found</html>"), "ESP8266",
       std::nullopt,
       "This file is not an ESP firmware image. The download may have failed or returned an "
       "error page."},
      {"no segments", files.write("noseg.bin", header(0xE9, 0, 0x40100000)), "ESP8266",
       std::nullopt, "The image declares no segments, so it is incomplete."},
      {"lower bound", good8266, " esp8266 ", std::nullopt, ""},
      {"upper bound", files.write("high.bin", header(0xE9, 1, 0x40110000)), "ESP8266", std::nullopt,
       "This image is not for an ESP8266: its entry point 0x40110000 is outside the ESP8266 "
       "range."},
      {"8266 image on esp32", good8266, "esp32", std::nullopt,
       "This image is not for an ESP32: its entry point 0x40100000 is outside the ESP32 range."},
      {"small entry zero-filled", files.write("low.bin", header(0xE9, 1, 0x1000)), "ESP32",
       std::nullopt,
       "This image is not for an ESP32: its entry point 0x00001000 is outside the ESP32 range."},
      {"chip test before digest", good8266, "ESP32", QString(64, 'f'),
       "This image is not for an ESP32: its entry point 0x40100000 is outside the ESP32 range."},
      {"digest matches in any case", good8266, "ESP8266", "  " + sha_good.toUpper() + " ", ""},
      {"empty digest skips the test", good8266, "ESP8266", QString(""), ""},
      {"digest mismatch", good8266, "ESP8266", ABC_SHA,
       "The firmware sha256 does not match the manifest. Expected ba7816bf8f01cfea..., got " +
           sha_good.left(16) + "..."},
  };
  for (const auto& c : cases) {
    const ImageCheck check = validate_image(c.path, c.chip, c.sha);
    EXPECT_EQ(check.ok(), c.reason.isEmpty()) << c.name;
    EXPECT_EQ(check.reason(), c.reason) << c.name;
  }
}

TEST(ImageCheck, PartitionTableHasItsOwnMagic) {
  Files files;
  // One 32-byte entry, then 0xFF up to 0xC00 (3072) bytes. It starts with 0xAA where an
  // application image has 0xE9.
  QByteArray table = QByteArray("\xAA\x50\x01\x02", 4) + QByteArray(28, '\0');
  table += QByteArray(0xC00 - table.size(), '\xff');
  const QString good = files.write("partitions.bin", table);
  const QString image = files.write("image.bin", header(0xE9, 2, 0x40080000));
  const QString not_table =
      "This file is not an ESP partition table. The download may have failed or returned an "
      "error page.";

  EXPECT_TRUE(check_firmware_file("partitions.bin", good, "ESP32").ok());
  EXPECT_TRUE(
      check_firmware_file("partitions.bin", good, "ESP32", vek::digest::sha256_file(good).value())
          .ok());
  // Compares only the first 49 characters, the fixed sentence and its space; the shortened digests
  // follow.
  EXPECT_EQ(check_firmware_file("partitions.bin", good, "ESP32", ABC_SHA).reason().left(49),
            "The firmware sha256 does not match the manifest. ");
  EXPECT_EQ(check_firmware_file("partitions.bin", image, "ESP32").reason(), not_table);
  // A lone 0xAA is only part of the magic and is refused, while a file of no bytes keeps its own
  // sentence.
  EXPECT_EQ(check_firmware_file("partitions.bin", files.write("p1", "\xAA"), "ESP32").reason(),
            not_table);
  EXPECT_EQ(check_firmware_file("partitions.bin", files.write("p0", {}), "ESP32").reason(),
            "The firmware file is empty.");
  // Every other file is still an application image.
  EXPECT_TRUE(check_firmware_file("bootloader.bin", image, "ESP32").ok());
  // The name decides which format is expected, so a valid table is refused when passed as
  // firmware.bin.
  EXPECT_EQ(check_firmware_file("firmware.bin", good, "ESP32").reason(),
            "This file is not an ESP firmware image. The download may have failed or returned "
            "an error page.");
}
