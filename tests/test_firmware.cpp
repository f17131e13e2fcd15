/*
 * Tests how firmware gets from a published manifest onto an ESP board: port labels, manifest
 * entries, download folders, image checks, esptool's argument lists and the reading of what it
 * prints. Plain functions are run over tables of inputs and expected sentences, with small images
 * built in a temporary folder. The EsptoolProcess tests start a fake esptool as a child process,
 * whose text then goes through the same functions that read the chip, the progress and the failure
 * reason. The manifest download is tested against a BlobStore, and the search for esptool against
 * folders made for the test.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <stdexcept>

#include "digest.h"
#include "fakes/blob_store.h"
#include "fakes/fake_esptool_state.h"
#include "firmware.h"
#include "http.h"
#include "paths.h"

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

using namespace vek::firmware;

namespace {

// Turns the message of a thrown std::invalid_argument into text that can be compared. Another
// exception type passes through and fails the test, and a call that throws nothing gives "(no
// error)", which no expected message equals.
QString message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("(no error)");
}

// Builds the eight bytes an ESP image starts with: magic, segment count, flash mode 0x02, flash
// size and frequency 0x20, then the entry point with its lowest byte first. An entry of 0x40100004
// gives 04 00 10 40.
QByteArray header(quint8 magic, quint8 segments, quint32 entry) {
  QByteArray b;
  b.append(char(magic)).append(char(segments)).append(char(0x02)).append(char(0x20));
  for (int i = 0; i < 4; ++i) b.append(char((entry >> (8 * i)) & 0xff));
  return b;
}

// 'abc' and its digest, for the digest tests.
const QString ABC_SHA =
    QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

class Files {
 public:
  QString write(const QString& name, const QByteArray& data) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    return f.fileName();
  }
  QString path(const QString& name) const { return dir.filePath(name); }
  QTemporaryDir dir;
};

}  // namespace

// ---- Ports ---------------------------------------------------------------------------------

TEST(Ports, LabelsAndTheDeviceBehindThem) {
  const QList<PortRecord> ports{
      {"COM3", QString("USB Serial Device - Port 2")},
      {"COM4", std::nullopt},
      {"/dev/ttyUSB0", QString("N/A")},
      {"/dev/ttyUSB1", QString("NONE")},
      {"/dev/ttyS0", QString("   ")},
      {"/dev/ttyS1", QString(" CP2102 ")},
  };
  const QStringList labels = port_labels(ports);
  EXPECT_EQ(labels, (QStringList{"COM3 - USB Serial Device - Port 2", "COM4 - Unknown Device",
                                 "/dev/ttyUSB0 - Unknown Device", "/dev/ttyUSB1 - Unknown Device",
                                 "/dev/ttyS0 - Unknown Device", "/dev/ttyS1 - CP2102"}));
  // The label is the way back to the device. "COM3 - USB Serial Device - Port 2" must be cut at
  // its first " - ", giving COM3; a cut at the last one would leave "COM3 - USB Serial Device".
  for (int i = 0; i < ports.size(); ++i) EXPECT_EQ(clean_port(labels[i]), ports[i].device);

  // With no ports the list still holds one line to show; clean_port gives no device for it, so it
  // cannot be taken for a port.
  EXPECT_EQ(port_labels({}), QStringList{"No COM ports found"});
}

TEST(Ports, CleanPortEdges) {
  // A null string, an empty one and blanks count alike as no device. "COM9 -x" lacks the space
  // after the dash, so it holds no separator and stays whole.
  const struct {
    QString label;
    std::optional<QString> device;
  } cases[] = {
      {QString(), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"No COM ports found", std::nullopt},
      {"  No COM ports found  ", std::nullopt},
      {" COM7 ", QString("COM7")},
      {"COM9 -x", QString("COM9 -x")},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_port(c.label), c.device) << c.label.toStdString();
}

TEST(Ports, PresenceIsExact) {
  const QList<PortRecord> ports{{"com3", std::nullopt}, {"/dev/ttyUSB0", QString("x")}};
  EXPECT_FALSE(port_present(ports, "COM3"));
  EXPECT_TRUE(port_present(ports, "com3"));
  EXPECT_TRUE(port_present(ports, "/dev/ttyUSB0"));
  EXPECT_FALSE(port_present({}, "COM3"));
}

// ---- Catalogue -----------------------------------------------------------------------------

TEST(Manifest, EntryAndFileRules) {
  const QByteArray json = R"({
    "esp8266-b": {"chip": " esp8266 ", "version": " 1.2 ", "updatedAt": " 2024-05-01 ",
                  "files": [{"name": " firmware.bin ", "url": " https://x/b.bin ",
                             "sizeBytes": 1048576.9,
                             "sha256": "  BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD "}]},
    "ESP8266-a": {"chip": "ESP8266", "version": "  ", "updatedAt": "",
                  "files": [{"name": "firmware.bin", "url": "u", "sizeBytes": true,
                             "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a"},
                            {"name": "  ", "url": "u"},
                            {"name": "x.bin"},
                            "not an object"]},
    "s3": {"chip": "ESP32-S3", "files": [{"name": "a", "url": "u"}]},
    "no files": {"chip": "ESP32", "files": {"name": "a", "url": "u"}},
    "all bad": {"chip": "ESP32", "files": [{"name": 3, "url": "u"}, {"name": "a", "url": " "}]},
    "not an object": 7,
    "ESP32 relay": {"chip": "esp32", "files": [{"name": "a", "url": "u", "sizeBytes": "12",
                                                "extra": 1}]}
  })";
  // Three of the seven keys survive. The others fall out for a chip that is not supported, a files
  // value that is an object instead of an array, files without a usable name or url, and a value
  // that is not an object.
  const QList<FirmwareEntry> entries = parse_manifest(QJsonDocument::fromJson(json));
  ASSERT_EQ(entries.size(), 3);
  // The entries come in order of folder name, not of the text: esp8266-b is written first and
  // comes last. The indexes used below rely on that.
  EXPECT_EQ(entries[0].folder, "ESP32 relay");
  EXPECT_EQ(entries[1].folder, "ESP8266-a");
  EXPECT_EQ(entries[2].folder, "esp8266-b");

  const FirmwareEntry& b = entries[2];
  // Trimming differs by field: chip, version, name, url and sha256 lose their outer spaces, chip
  // is also put in upper case and the digest in lower case, but updated_at is passed on as
  // published. The size 1048576.9 loses its fraction.
  EXPECT_EQ(b.chip, "ESP8266");
  EXPECT_EQ(b.version, QString("1.2"));
  EXPECT_EQ(b.updated_at, QString(" 2024-05-01 "));
  ASSERT_EQ(b.files.size(), 1);
  EXPECT_EQ(b.files[0].name, "firmware.bin");
  EXPECT_EQ(b.files[0].url, "https://x/b.bin");
  EXPECT_EQ(b.files[0].size_bytes, 1048576);
  EXPECT_EQ(b.files[0].sha256, ABC_SHA);

  // A blank version and an empty updatedAt become no value. A bad optional field costs just that
  // field: the size given as true and the 63-digit digest are dropped while the file itself stays.
  const FirmwareEntry& a = entries[1];
  EXPECT_FALSE(a.version);
  EXPECT_FALSE(a.updated_at);
  ASSERT_EQ(a.files.size(), 1);  // one good file out of four items
  EXPECT_FALSE(a.files[0].size_bytes);
  EXPECT_FALSE(a.files[0].sha256);  // 63 digits

  EXPECT_EQ(entries[0].chip, "ESP32");
  EXPECT_FALSE(entries[0].files[0].size_bytes);
}

TEST(Manifest, AnythingButAnObjectGivesNothing) {
  // An HTML page does not parse, so fromJson gives a null document; that ends as an empty list and
  // not as an error, the same as a JSON array or number.
  EXPECT_TRUE(parse_manifest(QJsonDocument::fromJson("[{\"chip\": \"ESP8266\"}]")).isEmpty());
  EXPECT_TRUE(parse_manifest(QJsonDocument::fromJson("<html><body>404</body></html>")).isEmpty());
  EXPECT_TRUE(parse_manifest(QJsonValue(3)).isEmpty());
  EXPECT_TRUE(parse_manifest(QJsonDocument()).isEmpty());
}

TEST(Manifest, ChipFilterNeedsFolderAndChip) {
  const auto entries = parse_manifest(QJsonDocument::fromJson(R"({
    "ESP32 relay": {"chip": "ESP8266", "files": [{"name": "firmware.bin", "url": "u"}]},
    "relay-board": {"chip": "ESP32", "files": [{"name": "firmware.bin", "url": "u"}]},
    "esp32-main": {"chip": "ESP32", "files": [{"name": "firmware.bin", "url": "u"}]},
    "Esp8266 relay": {"chip": "ESP8266", "files": [{"name": "firmware.bin", "url": "u"}]}
  })"));
  ASSERT_EQ(entries.size(), 4);
  const auto folders = [](const QList<FirmwareEntry>& list) {
    QStringList out;
    for (const auto& e : list) out << e.folder;
    return out;
  };
  // Both the folder name and the chip field have to name the chip, whatever the case. "ESP32
  // relay" with chip ESP8266 therefore passes neither filter, and neither does relay-board. An
  // empty filter gives nothing rather than everything.
  EXPECT_EQ(folders(filter_by_chip(entries, " esp32 ")), QStringList{"esp32-main"});
  EXPECT_EQ(folders(filter_by_chip(entries, "ESP8266")), QStringList{"Esp8266 relay"});
  EXPECT_TRUE(filter_by_chip(entries, "").isEmpty());
  EXPECT_TRUE(filter_by_chip(entries, QString()).isEmpty());
}

TEST(Manifest, NoFirmwareMessages) {
  EXPECT_EQ(no_firmware_message(QString()),
            "Connect a board first to see the firmware built for it.");
  EXPECT_EQ(no_firmware_message("  "), "Connect a board first to see the firmware built for it.");
  EXPECT_EQ(no_firmware_message(" esp32 "),
            "No ESP32 firmware. This tool ships ESP8266 firmware only - an ESP32 board is "
            "detected but cannot be flashed from here.");
  EXPECT_EQ(no_firmware_message("esp8266"),
            "No ESP8266 firmware is published yet. Check your internet connection and press Sync.");
}

// ---- Why a connect or a flash failed ---------------------------------------------------------

TEST(FailureReasons, ConnectExplanation) {
  const QString troubleshooting =
      "For troubleshooting steps visit: "
      "https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html";
  // A fatal error line wins even when other lines follow it. Without one the last line that says
  // something is taken; the version banner, the port line, blank lines and lines in parentheses do
  // not count, so output made of those alone gives the "no reason" sentence.
  const struct {
    const char* name;
    QString output;
    QString reason;
  } cases[] = {
      {"nothing", QString(), "esptool gave no reason."},
      {"only noise",
       "esptool v5.0.2\n  Serial port /dev/ttyUSB0:\n(1) retrying\n\n(2) retrying\r\n",
       "esptool gave no reason."},
      {"esptool 5 fatal error",
       "esptool v5.0.2\nSerial port /dev/ttyUSB0:\nConnecting......\n\nA fatal error occurred: "
       "Failed to connect to Espressif device: No serial data received.\n" +
           troubleshooting,
       "A fatal error occurred: Failed to connect to Espressif device: No serial data received."},
      {"pySerial failure",
       "esptool v5.0.2\nSerial port COM9:\n\nA fatal error occurred: Could not open COM9, the "
       "port is busy or doesn't exist.\n(could not open port 'COM9')\n\nNOTE: THIS ERROR "
       "ORIGINATES FROM PYSERIAL. It is likely not a problem with esptool, but with the hardware "
       "connection or drivers.\n" +
           troubleshooting.toUpper(),
       "A fatal error occurred: Could not open COM9, the port is busy or doesn't exist."},
      {"last useful line", "esptool v5.0.2\nConnected to something\nStaying in bootloader.\n",
       "Staying in bootloader."},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_failure_message(c.output), c.reason) << c.name;
}

TEST(FailureReasons, OldEsptoolIsNamedWithTheFix) {
  // What an older esptool answers to the detect arguments: it knows no_reset with an underscore
  // and refuses no-reset. This text must be enough to recognise it even when no version banner
  // stands before it.
  const QString usage =
      "usage: esptool [-h] [--chip {auto,esp8266,esp32}] [--port PORT] [--baud BAUD]\n"
      "esptool: error: argument --after/-a: invalid choice: 'no-reset' (choose from "
      "'hard_reset', 'soft_reset', 'no_reset', 'no_reset_stub')\n";
  const QString with_banner = "esptool.py v4.7.0\n" + usage;
  EXPECT_TRUE(esptool_too_old(with_banner));
  EXPECT_TRUE(esptool_too_old(usage));
  EXPECT_TRUE(esptool_too_old("esptool.py v3.0\nSerial port COM3\nA fatal error occurred: x"));
  EXPECT_FALSE(esptool_too_old("esptool v5.0.2\nA fatal error occurred: x"));
  // The major version has to be compared as a number: by its first digit, 10 would count as 1 and
  // be taken for too old.
  EXPECT_FALSE(esptool_too_old("esptool v10.1.0\n"));

  EXPECT_EQ(connect_failure_message(with_banner),
            "This tool needs esptool 5 or newer (this computer has esptool.py v4.7.0); update it "
            "with pip install --upgrade esptool.");
  EXPECT_EQ(connect_failure_message(usage),
            "This tool needs esptool 5 or newer; update it with pip install --upgrade esptool.");
}

TEST(FailureReasons, FlashFailureLineSkipsEsptoolsPointers) {
  // The progress line before the fatal error and the troubleshooting pointer after it are passed
  // over. With no fatal error the last line is used, so the two lines a and b give b.
  EXPECT_EQ(failure_line("Writing at 0x00010000 [==>  ]  45.2%\n\nA fatal error occurred: The chip "
                         "stopped responding.\nFor troubleshooting steps visit: https://x\n"),
            QString("A fatal error occurred: The chip stopped responding."));
  EXPECT_EQ(failure_line("a\nb\n"), QString("b"));
  // A port that cannot be opened mid-flash: esptool's sentence, not the system's detail.
  EXPECT_EQ(failure_line("Serial port /dev/ttyUSB0:\n"
                         "A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy "
                         "or doesn't exist.\n"
                         "([Errno 2] could not open port /dev/ttyUSB0: [Errno 2] No such file or "
                         "directory: '/dev/ttyUSB0')\n"
                         "Note: This error originates from pySerial. It is likely not a problem "
                         "with esptool, but with the hardware connection or drivers.\n"),
            QString("A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or "
                    "doesn't exist."));
  EXPECT_FALSE(failure_line("(only a detail)"));
  EXPECT_FALSE(failure_line(""));
  EXPECT_FALSE(failure_line("For troubleshooting steps visit: https://x"));
}

// ---- Download directories ------------------------------------------------------------------

TEST(DownloadDir, EveryFolderNameStaysInsideTheCacheOnItsOwn) {
  // Spaces, slashes, backslashes and colons become underscores, while dots stay: "../../etc" turns
  // into ".._.._etc", one plain name. Used as they are, "", "." and ".." would mean the cache
  // folder itself or the one above it, so a name that is empty or made of dots becomes "unnamed
  // build" with its count of dots, 2 for "..".
  const struct {
    QString folder;
    QString dir;
  } cases[] = {
      {"ESP8266 relay board", "ESP8266_relay_board"},
      {"../../etc", ".._.._etc"},
      {"a\\b:c", "a_b_c"},
      {"v1.2", "v1.2"},
      {"", "unnamed build 0"},
      {".", "unnamed build 1"},
      {"..", "unnamed build 2"},
      {"...", "unnamed build 3"},
  };
  QStringList seen;
  for (const auto& c : cases) {
    EXPECT_EQ(build_dir_name(c.folder), c.dir) << c.folder.toStdString();
    const QString full = download_dir(c.folder);
    // The parent must be the cache folder itself: this catches a name that climbs out as well as
    // one that makes a deeper folder.
    EXPECT_EQ(QFileInfo(full).absoluteDir().absolutePath(),
              QDir(vek::paths::FIRMWARE_CACHE_DIR()).absolutePath());
    EXPECT_FALSE(seen.contains(full));
    seen << full;
  }
  // A published name can never take the name given to an empty or dots-only folder.
  EXPECT_NE(build_dir_name("unnamed build 1"), build_dir_name("."));
  EXPECT_NE(build_dir_name("_"), build_dir_name(""));
}

TEST(DownloadDir, CollidingAndWindowsRefusedNamesGetFoldersOfTheirOwn) {
  // What each folder maps to: the exact name, or a prefix followed by 16 hex digits.
  const struct {
    QString folder;
    QString dir;
    bool moved;
  } cases[] = {
      // Names that meet after the replacements: the one published as it stands keeps its name.
      {"ESP8266_relay", "ESP8266_relay", false},
      {"ESP8266 relay", "ESP8266_relay ", true},
      {"a:b", "a_b ", true},
      {"a b", "a_b ", true},
      // Case alone tells these apart, which Windows and macOS ignore.
      {"Relay_X", "Relay_X ", true},
      {"relay_x", "relay_x ", true},
      // Names Windows cannot create.
      {"CON", "build ", true},
      {"con.bin", "build ", true},
      {"Com1", "build ", true},
      {"lpt9.tar.gz", "build ", true},
      {"nul", "build ", true},
      {"aux.", "build ", true},
      {"v1.", "build ", true},
      {"fw?", "build ", true},
      {"a<b>", "build ", true},
      {"say \"hi\"", "build ", true},
      {"a|b*", "build ", true},
      {"tab\there", "build ", true},
      // Safe names that meet no other stay exactly as they were.
      {"COM10", "COM10", false},
      {"COM0", "COM0", false},
      {"Console", "Console", false},
      {"CON_relay", "CON_relay", false},
      {"ESP8266 relay board", "ESP8266_relay_board", false},
      {"v1.2", "v1.2", false},
      {"..", "unnamed build 2", false},
  };
  QStringList folders;
  for (const auto& c : cases) folders << c.folder;
  // The names go in together, because whether one collides depends on the others. "a:b" and "a b"
  // both become a_b, and neither was published like that, so both get digits; ESP8266_relay keeps
  // its name since it was published exactly so.
  const QStringList dirs = build_dir_names(folders);
  ASSERT_EQ(dirs.size(), folders.size());
  static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{16}$"));
  QSet<QString> seen;
  for (qsizetype i = 0; i < dirs.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.folder.toStdString());
    if (c.moved) {
      EXPECT_TRUE(dirs[i].startsWith(c.dir)) << dirs[i].toStdString();
      EXPECT_TRUE(digest.match(dirs[i].mid(c.dir.size())).hasMatch()) << dirs[i].toStdString();
    } else {
      EXPECT_EQ(dirs[i], c.dir);
    }
    const QString full = QDir(vek::paths::FIRMWARE_CACHE_DIR()).filePath(dirs[i]);
    EXPECT_EQ(QFileInfo(full).absoluteDir().absolutePath(),
              QDir(vek::paths::FIRMWARE_CACHE_DIR()).absolutePath());
    EXPECT_FALSE(seen.contains(dirs[i].toCaseFolded()));  // distinct on every file system
    seen << dirs[i].toCaseFolded();
  }

  // Each folder gets the same name whatever the manifest's order, and the name of a folder
  // alone in its manifest is today's.
  QStringList reversed(folders.rbegin(), folders.rend());
  // The names are made from the reversed list and then turned round again, so index i speaks of
  // the same folder in both lists. A name that depended on which folder came first would differ
  // here.
  QStringList back = build_dir_names(reversed);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, dirs);
  EXPECT_EQ(build_dir_name("ESP8266 relay"), "ESP8266_relay");
  EXPECT_EQ(build_dir_names({"ESP8266 relay", "ESP8266 relay"}),
            QStringList({"ESP8266_relay", "ESP8266_relay"}));
}

TEST(DownloadDir, ManifestEntriesCarryTheirOwnFolder) {
  const QByteArray json = R"({
    "ESP8266 relay": {"chip": "ESP8266", "files": [{"name": "firmware.bin", "url": "https://x/a"}]},
    "ESP8266_relay": {"chip": "ESP8266", "files": [{"name": "firmware.bin", "url": "https://x/b"}]}
  })";
  const QList<FirmwareEntry> entries = parse_manifest(QJsonDocument::fromJson(json));
  ASSERT_EQ(entries.size(), 2);
  // After the replacements both folder names read ESP8266_relay, and both files are called
  // firmware.bin, so one shared folder would let one build overwrite the other. The entry
  // published with the underscore keeps the plain folder.
  EXPECT_NE(download_dir(entries[0]), download_dir(entries[1]));
  EXPECT_EQ(download_dir(entries[1]), download_dir("ESP8266_relay"));
  // An entry that did not come from parse_manifest has no folder assigned, so download_dir works
  // it out from the folder name alone, with no other names to collide with.
  FirmwareEntry by_hand{"ESP8266 relay", "ESP8266", {}, {}, {}, {}};
  EXPECT_EQ(download_dir(by_hand), download_dir("ESP8266 relay"));
}

// ---- Image check ---------------------------------------------------------------------------

TEST(ImageHeader, ReadsTheFirstEightBytes) {
  const auto h = read_image_header(header(0xE9, 3, 0x40100004) + QByteArray("rest"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->magic, 0xE9);
  EXPECT_EQ(h->segments, 3);
  EXPECT_EQ(h->flash_mode, 2);
  EXPECT_EQ(h->flash_size_freq, 0x20);
  EXPECT_EQ(h->entry, 0x40100004u);
  // Seven bytes are one too few for the header, and a wrong magic byte is refused as well: both
  // give no value instead of a partly filled header.
  EXPECT_FALSE(read_image_header(header(0xE9, 3, 0x40100004).left(7)));
  EXPECT_FALSE(read_image_header(header(0xE8, 3, 0x40100004)));
}

TEST(ImageCheck, SentencesInOrder) {
  Files files;
  const QString good8266 = files.write("good8266.bin", header(0xE9, 2, 0x40100000) + "abc");
  const QString sha_good = vek::digest::sha256_file(good8266).value();
  // The range leaves out its upper end: 0x40100000 passes, 0x40110000 does not. Addresses are
  // printed with eight digits, so an entry of 0x1000 reads 0x00001000. A missing digest and an
  // empty one both skip the digest test; a given one may have outer spaces and capitals.
  const struct {
    const char* name;
    QString path;
    QString chip;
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
    // Order shows where a file has two faults: with a wrong chip and a digest of 64 f's, the chip
    // sentence is expected. An accepted file has an empty reason, so ok and reason are checked
    // against the same column.
    const ImageCheck check = validate_image(c.path, c.chip, c.sha);
    EXPECT_EQ(check.ok, c.reason.isEmpty()) << c.name;
    EXPECT_EQ(check.reason, c.reason) << c.name;
  }
}

TEST(ImageCheck, PartitionTableHasItsOwnMagic) {
  Files files;
  // The length 4 is given so that the bytes are taken by count. They and 28 zeros make a 32-byte
  // entry; 3040 bytes of 0xff then fill the table up to 0xC00, which is 3072.
  QByteArray table = QByteArray("\xAA\x50\x01\x02", 4) + QByteArray(28, '\0');
  table += QByteArray(0xC00 - table.size(), '\xff');
  const QString good = files.write("partitions.bin", table);
  const QString image = files.write("image.bin", header(0xE9, 2, 0x40080000));
  const QString not_table =
      "This file is not an ESP partition table. The download may have failed or returned an "
      "error page.";

  // The first argument decides which test applies, not the name on disk: the files p1 and p0 below
  // are still tested as partition tables.
  EXPECT_TRUE(check_firmware_file("partitions.bin", good, "ESP32").ok);
  EXPECT_TRUE(
      check_firmware_file("partitions.bin", good, "ESP32", vek::digest::sha256_file(good).value())
          .ok);
  EXPECT_EQ(check_firmware_file("partitions.bin", good, "ESP32", ABC_SHA).reason.left(49),
            "The firmware sha256 does not match the manifest. ");
  EXPECT_EQ(check_firmware_file("partitions.bin", image, "ESP32").reason, not_table);
  EXPECT_EQ(check_firmware_file("partitions.bin", files.write("p1", "\xAA"), "ESP32").reason,
            not_table);
  EXPECT_EQ(check_firmware_file("partitions.bin", files.write("p0", {}), "ESP32").reason,
            "The firmware file is empty.");
  // Every other file is still an application image.
  EXPECT_TRUE(check_firmware_file("bootloader.bin", image, "ESP32").ok);
  EXPECT_EQ(check_firmware_file("firmware.bin", good, "ESP32").reason,
            "This file is not an ESP firmware image. The download may have failed or returned "
            "an error page.");
}

// ---- Flasher driver ------------------------------------------------------------------------

TEST(Driver, ChipNamedInOutput) {
  EXPECT_EQ(detect_chip("Chip is ESP32-S3 (QFN56)"), QString("ESP32"));
  EXPECT_EQ(detect_chip("Chip type: esp8266ex"), QString("ESP8266"));
  EXPECT_EQ(detect_chip("ESP32 said hello to ESP8266"), QString("ESP8266"));
  EXPECT_FALSE(detect_chip("Failed to connect to Espressif device"));
  EXPECT_FALSE(detect_chip(QString()));
}

TEST(Driver, ArgumentLists) {
  // The detect pass ends with --after no-reset, which leaves the chip in its bootloader; the flash
  // arguments below begin with --before no-reset and go on from there. Changing one without the
  // other breaks that link.
  EXPECT_EQ(detect_args("COM3"),
            (QStringList{"--port", "COM3", "--baud", "115200", "--after", "no-reset", "flash-id"}));
  EXPECT_EQ(required_files(" esp32 "),
            (QStringList{"bootloader.bin", "partitions.bin", "firmware.bin"}));
  EXPECT_EQ(required_files("ESP8266"), QStringList{"firmware.bin"});
  EXPECT_EQ(message_of([] { required_files("ESP32-C3"); }), "Unknown chip: ESP32-C3");
  EXPECT_EQ(message_of([] { required_files(" c3 "); }), "Unknown chip:  c3 ");

  const QMap<QString, QString> one{{"firmware.bin", "/c/fw.bin"}};
  EXPECT_EQ(
      flash_args("Esp8266", "/dev/ttyUSB0", one, true),
      (QStringList{"--chip", "esp8266", "--port", "/dev/ttyUSB0", "--baud", "460800", "--before",
                   "no-reset", "write-flash", "-z", "--erase-all", "0x0", "/c/fw.bin"}));
  EXPECT_EQ(flash_args("ESP8266", "COM3", one, false).size(), 12);
  EXPECT_FALSE(flash_args("ESP8266", "COM3", one, false).contains("--erase-all"));

  const QMap<QString, QString> three{
      {"firmware.bin", "f"}, {"partitions.bin", "p"}, {"bootloader.bin", "b"}};
  // QMap sorts by key, which would put firmware.bin before partitions.bin; the expected pairs
  // follow the flash offsets instead. mid(10) skips the options up to -z.
  EXPECT_EQ(flash_args("esp32", "COM3", three, false).mid(10),
            (QStringList{"0x1000", "b", "0x8000", "p", "0x10000", "f"}));
  QMap<QString, QString> no_table = three;
  no_table["partitions.bin"] = "";
  EXPECT_EQ(message_of([&] { flash_args(" esp32", "COM3", no_table, true); }),
            "Missing partitions.bin for ESP32");
  no_table.remove("partitions.bin");
  EXPECT_EQ(message_of([&] { flash_args("ESP32", "COM3", no_table, true); }),
            "Missing partitions.bin for ESP32");
  EXPECT_EQ(message_of([&] { flash_args("esp32-s3", "COM3", three, true); }),
            "Unknown chip: esp32-s3");
}

TEST(Driver, ProgressInALine) {
  // A percentage counts inside parentheses or after a closing bracket; a bare 45% is ignored, as
  // is a number of four digits. 250% is held to 1.0. The whole percent is cut, not rounded, so
  // 57.8 gives 57, yet 29 must stay 29, although 0.29 * 100 in floating point is a little below
  // it.
  const struct {
    QString line;
    std::optional<double> fraction;
    std::optional<int> percent;
  } cases[] = {
      {"Writing at 0x00008000... (7 %)", 0.07, 7},
      {"Writing at 0x00010000 [=====>     ]  45.2% 81920/181248 bytes...", 0.452, 45},
      {"(50%)", 0.5, 50},
      {"Writing [=====] 57.8%", 0.578, 57},
      {"(29 %)", 0.29, 29},
      {"(100 %)", 1.0, 100},
      {"[====] 250%", 1.0, 100},
      {"(1000 %)", std::nullopt, std::nullopt},
      {"45%", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"(3 %) and then ] 90%", 0.03, 3},
  };
  for (const auto& c : cases) {
    const auto f = extract_flash_percent(c.line);
    ASSERT_EQ(f.has_value(), c.fraction.has_value()) << c.line.toStdString();
    if (f) {
      EXPECT_DOUBLE_EQ(*f, *c.fraction) << c.line.toStdString();
    }
    EXPECT_EQ(printed_percent(c.line), c.percent) << c.line.toStdString();
  }
}

TEST(Driver, LineSplitter) {
  QStringList seen;
  ESPStream s([&](const QString& line) { seen << line; });
  EXPECT_TRUE(s.writable());
  EXPECT_FALSE(s.isatty());
  // The return value counts the characters taken, 3+1+3+1+1 = 9. A lone CR ends a line, as redrawn
  // progress needs, and CR LF ends one line and not two.
  EXPECT_EQ(s.write("abc\rdef\r\n"), 9);
  EXPECT_EQ(seen, (QStringList{"abc", "def"}));
  // Colour codes and outer spaces are removed first, and a line with nothing left is not reported.
  // "Writing 12" has no line end yet, so it waits until flush().
  s.write("\x1b[1;32m  green  \x1b[0m\n\x1b[2K\x1b[?25l   \nWriting 12");
  EXPECT_EQ(seen, (QStringList{"abc", "def", "green"}));
  s.flush();
  EXPECT_EQ(seen.last(), "Writing 12");
  s.write("% more\n");  // a later continuation becomes a line of its own
  s.flush();
  EXPECT_EQ(seen, (QStringList{"abc", "def", "green", "Writing 12", "% more"}));
  // The text is rebuilt from the reported lines: no escape codes, no blank lines, plain line ends
  // and none after the last.
  EXPECT_EQ(s.getvalue(), "abc\ndef\ngreen\nWriting 12\n% more");
}

TEST(Driver, RunResultsThroughTheRunner) {
  const auto printing = [](const QString& text, RunOutcome outcome) {
    // Captures by value because the returned runner outlives printing's arguments; a captured
    // reference to text would dangle.
    return [=](const QStringList&, ESPStream& out) {
      out.write(text);
      return outcome;
    };
  };
  EXPECT_EQ(run_esptool({}, {}, printing("", {})), (std::pair<int, QString>{0, ""}));
  // The error is trimmed and put on a line of its own after the output, so with no output the text
  // starts with a line end. An empty error adds nothing, not even that line end.
  EXPECT_EQ(run_esptool({}, {}, printing("", {false, " boom "})),
            (std::pair<int, QString>{1, "\nboom"}));
  EXPECT_EQ(run_esptool({}, {}, printing("a\nb", {false, ""})),
            (std::pair<int, QString>{1, "a\nb"}));

  QStringList seen;
  QStringList passed;
  const auto result = run_esptool(
      {"flash-id"}, [&](const QString& l) { seen << l; },
      [&](const QStringList& args, ESPStream& out) -> RunOutcome {
        passed = args;
        out.write("one\ntwo");
        // An exception from the runner counts as a failed run: what was printed before it is kept,
        // "two" is reported though its line had no end, and the message is added last.
        throw std::runtime_error("port vanished");
      });
  EXPECT_EQ(result, (std::pair<int, QString>{1, "one\ntwo\nport vanished"}));
  EXPECT_EQ(seen, (QStringList{"one", "two"}));  // the message is not a printed line
  EXPECT_EQ(passed, QStringList{"flash-id"});
}

// ---- esptool as a child process ------------------------------------------------------------

class EsptoolProcess : public ::testing::Test {
 protected:
  vek::test::FakeEsptool fake;
};

TEST_F(EsptoolProcess, DetectPassReadsTheChipAndKeepsTheOrder) {
  fake.set({{"chip", "ESP32"}});
  const auto [code, text] = run_esptool(detect_args("/dev/ttyUSB0"));
  EXPECT_EQ(code, 0);
  const QStringList lines = text.split('\n');
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[0], "esptool v5.0.2");
  EXPECT_EQ(lines[1], "Serial port /dev/ttyUSB0:");
  EXPECT_TRUE(lines.contains("Connected to ESP32 on /dev/ttyUSB0:"));
  EXPECT_EQ(lines.last(), "Staying in bootloader.");
  EXPECT_EQ(detect_chip(text), QString("ESP32"));
  ASSERT_EQ(fake.runs().size(), 1);
  EXPECT_EQ(fake.run_args()[0], detect_args("/dev/ttyUSB0"));
  EXPECT_EQ(fake.runs()[0].value("no_color").toString(), "1");
}

TEST_F(EsptoolProcess, FatalErrorIsTheReasonAndIsNotRepeated) {
  for (const char* mode : {"no_serial", "pyserial"}) {
    fake.set({{"mode", mode}});
    const auto [code, text] = run_esptool(detect_args("/dev/ttyUSB0"));
    EXPECT_EQ(code, 1) << mode;
    // The fatal line is already in the printed text, so run_esptool must not add it again as the
    // error of a failed run.
    EXPECT_EQ(text.count("A fatal error occurred"), 1) << mode;
    EXPECT_TRUE(text.endsWith("troubleshooting.html")) << mode;  // stderr kept in its place
    EXPECT_EQ(connect_failure_message(text),
              QString(mode) == "no_serial"
                  ? "A fatal error occurred: Failed to connect to Espressif device: No serial "
                    "data received."
                  : "A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or "
                    "doesn't exist.")
        << mode;
  }
}

TEST_F(EsptoolProcess, ProgressReachesTheCallbackWhileTheWriteRuns) {
  QTemporaryDir dir;
  const QString image = dir.filePath("firmware.bin");
  QFile f(image);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(4096, 'x'));
  f.close();
  // The fake waits after its first redraw, which has no line end, until the callback has it.
  const QString hold = fake.touch("hold_write");
  fake.set({{"hold_write", hold}, {"mode", "fail_write"}, {"fail_at", 60}});
  QList<double> progress;
  const auto [code, text] =
      run_esptool(flash_args("ESP8266", "/dev/ttyUSB0", {{"firmware.bin", image}}, true),
                  [&](const QString& line) {
                    // Removing the hold file lets the fake go on. If lines were handed over only
                    // after the process ended, the fake would wait in vain and print "(hold
                    // expired)", which the check below looks for. Later removals find no file and
                    // do nothing.
                    if (auto p = extract_flash_percent(line)) {
                      progress << *p;
                      QFile::remove(hold);
                    }
                  });
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(text.contains("(hold expired)"));
  ASSERT_GE(progress.size(), 5);
  EXPECT_DOUBLE_EQ(progress.first(), 0.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GE(progress.last(), 0.6);
  EXPECT_LT(progress.last(), 0.7);
  EXPECT_EQ(failure_line(text), QString("A fatal error occurred: The chip stopped responding."));
}

TEST_F(EsptoolProcess, FailuresWithoutWords) {
  fake.set({{"mode", "silent"}});
  // The process printed nothing and ended with status 2. The status stands in as the reason, after
  // the usual line end, while the returned code is 1 as for the other failures.
  EXPECT_EQ(run_esptool(detect_args("COM3")), (std::pair<int, QString>{1, "\n2"}));

  fake.set({{"mode", "v4"}});
  const auto [code, text] = run_esptool(detect_args("COM3"));
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(text.startsWith("esptool.py v4.7.0\n"));
  EXPECT_TRUE(esptool_too_old(text));

  // Placed last, since the runs above need the fake's program. A program that cannot be started is
  // reported as a failed run with a reason, not thrown.
  set_esptool_program(fake.path("no-such-esptool"));
  const auto missing = run_esptool(detect_args("COM3"));
  EXPECT_EQ(missing.first, 1);
  EXPECT_TRUE(missing.second.startsWith("\nCould not start esptool: "))
      << missing.second.toStdString();
}

TEST_F(EsptoolProcess, HungEsptoolIsStopped) {
  fake.set({{"hold", fake.touch("hold")}});  // answers its first lines, then says nothing
  // 300 ms without a word is the limit. The message speaks of whole seconds and rounds 0.3 up to
  // 1, so it does not say 0 s.
  set_esptool_silence_limit_ms(300);
  const auto [code, text] = run_esptool(detect_args("/dev/ttyUSB0"));
  // The limit is set through a free function and so outlasts this test; it is put back before the
  // checks, where a failure cannot skip it.
  set_esptool_silence_limit_ms(0);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(text.startsWith("esptool v5.0.2\n")) << text.toStdString();
  EXPECT_FALSE(text.contains("(hold expired)"));  // stopped, not waited out
  EXPECT_TRUE(text.endsWith("\nesptool printed nothing for 1 s and was stopped."))
      << text.toStdString();
}

TEST(EsptoolLookup, PathThenOlderName) {
  QTemporaryDir a, b;
  const auto exe = [](const QString& path) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\n");
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
  };
  exe(b.filePath("esptool.py"));
  const QString path = a.path() + QDir::listSeparator() + b.path();
  EXPECT_EQ(find_esptool(path), b.filePath("esptool.py"));
  exe(a.filePath("esptool"));
  EXPECT_EQ(find_esptool(path), a.filePath("esptool"));
  EXPECT_EQ(find_esptool(""), "");
}

TEST(EsptoolLookup, PipScriptFoldersOfEachSystemNewestFirst) {
  QTemporaryDir tmp;
  const QDir t(tmp.path());
  // home, root and APPDATA all point into the temporary folder, so the Python folders of the
  // machine that runs the test play no part.
  const QString home = t.filePath("home"), root = t.filePath("root"), appdata = t.filePath("roam");
  for (const char* dir :
       {"roam/Python/Python39/Scripts", "roam/Python/Python312/Scripts", "roam/Python/Python311",
        "roam/Python/Python27/Scripts", "home/Library/Python/3.9/bin",
        "home/Library/Python/3.12/bin", "home/.local/bin", "root/opt/homebrew/bin",
        "root/usr/local/bin", "root/Library/Frameworks/Python.framework/Versions/3.11/bin"})
    ASSERT_TRUE(t.mkpath(dir));
  QProcessEnvironment env;
  env.insert("APPDATA", appdata);
  using vek::paths::Os;
  // Versions are ordered as numbers: 312 means 3.12 and comes before 39, or 3.9, which a
  // descending text sort would turn round. Python311 is left out because it has no Scripts folder,
  // and Python27 is left out although it has one.
  EXPECT_EQ(pip_script_dirs(Os::Windows, env, home, root),
            QStringList({t.filePath("roam/Python/Python312/Scripts"),
                         t.filePath("roam/Python/Python39/Scripts")}));
  EXPECT_EQ(pip_script_dirs(Os::Windows, QProcessEnvironment(), home, root), QStringList());
  EXPECT_EQ(
      pip_script_dirs(Os::MacOS, env, home, root),
      QStringList({t.filePath("home/Library/Python/3.12/bin"),
                   t.filePath("home/Library/Python/3.9/bin"), t.filePath("home/.local/bin"),
                   t.filePath("root/opt/homebrew/bin"), t.filePath("root/usr/local/bin"),
                   t.filePath("root/Library/Frameworks/Python.framework/Versions/3.11/bin")}));
  // The Homebrew and Library folders exist here too, yet are not listed: which places count is
  // decided by the system, not by what exists.
  EXPECT_EQ(pip_script_dirs(Os::Other, env, home, root),
            QStringList({t.filePath("home/.local/bin"), t.filePath("root/usr/local/bin")}));
}

TEST(EsptoolLookup, PathThenPipFoldersThenAPythonModule) {
  QTemporaryDir on_path, pip_dir;
  const auto exe = [](const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
  };
  QStringList probed;
  bool has_module = true;
  // Answers whether a Python has the module, and notes which one was asked. Both variables are
  // captured by reference, so the test can change the answer and empty the list between calls.
  const Probe probe = [&](const QString& program, const QStringList& lead) {
    probed << QFileInfo(program).fileName() + (lead.isEmpty() ? "" : " " + lead.join(' '));
    return has_module;
  };
  using vek::paths::Os;
  const QString path = on_path.path();
  const QStringList pip{pip_dir.path()};

  // A Python on PATH with the module, when no script is found anywhere.
  exe(on_path.filePath("python3"));
  auto found = find_esptool_command(Os::MacOS, path, pip, probe);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, on_path.filePath("python3"));
  EXPECT_EQ(found->prefix, QStringList({"-m", "esptool"}));

  // The launcher is asked on Windows only, after python3.
  exe(on_path.filePath("py"));
  has_module = false;
  probed.clear();
  EXPECT_FALSE(find_esptool_command(Os::MacOS, path, pip, probe));
  EXPECT_EQ(probed, QStringList{"python3"});
  probed.clear();
  EXPECT_FALSE(find_esptool_command(Os::Windows, path, pip, probe));
  EXPECT_EQ(probed, QStringList({"python3", "py -3"}));

  // A script in a pip folder wins over the module and asks no Python.
  exe(pip_dir.filePath("esptool.py"));
  probed.clear();
  found = find_esptool_command(Os::Windows, path, pip, probe);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, pip_dir.filePath("esptool.py"));
  EXPECT_TRUE(found->prefix.isEmpty());
  EXPECT_TRUE(probed.isEmpty());

  // And one on PATH wins over both.
  exe(on_path.filePath("esptool"));
  found = find_esptool_command(Os::MacOS, path, pip, probe);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, on_path.filePath("esptool"));

  // An empty PATH with nothing in the folders: nothing found, no Python started.
  probed.clear();
  EXPECT_FALSE(find_esptool_command(Os::MacOS, "", {}, probe));
  EXPECT_TRUE(probed.isEmpty());
}

TEST(Manifest, FetchGivesNothingOnAnyFailure) {
  vek::test::BlobStore store;
  const QByteArray manifest =
      R"({"esp8266-relay": {"chip": "ESP8266", "files": [{"name": "firmware.bin", "url": "u"}]}})";
  store.set("/firmware/manifest.json", vek::test::BlobAnswer::json(manifest));
  const auto entries = fetch_firmware(store.url("/firmware/manifest.json"));
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].folder, "esp8266-relay");
  EXPECT_EQ(
      vek::http::header(store.last_request_headers("/firmware/manifest.json"), "cache-control"),
      "no-cache");

  store.set("/array.json", vek::test::BlobAnswer::json("[1, 2]"));
  store.set("/page.json", vek::test::BlobAnswer::html("<html>hello</html>"));
  // The body is the valid manifest, so the empty result can come just from the 404 status.
  vek::test::BlobAnswer missing = vek::test::BlobAnswer::json(manifest);
  missing.status = 404;
  store.set("/missing.json", missing);
  for (const char* path : {"/array.json", "/page.json", "/missing.json", "/unscripted.json"})
    EXPECT_TRUE(fetch_firmware(store.url(path)).isEmpty()) << path;
  // The same path answered with one entry above, so the empty list comes from the lost connection
  // alone and shows that no older copy is used.
  store.set_offline(true);
  EXPECT_TRUE(fetch_firmware(store.url("/firmware/manifest.json")).isEmpty());
}
