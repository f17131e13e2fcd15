// The hands-free bench in the real window over the fake adb: tablets plugged in one by one are
// prepared by themselves with the ticked pages' steps, in order, each as that page's own job.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <memory>

#include "app.h"
#include "app_list_model.h"
#include "config.h"
#include "csv.h"
#include "device_panel.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "hands_free.h"
#include "helpers.h"
#include "log_box.h"
#include "pages/cloner_tab.h"
#include "pages/device_owner.h"
#include "pages/installer_tab.h"
#include "pages/settings.h"
#include "paths.h"
#include "preferences.h"
#include "probe.h"
#include "records.h"

namespace vek {
namespace {

using test::BlobAnswer;
using test::child;
using test::Probe;

const QString MASTER = QStringLiteral("MASTER01");
const QString WAITING = QStringLiteral("WAIT01");  // waits for "Allow USB debugging"
const QString NOTES = QStringLiteral("org.example.notes");

class HandsFreeBench : public ::testing::Test {
 protected:
  void SetUp() override {
    QDir(paths::apk_cache_dir()).removeRecursively();
    QDir().mkpath(paths::apk_cache_dir());
    test::dialogs().shown.clear();
    test::dialogs().answer = true;
    config::set_endpoints(config::endpoints_for_base(store.base_url()));
    store.set("/apk/release.json",
              BlobAnswer::json(QStringLiteral(R"({"ombrel": {"url": "%1", "version": "1.4.2"}})")
                                   .arg(store.url("/apk/vek-ombrel.apk"))
                                   .toUtf8()));
    store.set("/apk/vek-ombrel.apk", BlobAnswer::file(QByteArray(150000, 'A'), "\"apk-1\""));
    store.set("/tools/release.json", BlobAnswer::json(QByteArray("{}")));
    fake.add_device(MASTER, QStringLiteral("Master_Tab"));
    fake.add_device(WAITING, std::nullopt, QStringLiteral("unauthorized"));
    fake.save();
    fake.add_package(MASTER, NOTES, {{"/data/app/~~n2==/org.example.notes-1/base.apk", "notes"}});
    fake.add_package(MASTER, "com.example.chat", {{"/data/app/c-1/base.apk", "chat"}});

    app = std::make_unique<App>();
    app->show();
    installer = qobject_cast<InstallerTab*>(Probe::tabs(*app)[0]);
    cloner = qobject_cast<ClonerTab*>(Probe::tabs(*app)[1]);
    owner = qobject_cast<DeviceOwnerTab*>(Probe::tabs(*app)[2]);
    settings = qobject_cast<SettingsTab*>(Probe::tabs(*app)[4]);
    ASSERT_TRUE(installer && cloner && owner && settings);
    ASSERT_TRUE(test::wait_for_workers());
    ASSERT_TRUE(test::wait_until([&] { return listed(MASTER); }));
  }

  void TearDown() override {
    test::wait_for_workers(30000);
    app.reset();
    config::set_endpoints({});
    EXPECT_TRUE(preferences::set_tablets_at_once(preferences::DEFAULT_TABLETS_AT_ONCE));
  }

  QPushButton* nav(int index) const {
    return child<QPushButton>(app.get(), QStringLiteral("nav_%1").arg(index));
  }
  static QCheckBox* box(const QWidget* page) { return child<QCheckBox>(page, "hands_free_check"); }
  DevicePanel* panel(const QWidget* page) const {
    return page == cloner ? child<DevicePanel>(cloner, "target_panel")
                          : child<DevicePanel>(page, "device_panel");
  }
  bool listed(const QString& serial) const {
    for (const adb::DeviceRecord& d : Probe::devices(*panel(installer)))
      if (d.serial == serial) return true;
    return false;
  }

  // A tablet plugged in: listed before the next one comes.
  void plug(const QString& serial, const QString& fault = {}) {
    fake.add_device(serial, QStringLiteral("Tab_") + serial.right(2)).fault = fault;
    fake.save();
    ASSERT_TRUE(test::wait_until([&] { return listed(serial); })) << serial.toStdString();
  }

  // The master chosen on the App Cloner, its apps fetched and `ticked` of them ticked.
  void choose_master(const QStringList& ticked) {
    nav(1)->click();
    auto* menu = child<QComboBox>(cloner, "source_menu");
    const QString label = adb::get_device_label({MASTER, QStringLiteral("Master Tab")});
    menu->setCurrentIndex(menu->findText(label));
    emit menu->textActivated(label);
    child<QPushButton>(cloner, "fetch_btn")->click();
    ASSERT_TRUE(test::wait_for_workers());
    AppListModel* rows = child<AppListModel>(cloner, "app_model");
    for (int i = 0; i < rows->rowCount(); ++i) {
      const bool on = ticked.contains(rows->index(i).data(AppListModel::PackageRole).toString());
      rows->setData(rows->index(i), on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
    }
    nav(0)->click();
  }

  // What reached a tablet, in the order the fake got it: its app installed, an app cloned, the
  // device owner set.
  QStringList steps_on(const QString& serial) const {
    QStringList out;
    for (const QStringList& c : fake.calls()) {
      if (c.size() < 3 || c[0] != "-s" || c[1] != serial) continue;
      if (c[2].startsWith("install"))
        out << (c.join(' ').contains(config::PRODUCT.apk_filename) ? "install" : "clone");
      else if (c[2] == "shell" && c.contains("set-device-owner"))
        out << "owner";
    }
    return out;
  }
  int installs_sent_to(const QString& serial) const {
    return static_cast<int>(steps_on(serial).count("install"));
  }

  // Each tablet's row on the three pages, for a failure's message.
  std::string states(const QStringList& tablets) const {
    QString out;
    for (const QString& t : tablets)
      out += QStringLiteral("%1: %2 / %3 / %4\n")
                 .arg(t, panel(installer)->state_text(t), panel(cloner)->state_text(t),
                      panel(owner)->state_text(t));
    return out.toStdString();
  }
  // The process log, for a failure's message.
  std::string log() const {
    QString out;
    for (const LogBox::Line& l : child<LogBox>(app.get(), "LogBox")->lines())
      out += QStringLiteral("[%1] %2\n").arg(l.kind, l.message);
    return out.toStdString();
  }

  static QString records_file() {
    return records::file_for(QDate::currentDate(), records::folder());
  }
  static QList<QStringList> record_rows() {
    QFile f(records_file());
    return f.open(QIODevice::ReadOnly) ? test::csv_rows(f.readAll()) : QList<QStringList>();
  }

  test::BlobStore store;
  test::FakeAdb fake;
  std::unique_ptr<App> app;
  InstallerTab* installer = nullptr;
  ClonerTab* cloner = nullptr;
  DeviceOwnerTab* owner = nullptr;
  SettingsTab* settings = nullptr;
};

TEST_F(HandsFreeBench, EachNewTabletGetsTheTickedStepsInOrderAndAFailureSkipsTheRest) {
  choose_master({NOTES});
  ASSERT_TRUE(preferences::set_tablets_at_once(2));
  const records::DayCount before = records::count_day(QDate::currentDate());
  const qsizetype mark = record_rows().size();

  // The Device Owner's box asks first; No leaves it unticked.
  test::dialogs().answer = false;
  box(owner)->setChecked(true);
  EXPECT_FALSE(box(owner)->isChecked());
  ASSERT_EQ(test::dialogs().shown.size(), 1);
  EXPECT_EQ(test::dialogs().shown[0].title, "Confirm");
  EXPECT_EQ(test::dialogs().shown[0].text,
            QStringLiteral("Make %1 the device owner on every tablet plugged in from now on?")
                .arg(config::PRODUCT.name));
  EXPECT_TRUE(test::dialogs().shown[0].no_by_default);
  test::dialogs().answer = true;
  // Ticked in another order than the steps run in.
  box(owner)->setChecked(true);
  box(cloner)->setChecked(true);
  box(installer)->setChecked(true);
  ASSERT_TRUE(box(owner)->isChecked());
  EXPECT_EQ(child<QLabel>(installer, "progress_label")->text(), WAITING_FOR_TABLETS);
  EXPECT_EQ(child<QLabel>(cloner, "progress_label")->text(), WAITING_FOR_TABLETS);
  EXPECT_EQ(child<QLabel>(owner, "progress_label")->text(), WAITING_FOR_TABLETS);
  EXPECT_FALSE(child<QLabel>(owner, "progress_label")->isHidden());

  const QStringList tablets{"NEW01", "NEW02", "NEW03", "NEW04", "NEW05", "NEW06"};
  const QString refusing = "NEW04";
  for (const QString& t : tablets) plug(t, t == refusing ? "refuse_install" : QString());

  DevicePanel* owner_rows = panel(owner);
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const QString& t : tablets)
          if (owner_rows->state_text(t) != (t == refusing ? "Not started" : "Activated"))
            return false;
        return true;
      },
      60000))
      << states(tablets) << log();
  ASSERT_TRUE(test::wait_for_workers(30000));

  for (const QString& t : tablets) {
    EXPECT_EQ(steps_on(t),
              t == refusing ? QStringList{"install"} : QStringList({"install", "clone", "owner"}))
        << t.toStdString();
  }
  EXPECT_EQ(steps_on(MASTER), QStringList());
  EXPECT_EQ(steps_on(WAITING), QStringList());
  EXPECT_EQ(panel(installer)->state_text(refusing), "Failed");
  for (const QWidget* page : {static_cast<QWidget*>(cloner), static_cast<QWidget*>(owner)}) {
    EXPECT_EQ(panel(page)->state_text(refusing), "Not started");
    EXPECT_EQ(Probe::state_tip(*panel(page), refusing), "Skipped: the install failed.");
    EXPECT_EQ(panel(page)->state_text("NEW01"), page == cloner ? "Cloned" : "Activated");
  }
  EXPECT_EQ(panel(installer)->state_text("NEW01"), "Installed");

  // One record per step and tablet; the skipped steps carry their reason.
  const QList<QStringList> rows = record_rows().mid(mark);
  const qsizetype action = records::COLUMNS.indexOf("action");
  const qsizetype device = records::COLUMNS.indexOf("device");
  const qsizetype result = records::COLUMNS.indexOf("result");
  const qsizetype reason = records::COLUMNS.indexOf("reason");
  for (const QString& t : tablets) {
    QStringList seen;
    for (const QStringList& r : rows) {
      if (r.value(device) != t) continue;
      seen << r[action] + ": " + r[result] + (r[reason].isEmpty() ? "" : " - " + r[reason]);
    }
    if (t == refusing) {
      ASSERT_EQ(seen.size(), 3) << seen.join('\n').toStdString();
      EXPECT_TRUE(seen[0].startsWith("install: failed - ")) << seen[0].toStdString();
      // The two skips are written by jobs of their own at the same moment, in either order.
      QStringList skipped = seen.mid(1);
      skipped.sort();
      EXPECT_EQ(skipped, QStringList({"clone: not started - Skipped: the install failed.",
                                      "device-owner: not started - Skipped: the install "
                                      "failed."}));
    } else {
      EXPECT_EQ(seen, QStringList({"install: ok", "clone: ok", "device-owner: ok"}))
          << t.toStdString();
    }
  }

  // Each page is back to waiting; the day's count shows the batch.
  EXPECT_EQ(child<QLabel>(installer, "progress_label")->text(), WAITING_FOR_TABLETS);
  EXPECT_EQ(child<QLabel>(cloner, "progress_label")->text(), WAITING_FOR_TABLETS);
  EXPECT_FALSE(child<QLabel>(owner, "progress_label")->isHidden());
  nav(4)->click();
  const QString expected = records::today_text(
      {before.prepared + 5, before.tablets_failed + 1, before.flashed, before.boards_failed});
  auto* today = child<QLabel>(settings, "today_label");
  EXPECT_TRUE(test::wait_until([&] { return today->text() == expected; }))
      << today->text().toStdString();
}

TEST_F(HandsFreeBench, ABlinkIsNotNewAndATabletTurningReadyIsPreparedOnce) {
  box(installer)->setChecked(true);
  plug("NEW01");
  DevicePanel* rows = panel(installer);
  ASSERT_TRUE(test::wait_until([&] { return rows->state_text("NEW01") == "Installed"; }, 30000))
      << log();

  // Out for a moment and back.
  fake.unplug("NEW01");
  ASSERT_TRUE(test::wait_until([&] { return !listed("NEW01"); }));
  fake.set_fault("NEW01", {});
  ASSERT_TRUE(test::wait_until([&] { return listed("NEW01"); }));

  // "Allow USB debugging" pressed on a tablet listed since the start.
  fake.device(WAITING).state = "device";
  fake.save();
  ASSERT_TRUE(test::wait_until([&] { return rows->state_text(WAITING) == "Installed"; }, 30000));
  // More lists pass (a tablet comes and goes) without a second install on either.
  plug("NEW02");
  ASSERT_TRUE(test::wait_until([&] { return rows->state_text("NEW02") == "Installed"; }, 30000));
  ASSERT_TRUE(test::wait_for_workers());
  EXPECT_EQ(installs_sent_to("NEW01"), 1);
  EXPECT_EQ(installs_sent_to(WAITING), 1);
  EXPECT_EQ(installs_sent_to("NEW02"), 1);
}

TEST_F(HandsFreeBench, TheMasterIsNeverPreparedAndACloneWithNoAppFailsPlainly) {
  choose_master({});
  box(cloner)->setChecked(true);
  box(installer)->setChecked(true);
  // The master leaves for longer than a blink and comes back: still the master.
  fake.unplug(MASTER);
  ASSERT_TRUE(test::wait_until([&] { return !listed(MASTER); }));
  QElapsedTimer away;
  away.start();
  test::wait_until([&] { return away.elapsed() > handsfree::BLINK_MS + 300; },
                   static_cast<int>(handsfree::BLINK_MS) + 2000);
  fake.set_fault(MASTER, {});
  ASSERT_TRUE(test::wait_until([&] { return listed(MASTER); }));

  plug("NEW01");
  DevicePanel* clone_rows = panel(cloner);
  ASSERT_TRUE(
      test::wait_until([&] { return clone_rows->state_text("NEW01") == "Not started"; }, 30000));
  ASSERT_TRUE(test::wait_for_workers());
  EXPECT_EQ(Probe::state_tip(*clone_rows, "NEW01"), "Select at least one app.");
  EXPECT_EQ(steps_on("NEW01"), QStringList{"install"});
  EXPECT_EQ(steps_on(MASTER), QStringList());
  EXPECT_EQ(panel(installer)->state_text(MASTER), "");
}

// The rows and records of the tablets, by page: "NEW01 install: stopped", "NEW02 device-owner:
// not started - Skipped: ...", in the order written (the skips of one tablet may come in
// either order, so they are sorted).
QStringList records_of(const QList<QStringList>& rows, const QStringList& tablets) {
  const qsizetype action = records::COLUMNS.indexOf("action");
  const qsizetype device = records::COLUMNS.indexOf("device");
  const qsizetype result = records::COLUMNS.indexOf("result");
  const qsizetype reason = records::COLUMNS.indexOf("reason");
  QStringList seen;
  for (const QStringList& r : rows) {
    if (!tablets.contains(r.value(device))) continue;
    seen << r[device] + " " + r[action] + ": " + r[result] +
                (r[reason].isEmpty() ? "" : " - " + r[reason]);
  }
  seen.sort();
  return seen;
}

TEST_F(HandsFreeBench, StopEndsTheInstallOnEveryTabletAndNoneIsMadeOwnerWithoutIt) {
  const QString hold = QDir(fake.dir()).filePath("hold");
  ASSERT_TRUE(QFile(hold).open(QIODevice::WriteOnly));
  const qsizetype mark = record_rows().size();
  box(installer)->setChecked(true);
  box(owner)->setChecked(true);
  ASSERT_TRUE(box(owner)->isChecked());
  fake.add_device("NEW01", QStringLiteral("Tab_01")).install_hold = hold;
  fake.save();
  ASSERT_TRUE(test::wait_until([&] { return installs_sent_to("NEW01") == 1; }, 30000));
  // One tablet at a time: the next one waits for its install, then its device owner step.
  plug("NEW02");
  DevicePanel* rows = panel(installer);
  ASSERT_TRUE(test::wait_until([&] { return rows->state_text("NEW02") == "Waiting"; }));
  EXPECT_EQ(panel(owner)->state_text("NEW02"), "Waiting");

  auto* stop = child<QPushButton>(installer, "stop_btn");
  ASSERT_TRUE(stop->isVisible() && stop->isEnabled());
  stop->click();
  EXPECT_FALSE(box(installer)->isChecked());
  ASSERT_TRUE(test::wait_until([&] { return rows->state_text("NEW01") == "Stopped"; }, 10000));
  QFile::remove(hold);
  ASSERT_TRUE(test::wait_for_workers());
  const QString why = "Skipped: the install was stopped.";
  EXPECT_EQ(rows->state_text("NEW02"), "Not started");
  EXPECT_EQ(Probe::state_tip(*rows, "NEW02"), why);
  for (const QString& t : {QStringLiteral("NEW01"), QStringLiteral("NEW02")}) {
    EXPECT_EQ(panel(owner)->state_text(t), "Not started") << t.toStdString();
    EXPECT_EQ(Probe::state_tip(*panel(owner), t), why);
  }
  EXPECT_EQ(steps_on("NEW01"), QStringList{"install"});
  EXPECT_EQ(steps_on("NEW02"), QStringList());
  EXPECT_EQ(records_of(record_rows().mid(mark), {"NEW01", "NEW02"}),
            QStringList({"NEW01 device-owner: not started - " + why, "NEW01 install: stopped",
                         "NEW02 device-owner: not started - " + why,
                         "NEW02 install: not started - " + why}));

  // Only the install ended: a tablet plugged now is made device owner, with no install.
  plug("NEW03");
  ASSERT_TRUE(
      test::wait_until([&] { return panel(owner)->state_text("NEW03") == "Activated"; }, 30000))
      << log();
  ASSERT_TRUE(test::wait_for_workers());
  EXPECT_EQ(steps_on("NEW03"), QStringList{"owner"});
  EXPECT_FALSE(stop->isVisible());
  EXPECT_NE(child<QLabel>(installer, "progress_label")->text(), WAITING_FOR_TABLETS);
}

// A tablet plugged while the Device Owner box asks was on the bench before the answer: the box
// takes part only from its Yes, and No leaves everything as it was.
TEST_F(HandsFreeBench, ATabletPluggedWhileTheDeviceOwnerQuestionIsOpenIsNotMadeOwner) {
  box(installer)->setChecked(true);
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    const QString tablet = yes ? "NEW02" : "NEW01";
    test::dialogs().answer = yes;
    test::dialogs().while_asked = [&] {
      plug(tablet);
      EXPECT_TRUE(test::wait_until([&] { return installs_sent_to(tablet) == 1; }, 30000));
    };
    box(owner)->setChecked(true);
    EXPECT_EQ(box(owner)->isChecked(), yes);
    ASSERT_TRUE(test::wait_until(
        [&] { return panel(installer)->state_text(tablet) == "Installed"; }, 30000))
        << log();
    ASSERT_TRUE(test::wait_for_workers());
    EXPECT_EQ(steps_on(tablet), QStringList{"install"});
    EXPECT_EQ(panel(owner)->state_text(tablet), "");
  }
  // From the Yes on, a tablet plugged in gets both steps.
  plug("NEW03");
  ASSERT_TRUE(
      test::wait_until([&] { return panel(owner)->state_text("NEW03") == "Activated"; }, 30000))
      << log();
  EXPECT_EQ(steps_on("NEW03"), QStringList({"install", "owner"}));
}

// Closing mid-pass asks first. While it asks, tablets join the line; No lets them go on (a
// raised limit starts them at once); Yes stops what runs and records every step planned.
TEST_F(HandsFreeBench, ClosingMidPassRecordsEveryPlannedStep) {
  const QString hold = QDir(fake.dir()).filePath("hold");
  ASSERT_TRUE(QFile(hold).open(QIODevice::WriteOnly));
  const qsizetype mark = record_rows().size();
  box(installer)->setChecked(true);
  box(owner)->setChecked(true);
  fake.add_device("NEW01", QStringLiteral("Tab_01")).install_hold = hold;
  fake.save();
  ASSERT_TRUE(test::wait_until([&] { return installs_sent_to("NEW01") == 1; }, 30000));

  test::dialogs().answer = false;
  test::dialogs().while_asked = [&] { plug("NEW02"); };
  app->close();
  ASSERT_TRUE(app->isVisible());
  DevicePanel* rows = panel(installer);
  ASSERT_TRUE(test::wait_until([&] { return rows->state_text("NEW02") == "Waiting"; }));
  // More at once: NEW02 starts now, not when NEW01 ends.
  ASSERT_TRUE(preferences::set_tablets_at_once(4));
  ASSERT_TRUE(
      test::wait_until([&] { return panel(owner)->state_text("NEW02") == "Activated"; }, 30000))
      << log();

  fake.add_device("NEW03", QStringLiteral("Tab_03")).install_hold = hold;
  fake.save();
  ASSERT_TRUE(test::wait_until([&] { return installs_sent_to("NEW03") == 1; }, 30000));
  ASSERT_TRUE(preferences::set_tablets_at_once(2));
  plug("NEW04");
  ASSERT_TRUE(test::wait_until([&] { return rows->state_text("NEW04") == "Waiting"; }));

  test::dialogs().answer = true;
  app->close();
  EXPECT_FALSE(app->isVisible());
  const QString closed = "Skipped: the tool was closed.";
  EXPECT_EQ(records_of(record_rows().mid(mark), {"NEW01", "NEW03", "NEW04"}),
            QStringList({"NEW01 device-owner: not started - " + closed, "NEW01 install: stopped",
                         "NEW03 device-owner: not started - " + closed, "NEW03 install: stopped",
                         "NEW04 device-owner: not started - " + closed,
                         "NEW04 install: not started - " + closed}));
  QFile::remove(hold);
  for (const char* t : {"NEW01", "NEW03"}) EXPECT_EQ(steps_on(t), QStringList{"install"});
  EXPECT_EQ(steps_on("NEW04"), QStringList());
}

// The tool ended from outside while the Device Owner box asks: the answer that comes back as
// the question ends sets no device owner anywhere.
TEST_F(HandsFreeBench, AnEndFromOutsideWhileTheDeviceOwnerQuestionIsOpenSetsNoOwner) {
  box(installer)->setChecked(true);
  test::dialogs().answer = true;
  test::dialogs().while_asked = [&] {
    plug("NEW01");
    EXPECT_TRUE(test::wait_until([&] { return installs_sent_to("NEW01") == 1; }, 30000));
    app->end_from_outside();
  };
  box(owner)->setChecked(true);
  EXPECT_FALSE(box(owner)->isChecked());
  ASSERT_TRUE(test::wait_for_workers(30000));
  EXPECT_EQ(steps_on("NEW01"), QStringList{"install"});
  for (const QStringList& c : fake.calls()) EXPECT_FALSE(c.contains("set-device-owner"));
}

}  // namespace
}  // namespace vek
