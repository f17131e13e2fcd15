/*
 * Checks the program as it is installed and started, along with the parser behind its command
 * line. One test installs the build into a temporary prefix and looks up its assets from there.
 * Another runs the parser on a table of arguments, and the last starts the real program and
 * compares its exit status and both output streams. The build supplies VEK_BINARY_DIR and
 * VEK_PROGRAM, so the program must be built first, and cmake must be on the PATH.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "command_line.h"
#include "icons.h"
#include "paths.h"

// The installed layout is the one the program looks for: bin/ beside
// share/vek-provisioning-tool/assets, found without the source tree.
TEST(Install, InstalledProgramFindsItsAssets) {
  QTemporaryDir prefix;
  QProcess cmake;
  // With stderr merged into stdout, readAll() in the message below shows cmake's errors too.
  cmake.setProcessChannelMode(QProcess::MergedChannels);
  cmake.start("cmake", {"--install", VEK_BINARY_DIR, "--prefix", prefix.path()});
  // This is false as well when cmake could not be started, so the exit code is read only after a
  // real run.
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

TEST(CommandLine, ArgumentsAndWhatTheyAskFor) {
  using vek::command_line::Action;
  // Arguments are taken from left to right and the first that asks for something decides.
  // -platform uses up the argument after it, so "offscreen" is not reported as unknown; as the
  // last argument it has no value and is itself the unknown one.
  const struct {
    QStringList args;
    Action action;
    QString unknown;
  } cases[] = {
      {{}, Action::Run, {}},
      {{"--version"}, Action::Version, {}},
      {{"-v"}, Action::Version, {}},
      {{"--help"}, Action::Help, {}},
      {{"-h"}, Action::Help, {}},
      {{"--help", "--version"}, Action::Help, {}},  // the first one asked
      {{"--verbose"}, Action::Unknown, "--verbose"},
      {{"-version"}, Action::Unknown, "-version"},
      {{"tablets.csv"}, Action::Unknown, "tablets.csv"},
      {{""}, Action::Unknown, ""},
      // The toolkit's own options stay the toolkit's.
      {{"-platform", "offscreen"}, Action::Run, {}},
      {{"-style=fusion", "-reverse"}, Action::Run, {}},
      {{"-platform", "offscreen", "--version"}, Action::Version, {}},
      {{"-platform"}, Action::Unknown, "-platform"},  // no value follows
  };
  for (const auto& c : cases) {
    const auto parsed = vek::command_line::parse(c.args);
    EXPECT_EQ(parsed.action, c.action) << c.args.join(' ').toStdString();
    EXPECT_EQ(parsed.unknown, c.unknown) << c.args.join(' ').toStdString();
  }
}

// The program itself, as a script or a user runs it: no display and nothing on disk needed.
TEST(CommandLine, ProgramAnswersWithoutADisplay) {
  QTemporaryDir data;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Without these variables the program has no display to connect to, so one that set up its
  // window system before answering would fail here.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  // A data folder made by the program would land in this temporary folder, where the check at the
  // end would find it.
  env.insert("XDG_DATA_HOME", data.path());
  const auto run = [&](const QStringList& args) {
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(VEK_PROGRAM, args);
    EXPECT_TRUE(program.waitForFinished(30000)) << args.join(' ').toStdString();
    // The exit code means something only after a normal exit, so a crash is given as -1, which
    // none of the expected statuses matches.
    struct {
      int status;
      QString out, err;
    } r{program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
        QString::fromLocal8Bit(program.readAllStandardOutput()),
        QString::fromLocal8Bit(program.readAllStandardError())};
    return r;
  };
  const auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version is written out here, so a release that changes it must change this line too.
  EXPECT_EQ(version.out, "Vek Provisioning Tool 1.4.2\n");
  EXPECT_EQ(version.err, "");

  const auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.startsWith("Usage: vek-provisioning-tool")) << help.out.toStdString();
  EXPECT_TRUE(help.out.contains("--version")) << help.out.toStdString();
  EXPECT_TRUE(help.out.contains("--help")) << help.out.toStdString();
  EXPECT_EQ(help.err, "");

  const auto unknown = run({"--frobnicate"});
  // Status 2 tells a script that the call was wrong. The complaint and the usage go to stderr,
  // which leaves stdout empty for whoever reads it.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(unknown.err.startsWith("vek-provisioning-tool: unknown option '--frobnicate'\n"))
      << unknown.err.toStdString();
  // What follows the complaint is the very text that --help prints, so the two cannot come to
  // differ.
  EXPECT_TRUE(unknown.err.endsWith(help.out)) << unknown.err.toStdString();

  // None of them made the data folder.
  EXPECT_TRUE(QDir(data.path()).isEmpty());
}
