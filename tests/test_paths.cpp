/*
 * Checks where the tool keeps its data, how it finds adb and its own assets, and which addresses
 * it was built with. Functions ending in _for take the system, and where needed the environment or
 * folders, as arguments, so the Windows and macOS rules can be tested on another machine. The two
 * load tests work on the process's real environment and disk instead. Both therefore finish with a
 * successful load(), which leaves the data root and its caches in place for whatever test runs
 * next.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include "build_config.h"
#include "config.h"
#include "core_helpers.h"
#include "http.h"
#include "paths.h"

using vek::paths::Os;

namespace {

// Starts from an empty environment, not the process's own, so a variable set on the machine
// running the tests can't change a case.
QProcessEnvironment env_with(std::initializer_list<std::pair<const char*, const char*>> vars) {
  QProcessEnvironment env;
  for (const auto& [k, v] : vars) env.insert(QString::fromLatin1(k), QString::fromLatin1(v));
  return env;
}

}  // namespace

// A variable that is set but empty counts as unset, and another system's variable is ignored:
// Windows with only XDG_DATA_HOME falls back to the home folder.
TEST(DataFolder, FollowsEachSystemsRule) {
  struct Case {
    Os os;
    QProcessEnvironment env;
    const char* expected;
  } cases[] = {
      {Os::Windows, env_with({{"LOCALAPPDATA", "C:/Users/t/AppData/Local"}}),
       "C:/Users/t/AppData/Local/Vek Provisioning Tool"},
      {Os::Windows, env_with({{"LOCALAPPDATA", ""}}), "/home/t/Vek Provisioning Tool"},
      {Os::Windows, env_with({{"XDG_DATA_HOME", "/x"}}), "/home/t/Vek Provisioning Tool"},
      {Os::MacOS, env_with({{"XDG_DATA_HOME", "/x"}, {"LOCALAPPDATA", "/y"}}),
       "/home/t/Library/Application Support/Vek Provisioning Tool"},
      {Os::Other, env_with({{"XDG_DATA_HOME", "/data"}}), "/data/Vek Provisioning Tool"},
      {Os::Other, env_with({{"XDG_DATA_HOME", ""}}), "/home/t/.local/share/Vek Provisioning Tool"},
      {Os::Other, env_with({{"LOCALAPPDATA", "/y"}}), "/home/t/.local/share/Vek Provisioning Tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vek::paths::data_root_for(c.os, c.env, QStringLiteral("/home/t")),
              QString::fromLatin1(c.expected));
  }
}

TEST(DataFolder, CreatedAtLoadAndAgainWhenDeleted) {
  ASSERT_TRUE(vek::paths::load());
  const QString root = vek::paths::user_data_root();
  EXPECT_TRUE(root.startsWith(vek::test::data_home()));
  EXPECT_TRUE(QDir(vek::paths::apk_cache_dir()).exists());
  EXPECT_TRUE(QDir(vek::paths::firmware_cache_dir()).exists());
  EXPECT_EQ(vek::paths::apk_cache_dir(), root + "/apk_cache");

  // The root is deleted while the program is running, and the next user_data_root() call has to
  // make it again at the same path.
  ASSERT_TRUE(QDir(root).removeRecursively());
  EXPECT_TRUE(QDir(vek::paths::user_data_root()).exists());
  EXPECT_FALSE(QDir(vek::paths::apk_cache_dir()).exists());  // caches come only at load
  EXPECT_EQ(vek::paths::user_data("x.exe"), root + "/x.exe");
  // Brings back the caches deleted above.
  ASSERT_TRUE(vek::paths::load());
}

TEST(DataFolder, LoadReportsAFolderThatCannotBeMade) {
  QTemporaryDir dir;
  const QString blocker = dir.filePath("file");
  QFile f(blocker);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  // The data root would now lie below a plain file, so making it fails even for a user whom folder
  // permissions don't hold back.
  qputenv("XDG_DATA_HOME", blocker.toUtf8());  // a file where a folder must go
  const vek::Status loaded = vek::paths::load();
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(loaded.detail().startsWith(blocker)) << loaded.detail().toStdString();
  EXPECT_EQ(loaded.error(), "Could not create the folder " + loaded.detail());
  // Restored before the last load(), which reads the variable afresh.
  qputenv("XDG_DATA_HOME", saved);
  ASSERT_TRUE(vek::paths::load());
}

// The files are added step by step from the last choice to the first, so each new one must win
// over the result before it.
TEST(FindAdb, PrivateCopyThenPathThenBareName) {
  QTemporaryDir res, bin1, bin2;
  auto make_exe = [](const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  };
  const QString path_env = bin1.path() + ":" + bin2.path();
  EXPECT_EQ(vek::paths::find_adb_for(Os::Other, res.path(), path_env), "adb");
  EXPECT_EQ(vek::paths::find_adb_for(Os::Windows, res.path(), path_env), "adb");

  make_exe(bin2.filePath("adb"));
  EXPECT_EQ(vek::paths::find_adb_for(Os::Other, res.path(), path_env), bin2.filePath("adb"));
  // bin1 comes first in the search path, so this shows that the search goes on past an unusable
  // match.
  QFile(bin1.filePath("adb")).open(QIODevice::WriteOnly);  // not executable: skipped
  EXPECT_EQ(vek::paths::find_adb_for(Os::Other, res.path(), path_env), bin2.filePath("adb"));

  make_exe(res.filePath("adb"));
  EXPECT_EQ(vek::paths::find_adb_for(Os::Other, res.path(), path_env), res.filePath("adb"));

  // Windows splits the search path at semicolons and wants adb.exe: the plain adb files in res and
  // bin2 are passed over, though both would be looked at earlier.
  make_exe(bin1.filePath("adb.exe"));
  EXPECT_EQ(vek::paths::find_adb_for(Os::Windows, res.path(), bin2.path() + ";" + bin1.path()),
            bin1.filePath("adb.exe"));
}

// The answer is the folder that holds assets, not the assets folder itself.
TEST(ResourceRoot, FoundBesideTheProgramOrInTheInstalledShareFolder) {
  QTemporaryDir dir;
  QDir(dir.path()).mkpath("bin");
  QDir(dir.path()).mkpath("share/vek-provisioning-tool/assets");
  EXPECT_EQ(vek::paths::resource_root_for(Os::Other, dir.filePath("bin")),
            dir.filePath("share/vek-provisioning-tool"));
  // Both places now have assets, and the one beside the program wins.
  QDir(dir.path()).mkpath("bin/assets");
  EXPECT_EQ(vek::paths::resource_root_for(Os::Other, dir.filePath("bin")), dir.filePath("bin"));
  // In the build tree the source folder's assets are found.
  EXPECT_TRUE(QDir(vek::paths::resource_root() + "/assets").exists());
}

TEST(Config, SlugsProductAndEndpoints) {
  EXPECT_EQ(vek::config::tool_slug_for(Os::Windows), "windows");
  EXPECT_EQ(vek::config::tool_slug_for(Os::MacOS), "macos");
  EXPECT_EQ(vek::config::tool_slug_for(Os::Other), "macos");
  EXPECT_EQ(vek::config::PRODUCT.dpc_command,
            "dpm set-device-owner "
            "com.ormi.device_rental.ombrel/com.ormi.device_rental.MyDeviceAdminReceiver");
  // The values this build was configured with, whatever a deployment chose: the tool must be
  // willing to fetch from that base (https, or http to this machine), and it is scheme and
  // host (a port allowed) and nothing more, since the manifests' paths are appended to it.
  const QString base = vek::config::blob_public_base();
  EXPECT_EQ(base, QStringLiteral(VEK_BLOB_PUBLIC_BASE_VALUE));
  EXPECT_TRUE(vek::http::allowed_url(base)) << base.toStdString();
  const QUrl url(base, QUrl::StrictMode);
  // Even a lone slash is refused: a base ending in one would give "//tools/release.json" below.
  EXPECT_TRUE(url.path().isEmpty()) << base.toStdString();
  // After a query or fragment, the appended manifest path would become part of it and no longer be
  // a path.
  EXPECT_FALSE(url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
      << base.toStdString();
  const auto e = vek::config::default_endpoints();
  EXPECT_EQ(e.tool_manifest, base + "/tools/release.json");
  EXPECT_EQ(e.apk_manifest, base + "/apk/release.json");
  EXPECT_EQ(e.firmware_manifest, base + "/firmware/manifest.json");
  // The page is held to the same rule as the base (a path allowed): configuring refuses
  // anything else, and the tool opens what it was given.
  EXPECT_EQ(e.download_page, QStringLiteral(VEK_DOWNLOAD_PAGE_URL_VALUE));
  EXPECT_TRUE(vek::http::allowed_url(e.download_page)) << e.download_page.toStdString();
  EXPECT_TRUE(QUrl(e.download_page, QUrl::StrictMode).userInfo().isEmpty())
      << e.download_page.toStdString();
}
