/*
 * Drives the installer page from button press to final summary, with a local store in place of the
 * release server and a fake adb in place of the tablets. The fixture points the endpoints at the
 * store, clears the cached APK and publishes a manifest with its APK. Tests then adjust the cache,
 * store or devices, build the page and usually call run, which clicks the button and records
 * progress until the job ends. Results are read from the log, the controls, the recorded adb calls
 * and the store's request counts. Devices have to be added before the page is built, because its
 * panel lists them then.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "builders.h"
#include "config.h"
#include "core_probe.h"
#include "device_panel.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "helpers.h"
#include "jobs/runner.h"
#include "log_box.h"
#include "pages/installer_tab.h"
#include "paths.h"
#include "probe.h"

using vek::DevicePanel;
using vek::InstallerTab;
using vek::LogBox;
using vek::test::BlobAnswer;
using vek::test::BlobStore;
using vek::test::child;
using vek::test::FakeAdb;

namespace {

const QString APK_BLOB = QStringLiteral("/apk/vek-ombrel.apk");
const QString MANIFEST = QStringLiteral("/apk/release.json");

// What a button shows: "&&" is one ampersand, a lone "&" marks the accelerator.
QString shown(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // For example, "A && B" becomes "A & B" and "&Go" becomes "Go". The inner step moves past the
    // second ampersand so that it is not read as a new accelerator mark.
    if (text[i] == QLatin1Char('&')) {
      if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) out += text[++i];
      continue;
    }
    out += text[i];
  }
  return out;
}

void write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  // A failed assertion leaves only this helper, not the calling test, though the test is still
  // marked as failed. The file is closed when f goes out of scope, so the bytes are on disk before
  // a page looks for them.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// The page's controls, found by their object names.
struct Controls {
  // The pointers belong to the page, so a Controls object must not be used after its page is gone.
  explicit Controls(const InstallerTab& page)
      : status_label(child<QLabel>(&page, "status_label")),
        device_panel(child<DevicePanel>(&page, "device_panel")),
        install_btn(child<QPushButton>(&page, "install_btn")),
        progress(child<QProgressBar>(&page, "progress")),
        progress_label(child<QLabel>(&page, "progress_label")) {}
  QLabel* status_label;
  DevicePanel* device_panel;
  QPushButton* install_btn;
  QProgressBar* progress;
  QLabel* progress_label;
};

// One progress report as the page signalled it, kept so that texts since replaced on the label can
// still be checked.
struct Shown {
  double fraction;
  QString message;
};

// Shared setting for the page tests. The store, fake adb and log are fixture members, while pages
// are locals of the test body, so a page is destroyed before the objects it works with.
class InstallerPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list of shown dialogs is shared between tests, so boxes left by an earlier one would
    // spoil the counts.
    vek::test::dialogs().shown.clear();
    vek::config::set_endpoints(vek::config::endpoints_for_base(store.base_url()));
    // The cache folder can still hold files from an earlier test. Both the APK and its tag file
    // go, so a test starts uncached unless it writes its own copy.
    QFile::remove(apk());
    QFile::remove(apk() + ".etag");
    // The address is published with a space on either side, so the download tests also show that
    // it is trimmed before use.
    store.set(MANIFEST, BlobAnswer::json(QStringLiteral(R"({"ombrel": {"url": " %1 ",
        "version": "1.4.2", "changelog": ["Fixes"]}})")
                                             .arg(store.url(APK_BLOB))
                                             .toUtf8()));
    store.set(APK_BLOB, BlobAnswer::file(apk_body, "\"apk-v2\""));
  }
  void TearDown() override {
    // Workers have to finish first: they may still be using the store, which is destroyed after
    // this method, or the endpoints, which are reset on the next line.
    vek::test::wait_for_workers();
    vek::config::set_endpoints(vek::config::default_endpoints());
  }

  static QString apk() {
    return QDir(vek::paths::apk_cache_dir()).filePath(QStringLiteral("vek-ombrel.apk"));
  }

  // Presses the button and waits for the job's end; records what the bar and label showed.
  void run(InstallerTab& page) {
    reports.clear();
    // Connected before the click so that the first report is not missed. The page is the context
    // object, so Qt also drops the connection if the page is destroyed.
    const auto seen = QObject::connect(&page, &InstallerTab::progress_shown, &page,
                                       [this](double f, const QString& m) {
                                         reports.append({f, m});
                                       });
    QPushButton* install_btn = child<QPushButton>(&page, "install_btn");
    install_btn->click();
    // The button has to be disabled as soon as the click returns, because its becoming enabled
    // again is what marks the end of the job. If it stayed enabled, the wait below would finish at
    // once.
    EXPECT_FALSE(install_btn->isEnabled());
    ASSERT_TRUE(vek::test::wait_until([&] { return install_btn->isEnabled(); }, 20000));
    // The button can come back before the worker thread has fully ended, so the threads are waited
    // for as well before results are read.
    vek::test::wait_for_workers();
    QObject::disconnect(seen);
  }

  QStringList messages() const {
    QStringList out;
    for (const Shown& s : reports) out << s.message;
    return out;
  }
  // Keeps only the calls with an install argument, in the order they were made, so other adb
  // commands do not disturb the comparisons.
  QList<QStringList> install_calls() const {
    QList<QStringList> out;
    for (const QStringList& c : fake.calls())
      if (c.contains("install")) out << c;
    return out;
  }

  // 150000 bytes is more than two 64 KB pieces, so a download reports progress on the way, and it
  // shows as 146 KB because 150000 / 1024 is about 146.5.
  const QByteArray apk_body = QByteArray(150000, 'A');
  BlobStore store;
  FakeAdb fake;
  LogBox log;
  QList<Shown> reports;
};

}  // namespace

TEST_F(InstallerPage, ShowsTheProductTheNoteAndAnIdleJob) {
  // 2048 bytes gives the "2 KB" expected in the status line.
  write_file(apk(), QByteArray(2048, 'x'));
  InstallerTab page(nullptr, &log);
  const Controls w(page);

  QStringList labels;
  for (const QLabel* l : page.findChildren<QLabel*>()) labels << l->text();
  for (const char* text :
       {"App Installer",
        "Download the latest Ombrel APK and install it to several tablets at once.",
        "STEP 1: The app being installed", "Vek Ombrel Protection", "com.ormi.device_rental.ombrel",
        "STEP 2: Target devices",
        // Wrapped to the card's width rather than broken where a wide card would end a line.
        "The APK is downloaded once and cached, so installing a second "
        "tablet does not download it again."})
    EXPECT_TRUE(labels.contains(text)) << text;

  EXPECT_EQ(vek::test::Probe::apk_path(page), apk());
  EXPECT_EQ(w.status_label->text(), "Status: 2 KB");
  EXPECT_EQ(shown(w.install_btn->text()), "  Download & Install");
  EXPECT_TRUE(w.install_btn->isEnabled());
  EXPECT_EQ(vek::ui::fraction(w.progress), 0.0);
  EXPECT_EQ(w.progress_label->text(), "Waiting to start...");
  EXPECT_TRUE(w.device_panel->multi);
  EXPECT_TRUE(log.lines().isEmpty());

  QFile::remove(apk());
  // A new page reads the state of the cache as it is built, so it shows the removal.
  InstallerTab empty(nullptr, &log);
  EXPECT_EQ(Controls(empty).status_label->text(), "Status: Not cached");
}

TEST_F(InstallerPage, NothingTickedGivesOnlyTheWarning) {
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  InstallerTab page(nullptr, &log);
  const Controls w(page);
  // Devices start ticked, as the other tests rely on, so the single one has to be unticked to
  // leave nothing selected.
  page.findChild<QCheckBox*>()->setChecked(false);
  // Neither value is one an idle page would show, so a job that reset the text or the bar before
  // checking the selection would be noticed.
  w.progress_label->setText("earlier text");
  vek::ui::set_fraction(w.progress, 0.5);

  w.install_btn->click();
  const auto& boxes = vek::test::dialogs().shown;
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_EQ(boxes[0].kind, "warning");
  EXPECT_EQ(boxes[0].title, "No devices");
  EXPECT_EQ(boxes[0].text, "Select at least one device.");
  EXPECT_TRUE(w.install_btn->isEnabled());
  // No thread was started and, as checked below, the manifest was not asked for: the selection is
  // checked before any work begins.
  EXPECT_EQ(vek::test::CoreProbe::job_threads(), 0);
  EXPECT_EQ(w.progress_label->text(), "earlier text");
  EXPECT_EQ(vek::ui::fraction(w.progress), 0.5);
  EXPECT_TRUE(log.lines().isEmpty());
  EXPECT_EQ(store.gets(MANIFEST), 0);
}

TEST_F(InstallerPage, UnreachableManifestSaysWhyAndTouchesNoDevice) {
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  InstallerTab page(nullptr, &log);
  const Controls w(page);
  // The first pass cannot reach the store; the second reaches it but gets HTML where JSON is
  // expected. Both use the same page, so this also shows that a failed run can be followed by
  // another.
  for (const bool offline : {true, false}) {
    log.clear();
    store.set_offline(offline);
    if (!offline) store.set(MANIFEST, BlobAnswer::html("<html>Not here</html>"));
    run(page);

    // The failure, then what kept the manifest (dim); the tablet was never reached.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].message,
              "Could not find the Ombrel APK in the release manifest. Check the internet "
              "connection, then try again.");
    EXPECT_EQ(lines[0].kind, "error");
    EXPECT_TRUE(lines[1].message.startsWith("  Could not read the release manifest "));
    EXPECT_EQ(lines[1].kind, "dim");
    EXPECT_EQ(w.device_panel->state_text("R52N"), "Not started");
    EXPECT_EQ(w.progress_label->text(), "Could not find an APK to install.");
    EXPECT_EQ(vek::ui::fraction(w.progress), 0.0);
    EXPECT_EQ(messages(), QStringList{"Checking for the latest APK..."});
  }
  // The counts cover both passes: without a manifest entry there is no APK address to ask about,
  // not even with a HEAD.
  EXPECT_EQ(store.heads(APK_BLOB) + store.gets(APK_BLOB), 0);
  EXPECT_TRUE(install_calls().isEmpty());
  EXPECT_EQ(w.status_label->text(), "Status: Not cached");
}

TEST_F(InstallerPage, CachedCurrentApkIsUsedWithoutADownload) {
  // The filler differs from the served bytes but has the same length. Together with the matching
  // tag below, that is enough for the copy to count as current.
  write_file(apk(), QByteArray(apk_body.size(), 'c'));  // whole: the server's size
  // The tag file holds the tag without the quotes the server sends, then the address it came from,
  // each on its own line.
  write_file(apk() + ".etag", "apk-v2\n" + store.url(APK_BLOB).toUtf8() + "\n");
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  InstallerTab page(nullptr, &log);
  const Controls w(page);
  run(page);

  EXPECT_EQ(store.gets(APK_BLOB), 0);
  EXPECT_EQ(messages(),
            QStringList({"Checking for the latest APK...", "Using cached vek-ombrel.apk",
                         "Installing on Galaxy Tab A..."}));
  // With nothing to download, the bar goes straight to full on the second report.
  EXPECT_EQ(reports[1].fraction, 1.0);
  EXPECT_EQ(install_calls(), QList<QStringList>({{"-s", "R52N", "install", "-r", apk()}}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(lines[0].message, "Vek Ombrel Protection is ready to install.");
  EXPECT_EQ(lines[0].kind, "success");
  EXPECT_EQ(lines[1].message, "\n-- Galaxy Tab A [R52N] --");
  EXPECT_EQ(lines[1].kind, "info");
  EXPECT_EQ(lines[2].message, "  Installed");
  EXPECT_EQ(lines[2].kind, "success");
  EXPECT_EQ(lines[3].message, "\nInstalled on 1 of 1 device(s).");
  EXPECT_EQ(lines[3].kind, "success");
  EXPECT_EQ(w.progress_label->text(), "Done. 1 of 1 installed.");
  EXPECT_EQ(vek::ui::fraction(w.progress), 1.0);
  EXPECT_EQ(w.status_label->text(), "Status: 146 KB");
}

TEST_F(InstallerPage, OneFailureOfTwoIsAWarnSummaryAndTheLoopGoesOn) {
  fake.add_device("BAD1", QStringLiteral("Tab_3"));
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  // The failing tablet is listed first, so the later success on the other one proves that the loop
  // carried on.
  fake.set_fault("BAD1", "refuse_install");
  InstallerTab page(nullptr, &log);
  const Controls w(page);
  EXPECT_EQ(w.status_label->text(), "Status: Not cached");
  run(page);

  EXPECT_EQ(store.gets(APK_BLOB), 1);  // downloaded once for both tablets
  QFile saved(apk());
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), apk_body);
  EXPECT_EQ(w.status_label->text(), "Status: 146 KB");

  const QStringList m = messages();
  // The number of progress reports during the download is not fixed, so the opening messages are
  // checked from the front and the closing ones from the back.
  ASSERT_GE(m.size(), 6);
  EXPECT_EQ(m[0], "Checking for the latest APK...");
  EXPECT_EQ(m[1], "Connecting to download vek-ombrel.apk...");
  // The first report comes after one 65536-byte piece, which is 64 KB; the total of 150000 bytes
  // is cut down to 146 KB.
  EXPECT_EQ(m[2], "Downloading vek-ombrel.apk... 64KB / 146KB");
  EXPECT_EQ(m[m.size() - 3], "Download complete: vek-ombrel.apk");
  EXPECT_EQ(m[m.size() - 2], "Installing on Tab 3...");
  EXPECT_EQ(m[m.size() - 1], "Installing on Galaxy Tab A...");

  EXPECT_EQ(install_calls(), QList<QStringList>({{"-s", "BAD1", "install", "-r", apk()},
                                                 {"-s", "R52N", "install", "-r", apk()}}));
  const auto lines = log.lines();
  // The seven lines are the ready line, a heading and an outcome for each of the two tablets, the
  // summary, and the list of failures.
  ASSERT_EQ(lines.size(), 7);
  EXPECT_EQ(lines[1].message, "\n-- Tab 3 [BAD1] --");
  EXPECT_EQ(lines[2].message, "  Failed: adb: failed to install " + apk() +
                                  ": Failure [INSTALL_FAILED_VERSION_DOWNGRADE]");
  EXPECT_EQ(lines[2].kind, "error");
  EXPECT_EQ(lines[4].message, "  Installed");
  EXPECT_EQ(lines[5].message, "\nInstalled on 1 of 2 device(s).");
  EXPECT_EQ(lines[5].kind, "warn");
  EXPECT_EQ(lines[6].message, "Failed on: Tab 3 [BAD1]");
  EXPECT_EQ(lines[6].kind, "warn");
  EXPECT_EQ(w.progress_label->text(), "Done. 1 of 2 installed.");
}

TEST_F(InstallerPage, EveryTabletFailingIsStillAWarnSummary) {
  fake.add_device("GONE", QStringLiteral("Tab_A"));
  fake.add_device("BAD1", QStringLiteral("Tab_B"));
  fake.set_fault("BAD1", "refuse_install");
  InstallerTab page(nullptr, &log);
  const Controls w(page);
  // The page still holds the tablet in its list, so the install is attempted and adb's own error
  // becomes the reason shown.
  fake.unplug("GONE");  // after the panel listed it
  run(page);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 7);
  EXPECT_EQ(lines[2].message, "  Failed: error: device 'GONE' not found");
  EXPECT_EQ(lines[5].message, "\nInstalled on 0 of 2 device(s).");
  // Even with no success the summary stays a warning; the error kind is kept for the single
  // tablet's line and for jobs that end before any install.
  EXPECT_EQ(lines[5].kind, "warn");
  EXPECT_EQ(lines[6].message, "Failed on: Tab A [GONE], Tab B [BAD1]");
  EXPECT_EQ(w.progress_label->text(), "Done. 0 of 2 installed.");
}

TEST_F(InstallerPage, FailedDownloadTouchesNoDeviceAndKeepsTheStatusLine) {
  // An older copy with tag apk-v1 is in place while the server offers apk-v2, so the job has to
  // try a download.
  write_file(apk(), QByteArray(4096, 'o'));
  write_file(apk() + ".etag", "apk-v1");
  BlobAnswer broken = BlobAnswer::file(apk_body, "\"apk-v2\"");
  // The connection drops after 70000 of 150000 bytes, so more than one 65536-byte piece has been
  // sent when it fails. The older file must not be replaced by that partial data.
  broken.drop_after = 70000;
  store.set(APK_BLOB, broken);
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  InstallerTab page(nullptr, &log);
  const Controls w(page);
  run(page);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0].message, "Download failed. The APK was not installed.");
  EXPECT_EQ(lines[0].kind, "error");
  EXPECT_TRUE(lines[1].message.startsWith("  Could not download " + store.url(APK_BLOB) + ": "))
      << lines[1].message.toStdString();
  EXPECT_EQ(lines[1].kind, "dim");
  // The last report names the file, but the label ends on the shorter text checked next, so the
  // page sets its own closing message after the job's reports.
  EXPECT_EQ(messages().last(), "Download failed: vek-ombrel.apk");
  EXPECT_EQ(w.progress_label->text(), "Download failed.");
  EXPECT_EQ(vek::ui::fraction(w.progress), 0.0);
  // The size is still 4096 / 1024 = 4 KB.
  EXPECT_EQ(w.status_label->text(), "Status: 4 KB");  // the earlier copy, intact
  EXPECT_TRUE(install_calls().isEmpty());
}
