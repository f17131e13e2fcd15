/*
 * Tests the settings page and the update offer: clearing the download caches, checking a release
 * manifest served by a fake blob store, and the check the app makes at start. The page tests press
 * the buttons, wait until they are enabled again, and then read the status line, its tone, the log
 * and the list of boxes shown. The service endpoints, updater::platform() and dialogs() are shared
 * by the whole process, so tests set them first and put them back afterwards, once the workers
 * have ended.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <atomic>

#include "app.h"
#include "config.h"
#include "fakes/blob_store.h"
#include "helpers.h"
#include "jobs/runner.h"
#include "log_box.h"
#include "pages/settings.h"
#include "paths.h"
#include "probe.h"
#include "update_offer.h"

using vek::test::BlobAnswer;
using vek::test::BlobStore;
using vek::test::child;

namespace {

// Creates the parent folders as well. An ASSERT in here leaves only this helper, not the test that
// called it, though the test is still marked as failed.
void write(const QString& path, const QByteArray& data = "x") {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

// The entry is named macos because that is the one the page reads in these tests; a manifest with
// only a windows entry counts as having none for this build.
QByteArray manifest(const char* version) {
  return QStringLiteral(R"({"macos": {"url": "https://x.example/v.dmg", "version": "%1"}})")
      .arg(QString::fromLatin1(version))
      .toUtf8();
}

// Points the page at a fake store and at empty caches, and records the links it opens rather than
// opening them.
class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vek::paths::load());
    for (const QString& dir : {vek::paths::apk_cache_dir(), vek::paths::firmware_cache_dir()}) {
      QDir(dir).removeRecursively();
      QDir().mkpath(dir);
    }
    // Boxes pile up in this shared list, and the tests check its exact size.
    vek::test::dialogs().shown.clear();
    vek::config::set_endpoints(vek::config::endpoints_for_base(store.base_url()));
    // A copy of the whole platform, since tests replace its system, publisher and functions one by
    // one.
    saved = vek::updater::platform();
    // The function holds a pointer to this fixture, so it must be replaced again in TearDown
    // before the fixture is destroyed.
    vek::updater::platform().open_url = [this](const QString& url) {
      opened << url;
      return true;
    };
  }
  void TearDown() override {
    // Comes first so that no worker still uses the store's endpoints or the replaced platform
    // while they are put back.
    vek::test::wait_for_workers();
    vek::config::set_endpoints({});
    vek::updater::platform() = saved;
  }
  QString status() const { return status_line->text(); }
  // Presses "  Clear cache" and waits for the clearing, which runs off the UI thread, to end.
  void clear() {
    // The handler disables the button before it returns and the end of the clearing enables it
    // again, which makes the button the signal to wait for.
    clear_btn->click();
    EXPECT_FALSE(clear_btn->isEnabled());
    EXPECT_TRUE(vek::test::wait_until([&] { return clear_btn->isEnabled(); }));
  }
  QString tone() const { return status_line->property("tone").toString(); }

  // Members are built in this order and destroyed in reverse. The page comes after the log and the
  // container it points to, and goes before them, so the container never tries to delete a child
  // that is a member here.
  BlobStore store;
  vek::LogBox log;
  QWidget container;
  vek::SettingsTab page{&container, &log};
  QPushButton* clear_btn = child<QPushButton>(&page, "clear_btn");
  QPushButton* update_btn = child<QPushButton>(&page, "update_btn");
  QLabel* status_line = child<QLabel>(&page, "status");
  vek::updater::Platform saved;
  QStringList opened;
};

}  // namespace

TEST_F(SettingsPage, ShowsVersionAndDataFolder) {
  // The version is written out here, in the up-to-date message and in the ready line, so a new
  // version number means changing all of them.
  EXPECT_EQ(page.findChild<QLabel*>("version_value")->text(), "1.4.2");
  EXPECT_EQ(page.findChild<QLabel*>("data_folder_value")->text(), vek::paths::user_data_root());
  EXPECT_EQ(clear_btn->text(), "  Clear cache");
  EXPECT_EQ(update_btn->text(), "  Check for updates");
  EXPECT_TRUE(status().isEmpty());
}

TEST_F(SettingsPage, ClearingEmptyCachesSaysSoAndLogsNothing) {
  QDir(vek::paths::firmware_cache_dir()).removeRecursively();  // a missing cache is empty too
  clear();
  EXPECT_EQ(status(), "Cache is already empty.");
  EXPECT_EQ(tone(), "muted");
  // An empty cache is reported on the page only; the log is kept for clearings that removed
  // something or failed.
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(SettingsPage, ClearRemovesEveryCachedFileAndKeepsFolders) {
  const QString apk = vek::paths::apk_cache_dir();
  const QString fw = vek::paths::firmware_cache_dir() + "/ESP8266_relay_board";
  write(apk + "/vek-ombrel.apk");
  write(apk + "/vek-ombrel.apk.etag", "abc");
  write(fw + "/firmware.bin");
  write(fw + "/firmware.bin.etag", "def");
  // The downloaded installer lies in the data folder, outside both caches, so clearing must leave
  // it and its etag alone.
  const QString installer = vek::paths::user_data("Vek_Provisioning_Tool_Update.exe");
  write(installer);
  write(installer + ".etag");

  clear();
  // An .etag file counts like any other: the APK, the firmware and one etag for each.
  EXPECT_EQ(status(), "Cleared 4 file(s).");
  EXPECT_EQ(tone(), "success");
  ASSERT_EQ(log.lines().size(), 1);
  EXPECT_EQ(log.lines()[0].message, "Cache cleared - 4 file(s) removed.");
  EXPECT_EQ(log.lines()[0].kind, "success");
  EXPECT_TRUE(QDir(apk).isEmpty());
  // isEmpty() is also true for a folder that does not exist, so its presence is checked
  // separately.
  EXPECT_TRUE(QDir(fw).exists());
  EXPECT_TRUE(QDir(fw).isEmpty());
  EXPECT_TRUE(QFile::exists(installer));
  EXPECT_TRUE(QFile::exists(installer + ".etag"));
}

// A walk that followed links would delete files outside the cache. The links themselves are
// removed and counted like files; what they point to stays.
TEST_F(SettingsPage, ClearNeverFollowsALinkOutOfTheCache) {
  QTemporaryDir outside;
  write(outside.filePath("keep/precious.txt"));
  write(outside.filePath("single.txt"));
  const QString apk = vek::paths::apk_cache_dir();
  QDir().mkpath(apk + "/com.example.app");
  // One link to a folder, placed in a subfolder, and one to a file at the top, so both kinds and
  // both depths are covered.
  ASSERT_TRUE(QFile::link(outside.filePath("keep"), apk + "/com.example.app/linked_dir"));
  ASSERT_TRUE(QFile::link(outside.filePath("single.txt"), apk + "/linked_file.apk"));
  write(apk + "/com.example.app/base.apk");

  clear();
  EXPECT_EQ(status(), "Cleared 3 file(s).");  // the two links as entries, and the APK
  EXPECT_TRUE(QFile::exists(outside.filePath("keep/precious.txt")));
  EXPECT_TRUE(QFile::exists(outside.filePath("single.txt")));
  EXPECT_FALSE(QFileInfo(apk + "/com.example.app/linked_dir").isSymLink());
  EXPECT_TRUE(QDir(apk + "/com.example.app").isEmpty());
}

TEST_F(SettingsPage, ClearStopsAtTheFirstSystemError) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const QString locked = vek::paths::apk_cache_dir() + "/locked";
  write(locked + "/base.apk");
  // Without write permission on the folder its file can be listed but not deleted.
  QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
  clear();
  // Given back before the checks, so that a failing one cannot leave behind a folder that the next
  // SetUp is unable to remove.
  QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  EXPECT_EQ(status(), "Could not clear the cache.");
  EXPECT_EQ(tone(), "danger");
  ASSERT_FALSE(log.lines().isEmpty());
  EXPECT_TRUE(log.lines().last().message.startsWith("Error clearing cache: "));
  EXPECT_EQ(log.lines().last().kind, "error");
}

TEST_F(SettingsPage, ClearHandlesNamesThatAreNotText) {
  // A folder and a file named with bytes that are not UTF-8, as a copy from another system
  // leaves them; made with the raw bytes, since Qt would turn them into text first.
  const std::string fw = QFile::encodeName(vek::paths::firmware_cache_dir()).toStdString();
  // The bytes ff and fe never occur in UTF-8.
  const std::string odd_dir = fw + "/dir\xff\xfe";
  ASSERT_EQ(::mkdir(odd_dir.c_str(), 0700), 0);
  // In the second name c3 opens a two-byte character, but the bracket after it cannot continue
  // one.
  for (const std::string& file : {odd_dir + "/firmware.bin", fw + "/bad\xc3(.bin"}) {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }

  clear();
  // Only files are counted; the oddly named folder is emptied but not included in the number.
  EXPECT_EQ(status(), "Cleared 2 file(s).");
  struct stat st {};
  EXPECT_EQ(::stat(odd_dir.c_str(), &st), 0);  // the folder stays, emptied
  EXPECT_NE(::access((odd_dir + "/firmware.bin").c_str(), F_OK), 0);

  // Where the system refuses, the odd name reaches the usual error line instead of a crash.
  if (geteuid() == 0) return;
  // The first clearing deleted this file, so it is made again for the refused attempt.
  const int fd = ::open((odd_dir + "/firmware.bin").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Read and search but no write, so deleting inside the folder fails.
  ASSERT_EQ(::chmod(odd_dir.c_str(), 0500), 0);
  // Emptied so that the last line read below can only come from the second clearing.
  log.clear();
  clear();
  ::chmod(odd_dir.c_str(), 0700);
  EXPECT_EQ(status(), "Could not clear the cache.");
  ASSERT_FALSE(log.lines().isEmpty());
  EXPECT_TRUE(log.lines().last().message.startsWith("Error clearing cache: "));
  // Only the plain start of the name is checked, because the bytes after it have no exact form as
  // text.
  EXPECT_TRUE(log.lines().last().message.contains("dir"))
      << log.lines().last().message.toStdString();
}

// While a job uses the caches (an install about to read its APK), clearing them is refused and
// nothing is deleted; once it has ended, clearing works.
TEST_F(SettingsPage, ClearIsRefusedWhileAJobUsesTheCaches) {
  const QString apk = vek::paths::apk_cache_dir() + "/vek-ombrel.apk";
  write(apk);
  // Owns the job in place of another page: the refusal must not depend on who started it.
  QObject installer;
  vek::jobs::Sinks sinks;
  // Marks the job as a user of the caches, which is what makes the page refuse.
  sinks.uses_cache = true;
  // Atomic because this thread sets it while the job's thread reads it.
  std::atomic<bool> release{false};
  vek::jobs::start(
      &installer, sinks,
      [&release](vek::jobs::Reporter&) {
        while (!release) QThread::msleep(5);
      },
      [] {});
  // Clicks directly and not through clear(), which expects the button to be disabled; a refusal
  // leaves it enabled.
  clear_btn->click();
  EXPECT_EQ(status(), "Stop the running jobs before clearing the cache.");
  EXPECT_EQ(tone(), "warning");
  EXPECT_TRUE(clear_btn->isEnabled());
  EXPECT_TRUE(QFile::exists(apk));
  release = true;
  ASSERT_TRUE(vek::test::wait_for_workers());
  clear();
  EXPECT_EQ(status(), "Cleared 1 file(s).");
  EXPECT_FALSE(QFile::exists(apk));
}

// Thirty thousand saved files are deleted off the UI thread: the window goes on answering
// while they go.
TEST_F(SettingsPage, ClearingManyFilesLeavesTheWindowFree) {
  const QString dir = vek::paths::apk_cache_dir() + "/com.example.many";
  QDir().mkpath(dir);
  for (int i = 0; i < 30000; ++i) {
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("/%1.apk").arg(i));
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  bool answered_while_clearing = false;
  // Queued before the click, so it runs as soon as the event loop gets a turn. Had the click done
  // the deleting itself, the timer would fire afterwards, with the caches no longer busy, and the
  // flag would stay false.
  QTimer::singleShot(0, &page, [&] { answered_while_clearing = vek::jobs::caches_busy(); });
  clear_btn->click();
  EXPECT_FALSE(clear_btn->isEnabled());
  // A longer limit than usual, since thirty thousand files can take a while on a slow disk.
  ASSERT_TRUE(vek::test::wait_until([&] { return clear_btn->isEnabled(); }, 60000));
  EXPECT_TRUE(answered_while_clearing);
  EXPECT_EQ(status(), "Cleared 30000 file(s).");
  EXPECT_TRUE(QDir(dir).isEmpty());
}

TEST_F(SettingsPage, CheckShowsCheckingThenUpToDate) {
  BlobAnswer slow = BlobAnswer::json(manifest("1.4.2"));
  // The delay keeps the check open long enough to see its first status and to run a whole clearing
  // in the meantime.
  slow.stall_ms = 300;
  store.set("/tools/release.json", slow);
  update_btn->click();
  EXPECT_EQ(status(), "Checking...");
  EXPECT_FALSE(update_btn->isEnabled());
  clear();  // the clear button still answers during a check
  // The two buttons share one status line: the clearing replaces "Checking...", and the check's
  // result then replaces this text.
  EXPECT_EQ(status(), "Cache is already empty.");
  ASSERT_TRUE(vek::test::wait_until([&] { return update_btn->isEnabled(); }));
  EXPECT_EQ(status(), "Up to date (v1.4.2).");
  EXPECT_EQ(tone(), "success");

  EXPECT_TRUE(vek::test::dialogs().shown.isEmpty());
}

// Four ways for a check to fail, all with the same short status; the cause goes into the tooltip.
// No box is shown and nothing is logged.
TEST_F(SettingsPage, ACheckThatCannotReadTheManifestSaysSoInDanger) {
  struct Case {
    const char* name;
    std::optional<BlobAnswer> answer;  // nothing: offline
  } cases[] = {
      {"offline", std::nullopt},
      {"404", BlobAnswer::error(404)},
      {"not JSON", BlobAnswer::html("<html>gateway</html>")},
      {"no entry for this build", BlobAnswer::json(R"({"windows": {"url": "u", "version": "9"}})")},
  };
  for (const Case& c : cases) {
    // Set in both directions on each pass, as the first case leaves the store offline.
    store.set_offline(!c.answer);
    if (c.answer) store.set("/tools/release.json", *c.answer);
    update_btn->click();
    ASSERT_TRUE(vek::test::wait_until([&] { return update_btn->isEnabled(); })) << c.name;
    EXPECT_EQ(status(), "Could not check for updates.") << c.name;
    EXPECT_EQ(tone(), "danger") << c.name;
    // Why, for a technician who hovers over the line.
    EXPECT_TRUE(status_line->toolTip().startsWith("Could not read the release manifest "))
        << c.name << ": " << status_line->toolTip().toStdString();
  }
  EXPECT_TRUE(vek::test::dialogs().shown.isEmpty());
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(SettingsPage, OneUpdateAtATime) {
  // Windows: Yes downloads the installer on the UI thread, where queued results still arrive.
  auto& p = vek::updater::platform();
  // Takes the Windows path whatever system the test runs on.
  p.os = vek::paths::Os::Windows;
  p.publisher = "Vek Bench Tools";
  // Reports a signer with the same name as the publisher above, so that the fake installer is
  // accepted.
  p.verify_signature = [](const QString&) -> vek::Result<vek::updater::Signer> {
    return vek::updater::Signer{"Vek Bench Tools", QString(64, 'b')};
  };
  int starts = 0;
  // Counts the starts and reports success without running anything.
  p.start_detached = [&](const QString&, const QStringList&) {
    ++starts;
    return true;
  };
  // The real one would end the test process.
  p.exit_process = [](int) {};
  const QString installer =
      QDir(vek::paths::user_data_root()).filePath("Vek_Provisioning_Tool_Update.exe");
  // Begins without a saved installer or etag, because the test counts exactly one download.
  QFile::remove(installer);
  QFile::remove(installer + ".etag");
  BlobAnswer slow = BlobAnswer::file("EXE", "\"i1\"");
  // Holds the download back, so the other offers arrive while it is still under way.
  slow.stall_ms = 400;
  slow.stall_head = false;
  store.set("/tools/setup.exe", slow);
  store.set("/tools/release.json",
            BlobAnswer::json(QStringLiteral(R"({"macos": {"url": "%1", "version": "1.5.0"}})")
                                 .arg(store.url("/tools/setup.exe"))
                                 .toUtf8()));
  vek::test::dialogs().answer = true;

  // While the first offer downloads, the start-up offer and a second check by hand arrive.
  const vek::updater::Decision second{true, "1.5.0", store.url("/tools/setup.exe"), {}, {}};
  // Starts as true so that the false expected below can only come from the refused offer; tried
  // shows that the offer was made at all.
  bool second_shown = true;
  bool tried = false;
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, &page, [&] {
    // The first box has been answered: its apply's download is under way.
    if (tried || vek::test::dialogs().shown.isEmpty()) return;
    // Set before the calls, so that a later tick of the timer cannot repeat them.
    tried = true;
    second_shown = vek::update_offer::offer(&page, &log, second, true);
    // Hands the page the result of a second check by hand. It must not bring up a box either.
    vek::test::Probe::show_result(page, second);
  });
  watch.start();
  update_btn->click();
  ASSERT_TRUE(vek::test::wait_until([&] { return starts > 0; }));
  vek::test::wait_for_workers();
  // Delivers results still queued for this thread, so that a late second box would be counted
  // below.
  QCoreApplication::processEvents();
  ASSERT_TRUE(tried);
  EXPECT_FALSE(second_shown);
  EXPECT_EQ(vek::test::dialogs().shown.size(), 1);
  EXPECT_EQ(store.gets("/tools/setup.exe"), 1);
  EXPECT_EQ(starts, 1);
  // Once the first is done, an offer is shown again (and declined here).
  vek::test::dialogs().answer = false;
  EXPECT_TRUE(vek::update_offer::offer(&page, &log, second, false));
  EXPECT_EQ(vek::test::dialogs().shown.size(), 2);
  // The start-up offer writes this line when it is shown. That offer was refused here, and the
  // page's own offers do not log it.
  for (const auto& line : log.lines()) EXPECT_NE(line.message, "Version 1.5.0 is available.");
  QFile::remove(installer);
  QFile::remove(installer + ".etag");
}

// On Windows an accepted update ends the process: running jobs are asked about first, as when
// the window is closed. No keeps the job and starts nothing; Yes stops the job, then updates.
TEST_F(SettingsPage, AnAcceptedUpdateAsksAboutRunningJobsFirst) {
  auto& p = vek::updater::platform();
  p.os = vek::paths::Os::Windows;
  p.publisher = "Vek Bench Tools";
  p.verify_signature = [](const QString&) -> vek::Result<vek::updater::Signer> {
    return vek::updater::Signer{"Vek Bench Tools", QString(64, 'b')};
  };
  int starts = 0;
  p.start_detached = [&](const QString&, const QStringList&) {
    ++starts;
    return true;
  };
  p.exit_process = [](int) {};
  store.set("/tools/setup.exe", BlobAnswer::file("EXE", "\"i2\""));
  const vek::updater::Decision offer{true, "1.5.0", store.url("/tools/setup.exe"), {}, {}};
  QObject installer;
  vek::jobs::Sinks sinks;
  // Makes this job one of those the user is asked about; the count in the box's text is 1 because
  // of it.
  sinks.ask_before_close = true;
  // Shared with the job's function, which keeps its own reference and sets the flag as its last
  // step.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // A job of another page that runs until it is stopped; stopped when the test ends, however it
  // ends, so that it never outlives the test.
  struct Running {
    vek::jobs::Job job;
    ~Running() { job.stop(); }
  } running{vek::jobs::start(
      &installer, sinks,
      [stopped](vek::jobs::Reporter& r) {
        while (!r.stop_requested()) QThread::msleep(5);
        *stopped = true;
      },
      [] {})};
  auto& boxes = vek::test::dialogs();
  // A box with this title is answered No, while the offer itself still gets Yes.
  boxes.refuse = {"Jobs are running"};
  vek::update_offer::offer(&page, &log, offer, false);
  ASSERT_EQ(boxes.shown.size(), 2);
  EXPECT_EQ(boxes.shown[0].title, "Update available");
  EXPECT_EQ(boxes.shown[1].title, "Jobs are running");
  EXPECT_EQ(boxes.shown[1].text, "1 job(s) are still running. Stop them and close the tool?");
  EXPECT_EQ(starts, 0);
  // The question comes before the download, so No costs no transfer.
  EXPECT_EQ(store.gets("/tools/setup.exe"), 0);
  EXPECT_FALSE(*stopped);

  boxes.refuse.clear();
  vek::update_offer::offer(&page, &log, offer, false);
  // Already true when offer() returns: the job has been given time to end, not just been told to
  // stop.
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(starts, 1);
  vek::test::wait_for_workers();
  const QString downloaded =
      QDir(vek::paths::user_data_root()).filePath("Vek_Provisioning_Tool_Update.exe");
  QFile::remove(downloaded);
  QFile::remove(downloaded + ".etag");
}

TEST_F(SettingsPage, NewerBuildIsOfferedAndNoKeepsTheStatus) {
  store.set("/tools/release.json", BlobAnswer::json(manifest("1.5.0")));
  // Answers No to the first offer; the answer is set back to Yes below for the second press.
  vek::test::dialogs().answer = false;
  update_btn->click();
  ASSERT_TRUE(vek::test::wait_until([&] { return update_btn->isEnabled(); }));
  vek::test::dialogs().answer = true;
  EXPECT_EQ(status(), "Version 1.5.0 available.");
  EXPECT_EQ(tone(), "primary");
  ASSERT_EQ(vek::test::dialogs().shown.size(), 1);
  EXPECT_EQ(vek::test::dialogs().shown[0].kind, "question");
  EXPECT_EQ(vek::test::dialogs().shown[0].title, "Update available");
  EXPECT_EQ(vek::test::dialogs().shown[0].text,
            "Version 1.5.0 is available.\n\nInstall it now? The tool will close and reopen.");
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_TRUE(log.lines().isEmpty());  // this page logs nothing about an offer

  update_btn->click();  // Yes, outside Windows, opens the download page
  ASSERT_TRUE(vek::test::wait_until([&] { return !opened.isEmpty(); }));
  // What opens is the general download page, not the url given in the manifest.
  EXPECT_EQ(opened, QStringList{vek::config::download_page_url()});
}

TEST(StartupUpdateCheck, NothingToOfferLogsOnlyTheReadyLine) {
  BlobStore store;
  store.set_offline(true);
  vek::config::set_endpoints(vek::config::endpoints_for_base(store.base_url()));
  vek::test::dialogs().shown.clear();
  vek::App app;
  app.show();  // the check starts after the first paint
  // Waits for the check to begin. Waiting for the workers straight away could succeed before there
  // was one, and the test would prove nothing.
  ASSERT_TRUE(vek::test::wait_until([&] { return vek::test::Probe::checking(app); }));
  ASSERT_TRUE(vek::test::wait_for_workers());
  QCoreApplication::processEvents();
  vek::config::set_endpoints({});
  const auto lines = child<vek::LogBox>(&app, "LogBox")->lines();
  // The offline store makes the check fail, and at start such a failure is neither logged nor
  // shown in a box.
  ASSERT_EQ(lines.size(), 1);
  EXPECT_EQ(lines[0].message, "Vek Provisioning Tool v1.4.2 ready.");
  EXPECT_TRUE(vek::test::dialogs().shown.isEmpty());
}

TEST(StartupUpdateCheck, NewerBuildIsLoggedAndOfferedOnce) {
  BlobStore store;
  store.set("/tools/release.json", BlobAnswer::json(manifest("1.5.0")));
  vek::config::set_endpoints(vek::config::endpoints_for_base(store.base_url()));
  vek::test::dialogs().shown.clear();
  // Must be No: this test does not replace the updater's platform, so Yes would go on to the real
  // one.
  vek::test::dialogs().answer = false;
  vek::App app;
  app.show();  // the check starts after the first paint
  ASSERT_TRUE(vek::test::wait_until([] { return !vek::test::dialogs().shown.isEmpty(); }));
  // Lets the check finish completely, so that a second box would have appeared before they are
  // counted.
  vek::test::wait_for_workers();
  QCoreApplication::processEvents();
  vek::config::set_endpoints({});
  vek::test::dialogs().answer = true;
  EXPECT_EQ(vek::test::dialogs().shown.size(), 1);
  EXPECT_EQ(vek::test::dialogs().shown[0].title, "Update available");
  bool logged = false;
  // Searches all lines, as the ready line is logged too and the order is not what matters here.
  for (const auto& l : child<vek::LogBox>(&app, "LogBox")->lines())
    if (l.message == "Version 1.5.0 is available." && l.kind == "info") logged = true;
  EXPECT_TRUE(logged);
}
