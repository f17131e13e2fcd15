/*
 * Checks how a published firmware manifest becomes a list of installable builds and where each
 * build is stored on disk. The manifest tests feed JSON to parse_manifest and pass its result on
 * to the chip filter. The directory tests turn folder names into names inside the firmware cache,
 * singly and as a whole list, because a collision shows only when the names are seen together. The
 * last test runs the same parsing through fetch_firmware against a fake store, where a failed
 * fetch has to look like an empty manifest.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include "fakes/blob_store.h"
#include "firmware/catalogue.h"
#include "http.h"
#include "paths.h"

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

using namespace vek::firmware;

namespace {

// 'abc' and its digest, for the digest tests.
const QString ABC_SHA =
    QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

}  // namespace

// Seven manifest members go in and three entries come out. An entry needs a known chip and at
// least one file whose name and url are both non-blank strings; a bad file is dropped without
// taking its good neighbours with it.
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
  // Dropped here are "s3" for its chip although its file is good, "no files" because files is an
  // object and not an array, "all bad" because neither item has both a usable name and url, and
  // the member whose value is 7.
  const QList<FirmwareEntry> entries = parse_manifest(QJsonDocument::fromJson(json));
  ASSERT_EQ(entries.size(), 3);
  // Entries come out ordered by folder name, not in the order of the JSON text, where "esp8266-b"
  // stands first. The indexes used below depend on this.
  EXPECT_EQ(entries[0].folder, "ESP32 relay");
  EXPECT_EQ(entries[1].folder, "ESP8266-a");
  EXPECT_EQ(entries[2].folder, "esp8266-b");

  const FirmwareEntry& b = entries[2];
  EXPECT_EQ(b.chip, "ESP8266");
  EXPECT_EQ(b.version, QString("1.2"));
  // Unlike version, the date keeps its surrounding spaces; only an empty one counts as absent, as
  // entry a shows.
  EXPECT_EQ(b.updated_at, QString(" 2024-05-01 "));
  ASSERT_EQ(b.files.size(), 1);
  EXPECT_EQ(b.files[0].name, "firmware.bin");
  EXPECT_EQ(b.files[0].url, "https://x/b.bin");
  // The fraction is cut off, not rounded: 1048576.9 gives 1048576.
  EXPECT_EQ(b.files[0].size_bytes, 1048576);
  // The digest is trimmed and lowercased, so the padded uppercase text in the manifest equals the
  // constant.
  EXPECT_EQ(b.files[0].sha256, ABC_SHA);

  const FirmwareEntry& a = entries[1];
  EXPECT_FALSE(a.version);
  EXPECT_FALSE(a.updated_at);
  ASSERT_EQ(a.files.size(), 1);  // one good file out of four items
  // A bad size or digest only leaves that field unset; the file itself stays usable. The size here
  // is the JSON value true.
  EXPECT_FALSE(a.files[0].size_bytes);
  EXPECT_FALSE(a.files[0].sha256);  // 63 digits

  EXPECT_EQ(entries[0].chip, "ESP32");
  // A number written as a string, "12", is not converted. The unknown key "extra" does no harm to
  // the file.
  EXPECT_FALSE(entries[0].files[0].size_bytes);
}

TEST(Manifest, AnythingButAnObjectGivesNothing) {
  // The array holds an object with a valid chip, yet the top level must itself be an object.
  EXPECT_TRUE(parse_manifest(QJsonDocument::fromJson("[{\"chip\": \"ESP8266\"}]")).isEmpty());
  EXPECT_TRUE(parse_manifest(QJsonDocument::fromJson("<html><body>404</body></html>")).isEmpty());
  EXPECT_TRUE(parse_manifest(QJsonValue(3)).isEmpty());
  EXPECT_TRUE(parse_manifest(QJsonDocument()).isEmpty());
}

// The folder name and the chip field must both agree with the wanted chip. "ESP32 relay" declares
// ESP8266, so it shows up for neither chip, and "relay-board" has the right chip but a folder that
// does not name it.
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
  // The wanted chip is trimmed and compared without regard to case, so " esp32 " finds the folder
  // "esp32-main".
  EXPECT_EQ(folders(filter_by_chip(entries, " esp32 ")), QStringList{"esp32-main"});
  EXPECT_EQ(folders(filter_by_chip(entries, "ESP8266")), QStringList{"Esp8266 relay"});
  EXPECT_TRUE(filter_by_chip(entries, "").isEmpty());
  EXPECT_TRUE(filter_by_chip(entries, QString()).isEmpty());
}

// A null or blank chip means no board is connected. Otherwise the chip is trimmed and uppercased
// for the text, and ESP32 gets its own message because syncing would not help there.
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

// ---- Download directories ------------------------------------------------------------------

TEST(DownloadDir, EveryFolderNameStaysInsideTheCacheOnItsOwn) {
  // Spaces, slashes, backslashes and colons turn into underscores while dots stay. A name that is
  // empty or only dots gets a number equal to its count of dots, so "..." becomes "unnamed build
  // 3" and these names stay distinct.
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
    // The parent must be the cache directory itself. A separator left in the name would put the
    // build a level deeper and fail here.
    EXPECT_EQ(QFileInfo(full).absoluteDir().absolutePath(),
              QDir(vek::paths::firmware_cache_dir()).absolutePath());
    EXPECT_FALSE(seen.contains(full));
    seen << full;
  }
  // A published name can never take the name given to an empty or dots-only folder.
  EXPECT_NE(build_dir_name("unnamed build 1"), build_dir_name("."));
  EXPECT_NE(build_dir_name("_"), build_dir_name(""));
}

// build_dir_names needs the whole list, since whether a name moves depends on the others. "a:b"
// and "a b" both reduce to "a_b" and neither was published that way, so both get a digest suffix.
TEST(DownloadDir, CollidingAndWindowsRefusedNamesGetFoldersOfTheirOwn) {
  // What each folder maps to: the exact name, or a prefix followed by 16 hex digits.
  const struct {
    // The moved prefixes end in a space. Ordinary names have their spaces replaced, so a suffixed
    // name cannot equal one of them.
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
  const QStringList dirs = build_dir_names(folders);
  // Results run parallel to the input, and the loop below uses one index for both dirs and cases,
  // so a size mismatch has to stop the test.
  ASSERT_EQ(dirs.size(), folders.size());
  static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{16}$"));
  QSet<QString> seen;
  for (qsizetype i = 0; i < dirs.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.folder.toStdString());
    if (c.moved) {
      EXPECT_TRUE(dirs[i].startsWith(c.dir)) << dirs[i].toStdString();
      // The pattern is anchored at both ends, so what follows the prefix must be the 16 digits and
      // nothing more.
      EXPECT_TRUE(digest.match(dirs[i].mid(c.dir.size())).hasMatch()) << dirs[i].toStdString();
    } else {
      EXPECT_EQ(dirs[i], c.dir);
    }
    const QString full = QDir(vek::paths::firmware_cache_dir()).filePath(dirs[i]);
    EXPECT_EQ(QFileInfo(full).absoluteDir().absolutePath(),
              QDir(vek::paths::firmware_cache_dir()).absolutePath());
    // Comparing case-folded names catches pairs such as "Relay_X" and "relay_x", which an exact
    // comparison would let through.
    EXPECT_FALSE(seen.contains(dirs[i].toCaseFolded()));  // distinct on every file system
    seen << dirs[i].toCaseFolded();
  }

  // Each folder gets the same name whatever the manifest's order, and the name of a folder
  // alone in its manifest is today's.
  QStringList reversed(folders.rbegin(), folders.rend());
  QStringList back = build_dir_names(reversed);
  // Turned round again, each result lines up with its folder in the first run.
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, dirs);
  EXPECT_EQ(build_dir_name("ESP8266 relay"), "ESP8266_relay");
  // The same folder listed twice is not a collision with itself, so no suffix is added.
  EXPECT_EQ(build_dir_names({"ESP8266 relay", "ESP8266 relay"}),
            QStringList({"ESP8266_relay", "ESP8266_relay"}));
}

// Entries from parse_manifest carry a directory chosen with the whole manifest in view. The space
// sorts before the underscore, so entries[0] is "ESP8266 relay", the one that has to move.
TEST(DownloadDir, ManifestEntriesCarryTheirOwnFolder) {
  const QByteArray json = R"({
    "ESP8266 relay": {"chip": "ESP8266", "files": [{"name": "firmware.bin", "url": "https://x/a"}]},
    "ESP8266_relay": {"chip": "ESP8266", "files": [{"name": "firmware.bin", "url": "https://x/b"}]}
  })";
  const QList<FirmwareEntry> entries = parse_manifest(QJsonDocument::fromJson(json));
  ASSERT_EQ(entries.size(), 2);
  EXPECT_NE(download_dir(entries[0]), download_dir(entries[1]));
  EXPECT_EQ(download_dir(entries[1]), download_dir("ESP8266_relay"));
  // An entry built without parse_manifest has no such directory, and download_dir falls back to
  // the name derived from its folder alone.
  FirmwareEntry by_hand{"ESP8266 relay", "ESP8266", {}, {}, {}, {}};
  EXPECT_EQ(download_dir(by_hand), download_dir("ESP8266 relay"));
}

TEST(Manifest, FetchGivesNothingOnAnyFailure) {
  vek::test::BlobStore store;
  const QByteArray manifest =
      R"({"esp8266-relay": {"chip": "ESP8266", "files": [{"name": "firmware.bin", "url": "u"}]}})";
  store.set("/firmware/manifest.json", vek::test::BlobAnswer::json(manifest));
  const auto entries = fetch_firmware(store.url("/firmware/manifest.json"));
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].folder, "esp8266-relay");
  // The request must ask caches along the way to check with the server, or a newly published
  // manifest could go unseen.
  EXPECT_EQ(
      vek::http::header(store.last_request_headers("/firmware/manifest.json"), "cache-control"),
      "no-cache");

  store.set("/array.json", vek::test::BlobAnswer::json("[1, 2]"));
  store.set("/page.json", vek::test::BlobAnswer::html("<html>hello</html>"));
  // The body is a valid manifest, so only the 404 status can cause the rejection.
  vek::test::BlobAnswer missing = vek::test::BlobAnswer::json(manifest);
  missing.status = 404;
  store.set("/missing.json", missing);
  for (const char* path : {"/array.json", "/page.json", "/missing.json", "/unscripted.json"})
    EXPECT_TRUE(fetch_firmware(store.url(path)).isEmpty()) << path;
  // This address gave an entry at the start of the test, so an empty list now also shows that no
  // earlier result is reused.
  store.set_offline(true);
  EXPECT_TRUE(fetch_firmware(store.url("/firmware/manifest.json")).isEmpty());
}
