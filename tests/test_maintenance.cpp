/*
 * Checks which file names count as leftover partial downloads and which files a sweep over the
 * caches deletes. The first test gives names straight to the matcher, first from a table and then
 * as made by QTemporaryFile, so that the pattern and the downloader's template cannot drift apart
 * unnoticed. The second builds a folder tree on disk, runs the sweep with a cutoff time and
 * compares what is left with two lists, one to go and one to stay.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "maintenance.h"

namespace fs = std::filesystem;
using vek::maintenance::is_partial_download;
using vek::maintenance::remove_partial_downloads;

namespace {

// The parent folders come first because an ofstream does not create them and would fail without a
// word.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

}  // namespace

TEST(PartialDownloads, OnlyThePartialBodyPatternMatches) {
  const struct {
    const char* name;
    bool partial;
  } cases[] = {
      {"vek-ombrel.apk.aB3xZ9.part", true},
      {"firmware.bin.000000.part", true},
      {"a.abcdef.part", true},
      {".abcdef.part", false},  // no name in front
      {"vek-ombrel.apk", false},
      {"vek-ombrel.apk.part", false},
      {"x.abcde.part", false},
      {"x.abcdefg.part", false},
      {"xabcdefg.part", false},
      {"x.abc-ef.part", false},
      {"x.abcdef.PART", false},
      {"x.abcdef.part.etag", false},
      {"x.abcdef.parts", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_partial_download(fs::path(c.name)), c.partial) << c.name;

  // The names the downloader's temporary files really get.
  QTemporaryDir dir;
  // QTemporaryFile fills in the XXXXXX at random, so twenty names try more of its characters than
  // one would.
  for (int i = 0; i < 20; ++i) {
    QTemporaryFile temp(dir.filePath("vek-ombrel.apk.XXXXXX.part"));
    ASSERT_TRUE(temp.open());
    EXPECT_TRUE(is_partial_download(fs::path(temp.fileName().toStdString()).filename()))
        << temp.fileName().toStdString();
  }
}

TEST(PartialDownloads, LeftoversGoFromBothCachesAndTheDataFolderOnly) {
  QTemporaryDir tmp;
  const fs::path root(tmp.path().toStdString());
  const fs::path apk = root / "apk_cache", firmware = root / "firmware_cache";
  const fs::path outside = root / "outside";
  const fs::path gone[] = {
      apk / "vek-ombrel.apk.aB3xZ9.part",
      firmware / "ESP8266_relay" / "firmware.bin.Qw12Er.part",
      firmware / "deep" / "er" / "boot.bin.ZZZZZZ.part",
      firmware / "dir\xff\xfe" / "firmware.bin.abcdef.part",  // a folder name that is not text
      apk / "\xff.abcdef.part",
      root / "Vek_Provisioning_Tool_Update.exe.k9k9k9.part",
  };
  const fs::path kept[] = {
      apk / "vek-ombrel.apk",
      apk / "vek-ombrel.apk.etag",
      apk / "notes.part",
      firmware / "b" / "firmware.bin.abcdefg.part",
      root / "nested" / "other.abcdef.part",  // the data folder is searched one level only
      outside / "target.abcdef.part",
      outside / "linked" / "firmware.bin.abcdef.part",
  };
  for (const fs::path& p : gone) touch(p);
  for (const fs::path& p : kept) touch(p);
  // Links that match the pattern, or lead out of a cache, are never followed or removed.
  fs::create_symlink(outside / "target.abcdef.part", apk / "link.abcdef.part");
  // The matching file behind this link is in the kept list, so a walk that entered linked folders
  // would delete it and show up below.
  fs::create_directory_symlink(outside / "linked", firmware / "linked");
  // A download that began after start-up keeps its file.
  const fs::path fresh = firmware / "new" / "firmware.bin.n3wn3w.part";
  touch(fresh);
  // The cutoff lies a minute ahead so that the files just written count as older than it, however
  // coarse the file system's clock. The fresh file is dated a minute past the cutoff and must stay
  // although its name matches.
  const auto cutoff = fs::file_time_type::clock::now() + std::chrono::minutes(1);
  fs::last_write_time(fresh, cutoff + std::chrono::minutes(1));

  const int removed = remove_partial_downloads(
      {QString::fromStdString(apk.string()), QString::fromStdString(firmware.string()),
       tmp.filePath("no-such-cache")},
      {tmp.path()}, cutoff);
  // The count is of deleted files alone: the cache folder that does not exist adds nothing and
  // does not end the sweep.
  EXPECT_EQ(removed, int(std::size(gone)));
  for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(apk / "link.abcdef.part"));
  EXPECT_TRUE(fs::exists(fresh));
}
