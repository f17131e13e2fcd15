// The controls around jobs: the Bench card's choices and records button, and Stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <functional>

#include "config.h"
#include "device_panel.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "helpers.h"
#include "jobs/runner.h"
#include "log_box.h"
#include "pages/installer_tab.h"
#include "pages/settings.h"
#include "paths.h"
#include "preferences.h"
#include "records.h"
#include "updater.h"

using namespace vek;
using test::BlobAnswer;

namespace {

template <class T>
T* child(QObject* parent, const char* name) {
  T* found = parent->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Tablets at once and boards at once: each offered, saved under its own key and read back.
TEST(BenchCard, AtOnceChoicesAreOfferedAndSurviveARestart) {
  const struct {
    const char* menu;
    const char* label;
    const char* key;
    int (*saved)();
  } choices[] = {
      {"at_once_menu", "Tablets at once:", "bench/tablets_at_once", &preferences::tablets_at_once},
      {"boards_at_once_menu", "Boards at once:", "bench/boards_at_once",
       &preferences::boards_at_once},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(c.menu);
    QFile::remove(preferences::settings_path());
    LogBox log;
    {
      SettingsTab page(nullptr, &log);
      auto* menu = child<QComboBox>(&page, c.menu);
      QStringList offered;
      for (int i = 0; i < menu->count(); ++i) offered << menu->itemText(i);
      EXPECT_EQ(offered, QStringList({"1", "2", "4", "8"}));
      EXPECT_EQ(menu->currentText(), "1");
      QStringList labels;
      for (const QLabel* l : page.findChildren<QLabel*>()) labels << l->text();
      EXPECT_TRUE(labels.contains("Bench"));
      EXPECT_TRUE(labels.contains(c.label));
      menu->setCurrentIndex(2);
      emit menu->textActivated(menu->currentText());
    }
    EXPECT_EQ(c.saved(), 4);
    EXPECT_EQ(QSettings(preferences::settings_path(), QSettings::IniFormat).value(c.key).toInt(),
              4);
    {
      SettingsTab again(nullptr, &log);
      EXPECT_EQ(child<QComboBox>(&again, c.menu)->currentText(), "4");
    }
    // A hand-edited value the menu does not offer falls back to one at a time.
    QSettings(preferences::settings_path(), QSettings::IniFormat).setValue(c.key, 3);
    EXPECT_EQ(c.saved(), 1);
    EXPECT_TRUE(log.lines().isEmpty());
  }
  // Each choice is its own: boards at 8 leave the tablets as they were.
  QFile::remove(preferences::settings_path());
  ASSERT_TRUE(preferences::set_boards_at_once(8).ok());
  EXPECT_EQ(preferences::tablets_at_once(), 1);
  EXPECT_EQ(preferences::boards_at_once(), 8);
  EXPECT_FALSE(preferences::set_boards_at_once(3).ok());
  EXPECT_EQ(preferences::boards_at_once(), 8);
  QFile::remove(preferences::settings_path());
}

// When settings.ini cannot be written the choice holds for this run, and the log says it was
// not saved.
TEST(BenchCard, AChoiceThatCannotBeSavedIsAWarning) {
  const QString path = preferences::settings_path();
  const QString folder = QFileInfo(path).path();
  const struct {
    const char* what;
    std::function<void()> block;
    std::function<void()> unblock;
    QString reason;  // what follows "could not write {path}: "
    bool needs_non_root;
  } cases[] = {
      {"a folder in place of the file", [&] { QDir().mkpath(path); },
       [&] { QDir(path).removeRecursively(); }, "Is a directory", false},
      {"a read-only data folder",
       [&] { QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner); },
       [&] {
         QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
       },
       "Permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_non_root && geteuid() == 0) continue;  // permissions do not bind root
    QFile::remove(path);
    c.block();
    LogBox log;
    {
      SettingsTab page(nullptr, &log);
      for (const char* name : {"at_once_menu", "boards_at_once_menu"}) {
        auto* menu = child<QComboBox>(&page, name);
        menu->setCurrentIndex(3);
        emit menu->textActivated(menu->currentText());
      }
    }
    const QList<LogBox::Line> lines = log.lines();
    c.unblock();
    ASSERT_EQ(lines.size(), 2);
    for (const LogBox::Line& line : lines) {
      EXPECT_EQ(line.message,
                "Could not save the setting: could not write " + path + ": " + c.reason);
      EXPECT_EQ(line.kind, "warn");
    }
    EXPECT_EQ(preferences::tablets_at_once(), 8);  // for this run
    EXPECT_EQ(preferences::boards_at_once(), 8);
  }
  QFile::remove(path);
  EXPECT_TRUE(preferences::set_tablets_at_once(2).ok());
  EXPECT_EQ(preferences::tablets_at_once(), 2);
  EXPECT_TRUE(preferences::set_boards_at_once(1).ok());
  EXPECT_EQ(preferences::boards_at_once(), 1);
  QFile::remove(path);
}

TEST(BenchCard, OpenRecordsOpensTheFolderMadeIfMissing) {
  QDir(records::folder()).removeRecursively();
  QStringList opened;
  const auto before = updater::platform().open_url;
  updater::platform().open_url = [&](const QString& url) {
    opened << url;
    return true;
  };
  LogBox log;
  SettingsTab page(nullptr, &log);
  auto* button = child<QPushButton>(&page, "records_btn");
  EXPECT_EQ(button->text(), "  Open records");
  button->click();
  updater::platform().open_url = before;
  EXPECT_EQ(opened, QStringList{QUrl::fromLocalFile(records::folder()).toString()});
  EXPECT_TRUE(QFileInfo(records::folder()).isDir());
  EXPECT_TRUE(log.lines().isEmpty());
}

// The day's line never shows zeros for records it could not read, nor a count that a lost row
// made short without saying so; why is in its tooltip.
TEST(BenchCard, TheDaysLineSaysWhenRecordsCannotBeReadOrARowWasLost) {
  const QString folder = records::folder();
  const QString today = records::file_for(QDate::currentDate(), folder);
  QDir(folder).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(today));  // a folder where the day's file belongs
  LogBox log;
  SettingsTab page(nullptr, &log);
  page.show();
  auto* line = child<QLabel>(&page, "today_label");
  EXPECT_TRUE(test::wait_until([&] { return line->text() == records::UNREADABLE_DAY; }))
      << line->text().toStdString();
  EXPECT_TRUE(line->toolTip().startsWith("could not open " + QDir::toNativeSeparators(today)))
      << line->toolTip().toStdString();

  // Readable again, then a row that cannot be written: the card says so while it is shown.
  QDir(folder).removeRecursively();
  QFile blocker(folder);  // a file where the folder should be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  records::Row row{
      QDateTime::currentDateTime(), config::VERSION, "install", "S1", "Tab", "com.x", "ok", "", ""};
  const Status written = records::append(row);
  ASSERT_FALSE(written.ok());
  QFile::remove(folder);
  const QString counted = records::today_text({});
  EXPECT_TRUE(test::wait_until([&] {
    return line->text() == counted + "\nA record could not be written: see the log.";
  })) << line->text().toStdString();
  EXPECT_EQ(line->toolTip(), written.error());
}

TEST(StopButton, StopsTheInstallerAndTheTabletUnderWay) {
  test::BlobStore store;
  test::FakeAdb fake;
  config::set_endpoints(config::endpoints_for_base(store.base_url()));
  store.set("/apk/release.json",
            BlobAnswer::json(QStringLiteral(R"({"ombrel": {"url": "%1", "version": "2.0.0"}})")
                                 .arg(store.url("/apk/vek-ombrel.apk"))
                                 .toUtf8()));
  store.set("/apk/vek-ombrel.apk", BlobAnswer::file(QByteArray(5000, 'A'), "\"a\""));
  const QString hold = test::data_home() + "/stop-hold";
  QFile(hold).open(QIODevice::WriteOnly);
  for (int i = 1; i <= 4; ++i)
    fake.add_device(QStringLiteral("S%1").arg(i), QStringLiteral("Tab_%1").arg(i));
  fake.device("S2").install_hold = hold;
  fake.save();

  LogBox log;
  InstallerTab page(nullptr, &log);
  auto* install = child<QPushButton>(&page, "install_btn");
  auto* stop = child<QPushButton>(&page, "stop_btn");
  auto* label = child<QLabel>(&page, "progress_label");
  page.show();
  EXPECT_FALSE(stop->isVisible());

  install->click();
  EXPECT_TRUE(stop->isVisible());
  EXPECT_TRUE(stop->isEnabled());
  const auto installs_started = [&] {
    int n = 0;
    for (const QStringList& c : fake.calls()) n += c.contains("install");
    return n;
  };
  ASSERT_TRUE(test::wait_until([&] { return installs_started() == 2; }));  // S2 under way
  auto* panel = child<DevicePanel>(&page, "device_panel");
  ASSERT_TRUE(test::wait_until([&] { return panel->state_text("S2") == "Installing..."; }));
  EXPECT_EQ(panel->state_text("S1"), "Installed");
  EXPECT_EQ(panel->state_text("S3"), "Waiting");
  stop->click();
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_FALSE(install->isEnabled());  // back only when the job has ended
  // The install under way is ended too: S2's hold is never let go.
  ASSERT_TRUE(test::wait_until([&] { return install->isEnabled(); }, 2000));
  QFile::remove(hold);
  test::wait_for_workers();

  EXPECT_FALSE(stop->isVisible());
  EXPECT_EQ(label->text(), "Stopped.");
  QStringList installed;
  for (const QStringList& e : fake.effects()) installed << e[0];
  EXPECT_EQ(installed, QStringList({"S1"}));
  const QList<LogBox::Line> lines = log.lines();
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[lines.size() - 3].message, "  Stopped");
  EXPECT_EQ(lines[lines.size() - 3].kind, "warn");
  EXPECT_EQ(lines[lines.size() - 2].message, "Stopped: 2 device(s) not started.");
  EXPECT_EQ(lines[lines.size() - 2].kind, "warn");
  EXPECT_EQ(lines.last().message, "\nInstalled on 1 of 4 device(s).");
  EXPECT_EQ(panel->state_text("S1"), "Installed");
  EXPECT_EQ(panel->state_text("S2"), "Stopped");
  EXPECT_EQ(panel->state_text("S3"), "Not started");

  // The next job starts with a fresh Stop.
  install->click();
  EXPECT_TRUE(stop->isVisible() && stop->isEnabled());
  ASSERT_TRUE(test::wait_until([&] { return install->isEnabled(); }, 20000));
  test::wait_for_workers();
  config::set_endpoints({});
}

}  // namespace
