#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "icons.h"
#include "paths.h"

// The installed layout is the one the program looks for: bin/ beside
// share/vek-provisioning-tool/assets, found without the source tree.
TEST(Install, InstalledProgramFindsItsAssets) {
  QTemporaryDir prefix;
  QProcess cmake;
  cmake.setProcessChannelMode(QProcess::MergedChannels);
  cmake.start("cmake", {"--install", VEK_BINARY_DIR, "--prefix", prefix.path()});
  ASSERT_TRUE(cmake.waitForFinished(60000));
  ASSERT_EQ(cmake.exitCode(), 0) << cmake.readAll().toStdString();
  const QString bin = prefix.filePath("bin");
  ASSERT_TRUE(QFileInfo(prefix.filePath("bin/vek-provisioning-tool")).isExecutable());
  const QString root = vek::paths::resource_root_for(vek::paths::current_os(), bin);
  EXPECT_EQ(root, prefix.filePath("share/vek-provisioning-tool"));
  vek::IconManager icons(root);
  for (const char* name :
       {"download", "copy", "shield-check", "cpu", "settings", "eraser", "refresh-cw", "search",
        "download-cloud", "zap", "trash-2", "arrow-up-circle"})
    EXPECT_FALSE(icons.get(name).isNull()) << name;
  EXPECT_TRUE(QFileInfo(root + "/assets/icon.ico").isFile());
  EXPECT_TRUE(
      QFileInfo(prefix.filePath("share/applications/vek-provisioning-tool.desktop")).isFile());
}
