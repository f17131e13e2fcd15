/*
 * Holds the cloner's text rules and its on-disk app library to tables of inputs and exact expected
 * results, with no tablet or adb involved. The ClonerRules tests are plain calls from strings to
 * values: parsing command output, building install arguments, checking names and quoting shell
 * words. The ClonerLibrary tests work on real files, each inside its own QTemporaryDir, so no
 * state passes between tests and their order does not matter. There, write_file lays out a folder
 * by hand, the library call under test runs, and read_file or a directory listing shows what is
 * left on disk.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <stdexcept>

#include "cloner.h"
#include "jobs/clone.h"

using namespace vek::cloner;

namespace {

// Makes the parent folders first, because QFile::open does not create them. A failed ASSERT_TRUE
// returns from this helper only, so the calling test carries on with the file missing. The data
// reaches the disk when `f` is destroyed at the end.
void write_file(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(content);
}

// A file that cannot be opened reads as empty, just like an empty file, so compare the result with
// non-empty content when the file has to exist.
QByteArray read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// The prefix must match in case and be followed by something other than blanks. A lone CR ends a
// line as LF and CR LF do, and a repeated entry keeps its first position: a, b, a gives a, b.
// Paths come through whole, including their "==".
TEST(ClonerRules, ParsePackages) {
  struct Case {
    const char* text;
    QStringList expected;
  };
  const Case cases[] = {
      {"package:com.a\npackage:com.b\npackage:com.a", {"com.a", "com.b"}},
      {"   package:com.x   \r\npackage:com.y\rpackage:com.z\r\n", {"com.x", "com.y", "com.z"}},
      {"Package:com.a\npackage:\npackage:   \nnoise line\nWARNING: linker\npackage:com.ok",
       {"com.ok"}},
      {"package: com.spaced ", {"com.spaced"}},
      {"package:/data/app/~~Xy==/com.s-1/base.apk\n"
       "package:/data/app/~~Xy==/com.s-1/split_config.arm64_v8a.apk\n"
       "package:/data/app/~~Xy==/com.s-1/split_config.xxhdpi.apk\n",
       {"/data/app/~~Xy==/com.s-1/base.apk", "/data/app/~~Xy==/com.s-1/split_config.arm64_v8a.apk",
        "/data/app/~~Xy==/com.s-1/split_config.xxhdpi.apk"}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_packages(QString::fromUtf8(c.text)), c.expected) << c.text;
}

// The result is a fraction, so "[ 45%]" gives 0.45. One to three digits are accepted, with blanks
// only before them; "[999%]" is capped at 1.0 while "[1000%]" is no match at all. Where a line
// holds two percentages the first one counts.
TEST(ClonerRules, ExtractPullPercent) {
  struct Case {
    const char* line;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"[ 45%] /data/app/base.apk", 0.45},
      {"[100%] /data/app/base.apk", 1.0},
      {"[999%] x", 1.0},
      {"[  0%] x", 0.0},
      {"[7%]", 0.07},
      {"[ 12%] then [ 90%]", 0.12},
      {"[1000%] x", std::nullopt},
      {"[ 5 %] x", std::nullopt},
      {"45% done", std::nullopt},
      {"/data/app/base.apk: 1 file pulled, 0 skipped. 30.2 MB/s (12345678 bytes in 0.390s)",
       std::nullopt},
      {"adb: error: failed to copy", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = extract_pull_percent(QString::fromUtf8(c.line));
    // Both sides must agree on having a value before either is dereferenced below. As an ASSERT,
    // it also ends the test at the first row that disagrees.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected) << c.line;
    }
  }
}

// One file uses "install"; two or more need "install-multiple", which also gets "-t". The files
// keep the order they were given in.
TEST(ClonerRules, InstallArgs) {
  // Written out instead of using EXPECT_THROW so that the message can be compared too. If nothing
  // is thrown, FAIL returns from the test at once.
  try {
    install_args({});
    FAIL() << "an empty list must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No APK files to install");
  }
  EXPECT_EQ(install_args({"/lib/com.a/base.apk"}),
            QStringList({"install", "-r", "/lib/com.a/base.apk"}));
  EXPECT_EQ(install_args({"/l/base.apk", "/l/split_a.apk", "/l/split_b.apk"}),
            QStringList({"install-multiple", "-r", "-t", "/l/base.apk", "/l/split_a.apk",
                         "/l/split_b.apk"}));
}

// The name is the part after the last dot, trimmed, with its first letter in upper case and the
// rest in lower case: "org.example.MyNotes" gives "Mynotes". An empty last part falls back to
// "Unknown app". The accented row needs Unicode case rules, which is why both columns are decoded
// as UTF-8.
TEST(ClonerRules, DisplayName) {
  const std::pair<const char*, const char*> cases[] = {
      {"com.google.android.youtube", "Youtube"},
      {"org.example.MyNotes", "Mynotes"},
      {"standalone", "Standalone"},
      {"com.example. spaced ", "Spaced"},
      {"com.example.", "Unknown app"},
      {"", "Unknown app"},
      {"a.b.ÉCOLE", "École"},
  };
  for (const auto& [package, name] : cases)
    EXPECT_EQ(display_name(QString::fromUtf8(package)), QString::fromUtf8(name)) << package;
}

// The query is trimmed and matched without regard to case; a blank one returns the full list in
// its order. The third app is named "Kids", so "TUBE" can find it only through its package name.
TEST(ClonerRules, FilterApps) {
  const QList<CloneApp> apps{{"com.google.android.youtube", "Youtube"},
                             {"org.example.notes", "Notes"},
                             {"net.YouTuBe.kids", "Kids"}};
  EXPECT_EQ(filter_apps(apps, "   "), apps);
  EXPECT_EQ(filter_apps(apps, ""), apps);
  EXPECT_EQ(filter_apps(apps, "  TUBE "), QList<CloneApp>({apps[0], apps[2]}));
  EXPECT_EQ(filter_apps(apps, "org.example"), QList<CloneApp>({apps[1]}));
  EXPECT_TRUE(filter_apps(apps, "zzz").isEmpty());
}

// A name needs at least two parts joined by single dots, each starting with an ASCII letter and
// going on with letters, digits or underscores. The row ending in a newline matters because a
// regular expression's `$` can match just before a final newline and let it through.
TEST(ClonerRules, ValidPackageNames) {
  const std::pair<const char*, bool> cases[] = {
      {"com.ormi.device_rental.ombrel", true},
      {"a.b", true},
      {"Com.Example2.App_9", true},
      {"single", false},
      {"", false},
      {"..", false},
      {".", false},
      {"a/../../x", false},
      {"x;reboot", false},
      {"com.a;reboot", false},
      {"com.a b", false},
      {"com.a\n", false},
      {"com..a", false},
      {"com.a.", false},
      {".com.a", false},
      {"com.1a", false},
      {"com._a", false},
      {"com.a$(id)", false},
      {"com.a\\..\\x", false},
      {".staging-com.a", false},
      {"com.ñ.a", false},
  };
  for (const auto& [name, valid] : cases)
    EXPECT_EQ(is_valid_package(QString::fromUtf8(name)), valid) << name;
}

// The file name is what follows the last slash, and nullptr marks a path that must be refused. The
// suffix is compared in lower case only and needs something before it. Backslashes and colons are
// refused because they separate folders and drives on Windows, even though they are ordinary
// characters on the tablet.
TEST(ClonerRules, RemoteApkNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/data/app/~~abc==/com.a-1/base.apk", "base.apk"},
      {"/data/app/com.a-1/split_config.arm64_v8a.apk", "split_config.arm64_v8a.apk"},
      {"base.apk", "base.apk"},
      {"/data/app/../../etc/passwd", nullptr},
      {"/data/app/com.a-1/base.APK", nullptr},
      {"/data/app/com.a-1/base.apk.txt", nullptr},
      {"/data/app/com.a-1/.apk", nullptr},
      {"/data/app/com.a-1/", nullptr},
      {"/data/app/com.a-1/..", nullptr},
      {"/data/app/x\\..\\..\\evil.apk", nullptr},
      {"/data/app/C:evil.apk", nullptr},
      {"/data/app/a\tb.apk", nullptr},
  };
  for (const auto& [path, name] : cases) {
    const auto got = remote_apk_name(QString::fromUtf8(path));
    if (name) {
      ASSERT_TRUE(got.has_value()) << path;
      EXPECT_EQ(*got, QString::fromUtf8(name));
    } else {
      EXPECT_FALSE(got.has_value()) << path;
    }
  }
}

// The answer is the first name that repeats an earlier one, spelled as in the repeat. In a, b, b,
// a the scan meets the second b before the second a, so "b.apk" is reported.
TEST(ClonerRules, RepeatedFileNames) {
  const struct {
    QStringList names;
    std::optional<QString> repeated;
  } cases[] = {
      {{}, std::nullopt},
      {{"base.apk"}, std::nullopt},
      {{"base.apk", "split_a.apk", "split_b.apk"}, std::nullopt},
      {{"base.apk", "split_a.apk", "base.apk"}, "base.apk"},
      {{"split_a.apk", "base.apk", "Base.apk"}, "Base.apk"},  // one file where case is ignored
      {{"a.apk", "b.apk", "b.apk", "a.apk"}, "b.apk"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(repeated_file_name(c.names), c.repeated) << c.names.join(' ').toStdString();
}

// The second argument is the number of files asked about, and the sizes come back in that order.
TEST(ClonerRules, FileSizesFromStat) {
  using vek::jobs::parse_file_sizes;
  using Sizes = QList<qint64>;
  EXPECT_EQ(parse_file_sizes("20971520\n1048576", 2), Sizes({20971520, 1048576}));
  EXPECT_EQ(parse_file_sizes("5\r\n0\r\n", 2), Sizes({5, 0}));  // before Android 7: CR LF
  // 3000000000 is above 2147483647, the largest 32-bit signed value, so this row fails if a size
  // ever passes through an int.
  EXPECT_EQ(parse_file_sizes("3000000000", 1), Sizes({3000000000LL}));
  // Anything but one whole number per file leaves the sizes unknown.
  for (const char* bad : {"12", "12\n13\n14", "12\nstat: '/x': No such file or directory", "-1\n4",
                          "1e6\n4", "0x10\n4", ""})
    EXPECT_FALSE(parse_file_sizes(QString::fromUtf8(bad), 2).has_value()) << bad;
}

// adb joins the arguments of "shell" into one line that the tablet's shell splits again, so a word
// with special characters must arrive quoted. Inside single quotes a quote is written as close,
// escaped quote, reopen: it's becomes 'it'\''s'. A leading "~" is quoted because the shell would
// expand it, while "~~" in mid-path stays bare.
TEST(ClonerRules, ShellWordsReachTheTabletWhole) {
  using vek::jobs::shell_word;
  const std::pair<const char*, const char*> cases[] = {
      {"/data/app/~~k1==/com.x-9/base.apk", "/data/app/~~k1==/com.x-9/base.apk"},
      {"/data/app/my app/base.apk", "'/data/app/my app/base.apk'"},
      {"/data/app/$(reboot)/base.apk", "'/data/app/$(reboot)/base.apk'"},
      {"/data/app/it's/base.apk", "'/data/app/it'\\''s/base.apk'"},
      {"~root/base.apk", "'~root/base.apk'"},
  };
  for (const auto& [path, word] : cases)
    EXPECT_EQ(shell_word(QString::fromUtf8(path)), QString::fromUtf8(word)) << path;
}

// The record is compared byte by byte: two-space indent, name before pkg, the given line end and
// no newline after the closing brace.
TEST(ClonerLibrary, MetaLayoutIsExact) {
  EXPECT_EQ(
      meta_text("Youtube", "com.google.android.youtube", "\n"),
      QByteArray("{\n  \"name\": \"Youtube\",\n  \"pkg\": \"com.google.android.youtube\"\n}"));
  EXPECT_EQ(meta_text("A", "b.c", "\r\n"),
            QByteArray("{\r\n  \"name\": \"A\",\r\n  \"pkg\": \"b.c\"\r\n}"));
  // Everything outside printable ASCII is escaped, astral characters as a surrogate pair.
  EXPECT_EQ(meta_text(QString::fromUtf8("Caf\xc3\xa9 \"x\"\\\t\x7f\xf0\x9f\x98\x80"), "a.b", "\n"),
            QByteArray("{\n  \"name\": \"Caf\\u00e9 \\\"x\\\"\\\\\\t\\u007f\\ud83d\\ude00\",\n"
                       "  \"pkg\": \"a.b\"\n}"));
}

TEST(ClonerLibrary, WriteThenReadMeta) {
  QTemporaryDir tmp;
  // "deeper" does not exist yet, so write_meta has to create the missing parents as well.
  const QString dir = tmp.filePath("deeper/com.example.caf");
  const QString name = QString::fromUtf8("Caf\xc3\xa9 \xf0\x9f\x98\x80");
  const vek::Status written = write_meta(dir, name, "com.example.caf");
  ASSERT_TRUE(written.ok()) << written.error().toStdString();
  const QByteArray raw = read_file(dir + "/meta.json");
  EXPECT_EQ(raw, meta_text(name, "com.example.caf", native_line_end()));
  EXPECT_FALSE(raw.endsWith('\n'));
  // Where char is signed, a byte such as 0xC3 is negative and would pass the comparison without
  // the cast.
  for (const char c : raw) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  const auto record = read_meta(dir);
  ASSERT_TRUE(record.ok()) << record.error().toStdString();
  EXPECT_EQ(record->value("name").toString(), name);
  EXPECT_EQ(record->value("pkg").toString(), "com.example.caf");

  // Writing again replaces the record.
  ASSERT_TRUE(write_meta(dir, "Other", "com.example.caf").ok());
  EXPECT_EQ(read_meta(dir)->value("name").toString(), "Other");

  // A folder that cannot be made is reported, not thrown.
  write_file(tmp.filePath("plain"), "x");
  // "plain" is a file, so no folder can be made beneath it, whatever rights the test runs with.
  const vek::Status refused = write_meta(tmp.filePath("plain/sub"), "N", "a.b");
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().isEmpty());
}

// The array and the quoted text are valid JSON yet still refused, as a record must be an object.
// The message has to name meta.json so that a log line points to the file at fault.
TEST(ClonerLibrary, ReadMetaRefusesBrokenRecords) {
  QTemporaryDir tmp;
  EXPECT_FALSE(read_meta(tmp.filePath("missing")).ok());
  const std::pair<const char*, const char*> broken[] = {
      {"garbage", "{not json"}, {"array", "[1, 2]"}, {"text", "\"x\""}, {"empty", ""}};
  for (const auto& [folder, content] : broken) {
    write_file(tmp.filePath(QString(folder) + "/meta.json"), content);
    const auto record = read_meta(tmp.filePath(folder));
    EXPECT_FALSE(record.ok()) << folder;
    EXPECT_TRUE(record.error().contains("meta.json")) << record.error().toStdString();
  }
}

TEST(ClonerLibrary, LocalLibraryListsOnlyUsableEntries) {
  QTemporaryDir tmp;
  const QString cache = tmp.path();
  EXPECT_TRUE(local_library(tmp.filePath("missing")).isEmpty());

  write_file(cache + "/vek-ombrel.apk", "apk");
  write_file(cache + "/vek-ombrel.apk.etag", "\"e\"");
  QDir().mkpath(cache + "/com.no.meta");
  write_file(cache + "/com.no.meta/base.apk", "apk");
  // Neither loose files in the library nor a folder without meta.json count as an app.
  EXPECT_TRUE(local_library(cache).isEmpty());

  write_file(cache + "/com.example.beta/meta.json",
             R"({"name": "beta", "pkg": "com.example.beta"})");
  write_file(cache + "/com.example.alpha/meta.json",
             R"({"name": "Alpha", "pkg": "com.example.alpha", "x": 1})");
  write_file(cache + "/org.nopkg.folder/meta.json", R"({"name": "Folder named"})");
  // The number is not usable as a package, so the folder name stands in; the empty name is then
  // derived from that package, giving "Fields".
  write_file(cache + "/com.blank.fields/meta.json", R"({"name": "", "pkg": 5})");
  write_file(cache + "/com.array/meta.json", "[]");
  // A copy half-way through replacement, even with a complete record, is not an entry.
  write_file(cache + "/.staging-com.example.gamma/meta.json",
             R"({"name": "Gamma", "pkg": "com.example.gamma"})");
  write_file(cache + "/.old-com.example.delta/meta.json",
             R"({"name": "Delta", "pkg": "com.example.delta"})");
  // Names that would lead outside the library are refused, whichever field they come from.
  write_file(cache + "/evil/meta.json", R"({"name": "Evil", "pkg": "../../outside"})");
  write_file(cache + "/bad name/meta.json", R"({"name": "Bad"})");

  QStringList rejected;
  const QList<CloneApp> apps = local_library(cache, &rejected);
  // Sorted by name without regard to case: "beta" comes before "Fields", where a plain byte
  // comparison would put it last. The folder whose record is an array is left out and does not
  // appear among the rejected names either.
  EXPECT_EQ(apps, QList<CloneApp>({{"com.example.alpha", "Alpha"},
                                   {"com.example.beta", "beta"},
                                   {"com.blank.fields", "Fields"},
                                   {"org.nopkg.folder", "Folder named"}}));
  rejected.sort();
  EXPECT_EQ(rejected, QStringList({"../../outside", "bad name"}));
}

// Runs a first copy, a replacement and a failed replacement against one target, so each step
// starts from what the step before left on disk.
TEST(ClonerLibrary, ReplaceDirKeepsOldCopyUntilTheNewOneIsInPlace) {
  QTemporaryDir tmp;
  const QString target = tmp.filePath("com.a.b");
  const QString staging = staging_dir(tmp.path(), "com.a.b");
  EXPECT_EQ(staging, tmp.filePath(".staging-com.a.b"));

  // First copy: nothing to replace.
  write_file(staging + "/base.apk", "v1");
  ASSERT_TRUE(replace_dir(staging, target).ok());
  EXPECT_EQ(read_file(target + "/base.apk"), "v1");
  EXPECT_FALSE(QFileInfo::exists(staging));

  // A second copy replaces the first as a whole.
  write_file(staging + "/base.apk", "v2");
  write_file(staging + "/split_x.apk", "v2s");
  // Stands for what an interrupted replacement leaves behind; it must neither block the next one
  // nor end up in the new copy.
  write_file(tmp.filePath(".old-com.a.b/stale.apk"), "left over");
  ASSERT_TRUE(replace_dir(staging, target).ok());
  EXPECT_EQ(QDir(target).entryList(QDir::Files, QDir::Name),
            QStringList({"base.apk", "split_x.apk"}));
  // Hidden entries are asked for because names starting with a dot, such as the staging and old
  // folders, would otherwise be missing from the list on Unix.
  EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"com.a.b"}));

  // A staging folder that is not there leaves the copy in place.
  const vek::Status moved = replace_dir(staging, target);
  EXPECT_FALSE(moved.ok());
  EXPECT_FALSE(moved.error().isEmpty());
  EXPECT_EQ(read_file(target + "/base.apk"), "v2");
}
