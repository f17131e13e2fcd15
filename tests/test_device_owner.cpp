#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <memory>

#include "adb.h"
#include "app.h"
#include "core_probe.h"
#include "csv.h"
#include "device_panel.h"
#include "device_service.h"
#include "dpc.h"
#include "fakes/fake_adb_state.h"
#include "helpers.h"
#include "jobs/runner.h"
#include "jobs/targets.h"
#include "log_box.h"
#include "pages/device_owner.h"
#include "probe.h"
#include "records.h"

using vek::DeviceOwnerTab;
using vek::DevicePanel;
using vek::LogBox;
using vek::adb::DeviceRecord;
using vek::test::child;
using vek::test::FakeAdb;
using vek::test::FakeDevice;
using vek::test::Probe;

namespace {

const QString COMPONENT =
    QStringLiteral("com.ormi.device_rental.ombrel/com.ormi.device_rental.MyDeviceAdminReceiver");
const QStringList DPM_ARGS{"shell", "dpm", "set-device-owner", COMPONENT};

QStringList texts(const QList<QAbstractButton*>& rows) {
  QStringList out;
  for (const QAbstractButton* r : rows) out << r->text();
  return out;
}

// The panel's rows, top to bottom (children keep the order in which they were added).
QList<QAbstractButton*> rows(const DevicePanel& panel) {
  QList<QAbstractButton*> out;
  for (QCheckBox* c : panel.findChildren<QCheckBox*>()) out << c;
  for (QRadioButton* r : panel.findChildren<QRadioButton*>()) out << r;
  return out;
}

QString status(const DevicePanel& panel) {
  return panel.findChild<QLabel*>("status_label")->text();
}

bool shows_empty_text(const DevicePanel& panel) {
  const auto* empty = panel.findChild<QLabel*>("empty_label");
  return empty && empty->text() == "No devices found. Plug a tablet in over USB.";
}

// Refresh reads off the UI thread: the list shows once the read is delivered.
void refresh_and_wait(DevicePanel& panel) {
  panel.refresh();
  ASSERT_TRUE(vek::test::wait_for_workers());
}

}  // namespace

// ---- judging dpm's answer ----

TEST(DeviceOwnerAnswer, SuccessOnlyWhenNothingNamesAFailure) {
  struct Case {
    int code;
    const char* output;
    bool activated;
  };
  const Case cases[] = {
      {0,
       "Success: Device owner set to package ComponentInfo{com.a/com.a.R}\n"
       "Active admin set to component {com.a/com.a.R}",
       true},
      {0, "Active admin set to component {com.a/com.a.R}", true},
      {0, "Device owner SET", true},            // "set" in any case
      {0, "success", false},                    // "Success" is case-sensitive, and no "set"
      {1, "Success: Device owner set", false},  // a failing exit code always fails
      {255, "", false},
      {0, "", false},
      // Before Android 7 the refusal comes with exit code 0.
      {0,
       "java.lang.IllegalStateException: Not allowed to set the device owner because there are "
       "already some accounts on the device\n\tat "
       "android.os.Parcel.readException(Parcel.java:1629)",
       false},
      {0,
       "usage: dpm set-device-owner [ --user <USER_ID> | current *EXPERIMENTAL* ] <COMPONENT>\n"
       "Error: Unknown admin: ComponentInfo{com.a/com.a.R}",
       false},
      {0, "Not allowed to set the device owner", false},
      {0, "Failure [set-device-owner]", false},
      {0, "set: FAILED", false},
      {0, "Success: set, but an exception followed", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vek::dpc::activated(c.code, QString::fromUtf8(c.output)), c.activated)
        << c.code << " " << c.output;
}

TEST(DeviceOwnerAnswer, ErrorOutputIsUsedWhenOutputIsEmpty) {
  using vek::adb::Output;
  EXPECT_EQ(vek::dpc::answer_text(Output{0, "out", "err"}), "out");
  EXPECT_EQ(vek::dpc::answer_text(Output{255, "", "java.lang.IllegalStateException: x"}),
            "java.lang.IllegalStateException: x");
  EXPECT_EQ(vek::dpc::answer_text(Output{1, "", ""}), "");
  // A run that could not end on its own is judged and logged by adb's sentence.
  EXPECT_EQ(vek::dpc::answer_text(vek::fail("adb timed out after 60s")), "adb timed out after 60s");
}

// Who the device owner is, as `dumpsys device_policy` says it across releases.
TEST(DeviceOwnerAnswer, TheOwnerIsReadFromTheDump) {
  const QString ours = "com.ormi.device_rental.ombrel/com.ormi.device_rental.ombrel.Admin";
  const struct {
    const char* what;
    QString dump;
    std::optional<QString> owner;
  } cases[] = {
      {"Android 10 and later",
       "Current Device Policy Manager state:\n  Immutable state:\n    mHasFeature=true\n"
       "  Device Owner: \n    admin=ComponentInfo{" +
           ours +
           "}\n    name=\n"
           "    package=com.ormi.device_rental.ombrel\n    User ID: 0\n\n"
           "  Enabled Device Admins (User 0, provisioningState: 3):\n",
       ours},
      {"before Android 7, CR LF and the short form",
       "Current Device Policy Manager state:\r\n  Device Owner: \r\n"
       "    admin=ComponentInfo{com.ormi.device_rental.ombrel/.Admin}\r\n    name=\r\n",
       "com.ormi.device_rental.ombrel/.Admin"},
      {"no device owner, a profile owner's admin further on",
       "Current Device Policy Manager state:\n  Profile Owner (User 0): \n"
       "    admin=ComponentInfo{com.work/com.work.Admin}\n",
       std::nullopt},
      {"an admin line after the owner's block is not the owner's",
       "  Device Owner: \n    name=\n  Enabled Device Admins (User 0):\n"
       "    admin=ComponentInfo{com.other/com.other.A}\n",
       std::nullopt},
      {"nothing at all", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vek::dpc::device_owner(c.dump), c.owner);
  }
  EXPECT_TRUE(vek::dpc::same_component("com.ormi.device_rental.ombrel/.Admin", ours));
  EXPECT_FALSE(vek::dpc::same_component("com.other/.Admin", ours));
  EXPECT_FALSE(vek::dpc::same_component("", ours));
  EXPECT_TRUE(vek::dpc::owner_already_set(
      "java.lang.IllegalStateException: Trying to set the device owner, but device owner is "
      "already set."));
  EXPECT_TRUE(
      vek::dpc::owner_already_set("java.lang.IllegalStateException: Trying to set the device owner "
                                  "(com.ormi.device_rental.ombrel/.Admin), but device owner "
                                  "(ComponentInfo{com.other/com.other.A}) is already set."));
  EXPECT_FALSE(vek::dpc::owner_already_set(
      "java.lang.IllegalStateException: Not allowed to set the device owner because there are "
      "already some accounts on the device"));
}

// ---- the device panel ----

class Panel : public ::testing::Test {
 protected:
  FakeAdb fake;
};

TEST_F(Panel, NoTabletShowsTheEmptyText) {
  DevicePanel panel(nullptr);
  EXPECT_TRUE(shows_empty_text(panel));
  EXPECT_EQ(status(panel), "0 devices connected");
  EXPECT_TRUE(rows(panel).isEmpty());
  EXPECT_TRUE(panel.get_selected().isEmpty());
  EXPECT_EQ(panel.findChild<QPushButton*>("refresh_btn")->text(), " Refresh");
  EXPECT_EQ(panel.property("role").toString(), "card");
}

// Tablets that cannot take work yet are listed after the ready ones, without a tick, each
// saying what it waits for; jobs never get them.
TEST_F(Panel, TabletsThatAreNotReadySayWhy) {
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  fake.add_device("NEW1", QStringLiteral("SM_T510"), "unauthorized");
  fake.add_device("OFF1", {}, "offline");
  fake.add_device("PERM", {}, "no permissions (user in plugdev group; are your udev rules wrong?)");
  fake.add_device("RCV1", {}, "recovery");
  DevicePanel panel(nullptr);
  EXPECT_EQ(texts(rows(panel)), QStringList({"Galaxy Tab A  [R52N]"}));
  QStringList waiting;
  for (const QLabel* l : panel.findChildren<QLabel*>("not_ready_row")) {
    waiting << l->text();
    EXPECT_FALSE(l->isEnabled());
  }
  EXPECT_EQ(waiting,
            QStringList({"[NEW1]  Unlock the tablet and allow USB debugging",
                         "[OFF1]  Offline: reconnect the cable",
                         "[PERM]  No permission to use this USB device", "[RCV1]  recovery"}));
  EXPECT_EQ(status(panel), "1 device(s) connected, 4 not ready");
  EXPECT_EQ(panel.get_selected(), (QList<DeviceRecord>{{"R52N", "Galaxy Tab A"}}));
  EXPECT_FALSE(shows_empty_text(panel));

  // Allowed at last: listed as usual, ticked.
  fake.device("NEW1").state = "device";
  fake.save();
  refresh_and_wait(panel);
  EXPECT_EQ(texts(rows(panel)), QStringList({"Galaxy Tab A  [R52N]", "SM T510  [NEW1]"}));
  EXPECT_EQ(status(panel), "2 device(s) connected, 3 not ready");
  EXPECT_EQ(panel.get_selected().size(), 2);
}

TEST_F(Panel, RefreshTicksEveryReadyTabletAgain) {
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  DevicePanel panel(nullptr);
  ASSERT_EQ(rows(panel).size(), 1);
  EXPECT_EQ(status(panel), "1 device(s) connected");  // no singular form

  fake.add_device("10.0.0.5:5555", QStringLiteral("Tab_S6"));
  fake.add_device("OFF1", {}, "offline");
  panel.findChild<QPushButton*>("refresh_btn")->click();
  ASSERT_TRUE(vek::test::wait_for_workers());
  EXPECT_FALSE(shows_empty_text(panel));
  EXPECT_EQ(texts(rows(panel)), (QStringList{"Galaxy Tab A  [R52N]", "Tab S6  [10.0.0.5:5555]"}));
  EXPECT_EQ(status(panel), "2 device(s) connected, 1 not ready");
  const QList<DeviceRecord> both{{"R52N", "Galaxy Tab A"}, {"10.0.0.5:5555", "Tab S6"}};
  EXPECT_EQ(panel.get_selected(), both);

  rows(panel)[0]->setChecked(false);
  const QList<DeviceRecord> picked = panel.get_selected();
  EXPECT_EQ(picked, (QList<DeviceRecord>{{"10.0.0.5:5555", "Tab S6"}}));
  rows(panel)[1]->setChecked(false);
  EXPECT_TRUE(panel.get_selected().isEmpty());

  // Unplugged after the last refresh: still listed until the next one.
  fake.unplug("10.0.0.5:5555");
  EXPECT_EQ(Probe::devices(panel), both);
  refresh_and_wait(panel);
  EXPECT_EQ(panel.get_selected(), (QList<DeviceRecord>{{"R52N", "Galaxy Tab A"}}));
  EXPECT_EQ(picked, (QList<DeviceRecord>{{"10.0.0.5:5555", "Tab S6"}}));  // the caller's copy
}

TEST_F(Panel, ExcludedSerialIsHiddenFromTheNextRefreshOn) {
  fake.add_device("MASTER", QStringLiteral("Tab_A"));
  DevicePanel panel(nullptr);
  panel.set_exclude("MASTER");
  EXPECT_EQ(rows(panel).size(), 1);  // nothing changes until refresh
  refresh_and_wait(panel);
  EXPECT_TRUE(shows_empty_text(panel));
  EXPECT_EQ(status(panel), "0 devices connected");
  EXPECT_TRUE(panel.get_selected().isEmpty());

  fake.add_device("T1", QStringLiteral("Tab_B"));
  refresh_and_wait(panel);  // the exclusion lasts across refreshes
  EXPECT_EQ(panel.get_selected(), (QList<DeviceRecord>{{"T1", "Tab B"}}));
  EXPECT_EQ(panel.findChild<QLabel*>("empty_label"), nullptr);
}

TEST_F(Panel, SingleChoiceModeChoosesTheFirstRow) {
  fake.add_device("A", QStringLiteral("One"));
  fake.add_device("B", QStringLiteral("Two"));
  DevicePanel panel(nullptr, false);
  const auto radios = rows(panel);
  ASSERT_EQ(radios.size(), 2);
  EXPECT_TRUE(panel.findChildren<QCheckBox*>().isEmpty());
  EXPECT_EQ(panel.get_selected(), (QList<DeviceRecord>{{"A", "One"}}));
  radios[1]->click();
  EXPECT_EQ(panel.get_selected(), (QList<DeviceRecord>{{"B", "Two"}}));
  refresh_and_wait(panel);
  EXPECT_EQ(panel.get_selected(), (QList<DeviceRecord>{{"A", "One"}}));
}

TEST_F(Panel, RefreshThatWaitsForAdbLeavesTheWindowFreeAndReadsOnce) {
  fake.add_device("A", QStringLiteral("One"));
  DevicePanel panel(nullptr);
  fake.add_device("B", QStringLiteral("Two"));
  fake.list_hold = QDir(fake.dir()).filePath("hold");
  ASSERT_TRUE(QFile(fake.list_hold).open(QIODevice::WriteOnly));
  fake.save();
  fake.clear_calls();

  QElapsedTimer held;
  held.start();
  auto* button = panel.findChild<QPushButton*>("refresh_btn");
  button->click();
  ASSERT_TRUE(vek::test::wait_until([&] { return !fake.calls().isEmpty(); }));
  button->click();  // a second press while the first read waits starts no other
  EXPECT_LT(held.elapsed(), 5000);
  EXPECT_TRUE(Probe::reading(panel));
  bool ticked = false;
  QTimer::singleShot(0, &panel, [&] { ticked = true; });
  EXPECT_TRUE(vek::test::wait_until([&] { return ticked; }, 1000));  // events still flow
  EXPECT_EQ(texts(rows(panel)), QStringList({"One  [A]"}));

  QFile::remove(fake.list_hold);
  ASSERT_TRUE(vek::test::wait_for_workers());
  EXPECT_EQ(texts(rows(panel)), (QStringList{"One  [A]", "Two  [B]"}));
  EXPECT_EQ(fake.calls(), QList<QStringList>({{"devices", "-l"}}));
}

// A row's state outlives its row for a while (a blink shows it again), and as long as a job
// holds the target; then it goes, so that a panel keeps nothing of the tablets of a long day.
TEST_F(Panel, AStateOutlivesItsRowAWhileAndWhileAJobHoldsTheTablet) {
  vek::TargetPanel panel(nullptr, {"Connected Devices", {}, "0", "%1"}, true);
  const auto row = [](const QString& id) { return vek::TargetPanel::Row{id, id, true}; };
  panel.show_rows({row("A"), row("B"), row("C"), row("D")}, false);
  for (const QString id : {"A", "B", "C", "D"}) panel.set_state(id, "Installed", "success");
  panel.show_rows({row("D")}, false);  // A, B and C are pulled out
  panel.show_rows({row("B"), row("D")}, false);
  EXPECT_EQ(panel.state_text("B"), "Installed");  // back at once: its state shows again
  {
    const vek::jobs::TargetClaim job({"C"});
    vek::test::Probe::age_departures(panel, vek::TargetPanel::STATE_KEPT_MS);
    panel.show_rows({row("D")}, false);
    EXPECT_EQ(panel.state_text("A"), "");
    EXPECT_EQ(panel.state_text("C"), "Installed");  // a job still holds it
    EXPECT_EQ(panel.state_text("D"), "Installed");  // listed all along
    panel.set_state("C", "Failed", "danger");       // the job's last word on it
  }
  vek::test::Probe::age_departures(panel, vek::TargetPanel::STATE_KEPT_MS - 1000);
  panel.show_rows({row("D")}, false);
  EXPECT_EQ(panel.state_text("C"), "Failed");  // a while from the job's last word
  EXPECT_EQ(panel.state_text("B"), "Installed");
  vek::test::Probe::age_departures(panel, 1000);
  panel.show_rows({row("B"), row("C"), row("D")}, false);
  // Back after the while: plugged in anew, with no state.
  EXPECT_EQ(panel.state_text("B"), "");
  EXPECT_EQ(panel.state_text("C"), "");
  EXPECT_EQ(vek::test::Probe::states_kept(panel), 1);
}

// A row that stays as it was keeps its widgets (and what the technician did with them), so that a
// list that changes all day builds only the rows that changed; the rows always stand in the
// list's order, on screen and among the panel's children.
TEST_F(Panel, ARowThatStaysKeepsItsWidgetsInTheListsOrder) {
  using Row = vek::TargetPanel::Row;
  vek::TargetPanel panel(nullptr, {"Connected Devices", {}, "0", "%1"}, true);
  const auto box = [&](const QString& text) -> QPointer<QCheckBox> {
    for (QCheckBox* b : panel.findChildren<QCheckBox*>())
      if (b->text() == text) return b;
    return nullptr;
  };
  // The rows' texts in the layout's order and in the children's.
  const auto laid_out = [&] {
    QStringList out;
    const QList<QCheckBox*> boxes = panel.findChildren<QCheckBox*>();
    QLayout* list = boxes.isEmpty() ? nullptr : boxes[0]->parentWidget()->parentWidget()->layout();
    for (int i = 0; list && i < list->count(); ++i)
      if (QWidget* line = list->itemAt(i)->widget())
        if (auto* b = line->findChild<QCheckBox*>()) out << b->text();
    return out;
  };
  const auto children = [&] {
    QStringList out;
    for (QCheckBox* b : panel.findChildren<QCheckBox*>()) out << b->text();
    return out;
  };

  panel.show_rows({Row{"A", "Tab A"}, Row{"C", "Tab C"}, Row{"W", "Tab W", false}}, false);
  const QPointer<QCheckBox> a = box("Tab A");
  const QPointer<QCheckBox> c = box("Tab C");
  ASSERT_TRUE(a && c);
  a->setChecked(false);
  panel.set_state("C", "Installed", "success");

  panel.show_rows(
      {Row{"B", "Tab B"}, Row{"A", "Tab A"}, Row{"C", "Tab C"}, Row{"W", "Tab W", false}}, false);
  EXPECT_EQ(box("Tab A"), a);
  EXPECT_EQ(box("Tab C"), c);
  EXPECT_FALSE(a->isChecked());
  EXPECT_EQ(laid_out(), (QStringList{"Tab B", "Tab A", "Tab C"}));
  EXPECT_EQ(children(), laid_out());
  const QPointer<QCheckBox> b = box("Tab B");

  // B leaves, C is renamed and W turns ready: those rows are built anew, A stays as it is.
  panel.show_rows({Row{"W", "Tab W"}, Row{"A", "Tab A"}, Row{"C", "Tab C2"}}, false);
  EXPECT_FALSE(b);
  EXPECT_FALSE(c);
  EXPECT_EQ(box("Tab A"), a);
  EXPECT_EQ(laid_out(), (QStringList{"Tab W", "Tab A", "Tab C2"}));
  EXPECT_EQ(children(), laid_out());
  EXPECT_EQ(panel.selected_ids(), (QStringList{"W", "C"}));
  const auto* state = box("Tab C2")->parentWidget()->findChild<QLabel*>("row_state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->text(), "Installed");

  panel.show_rows(panel.rows(), true);  // as after Refresh: every row ticked again
  EXPECT_EQ(box("Tab A"), a);
  EXPECT_TRUE(a->isChecked());
}

// A panel built inside a LiveDevicesScope follows the bench with no button pressed.
TEST_F(Panel, FollowsTheDeviceServiceAndKeepsTicks) {
  fake.add_device("A", QStringLiteral("One"));
  vek::device_service::DeviceService service(nullptr, 100);
  service.start();
  std::unique_ptr<DevicePanel> made;
  {
    const vek::LiveDevicesScope scope(&service);
    made = std::make_unique<DevicePanel>(nullptr);
  }
  DevicePanel& panel = *made;
  // Built before the first list: adb is starting, and no adb ran on this thread.
  EXPECT_TRUE(rows(panel).isEmpty());
  EXPECT_TRUE(status(panel).isEmpty());
  EXPECT_EQ(panel.findChild<QLabel*>("empty_label")->text(), "Starting adb...");
  const auto shows = [&](const QStringList& want) {
    return vek::test::wait_until([&] { return texts(rows(panel)) == want; }, 2000);
  };
  ASSERT_TRUE(shows({"One  [A]"}));
  EXPECT_EQ(status(panel), "1 device(s) connected");

  rows(panel)[0]->setChecked(false);
  fake.add_device("B", QStringLiteral("Two"));
  fake.add_device("C", QStringLiteral("Three"), "unauthorized");
  ASSERT_TRUE(shows({"One  [A]", "Two  [B]"}));
  EXPECT_EQ(panel.get_selected(), (QList<DeviceRecord>{{"B", "Two"}}));
  const QList<DeviceRecord> job = panel.get_selected();  // what a job started now would hold

  fake.unplug("B");
  fake.add_device("D", QStringLiteral("Four"));
  ASSERT_TRUE(shows({"One  [A]", "Four  [D]"}));
  EXPECT_EQ(panel.get_selected(), (QList<DeviceRecord>{{"D", "Four"}}));
  EXPECT_EQ(job, (QList<DeviceRecord>{{"B", "Two"}}));

  // The exclusion holds for live lists too; Refresh still ticks every row.
  panel.set_exclude("D");
  panel.relist();
  EXPECT_EQ(texts(rows(panel)), QStringList({"One  [A]"}));
  rows(panel)[0]->setChecked(false);
  refresh_and_wait(panel);
  EXPECT_EQ(panel.get_selected(), (QList<DeviceRecord>{{"A", "One"}}));
  fake.unplug("A");
  ASSERT_TRUE(vek::test::wait_until([&] { return rows(panel).isEmpty(); }, 2000));
  EXPECT_EQ(status(panel), "0 devices connected, 1 not ready");  // C still waits to be allowed
}

// Two tablets that share a serial are told apart for as long as they stay plugged in: the one
// that stays keeps its name and its tick when the other leaves, comes back, or adb restarts.
TEST_F(Panel, ATwinKeepsItsNameAndItsTickWhateverTheOtherDoes) {
  const QString shared = QStringLiteral("0123456789ABCDEF");
  fake.add_device(shared, QStringLiteral("Tab_A"));
  fake.add_device(shared, QStringLiteral("Tab_B"));
  fake.add_device("R52N", QStringLiteral("Tab_C"));
  vek::device_service::DeviceService service(nullptr, 100);
  service.start();
  std::unique_ptr<DevicePanel> made;
  {
    const vek::LiveDevicesScope scope(&service);
    made = std::make_unique<DevicePanel>(nullptr);
  }
  DevicePanel& panel = *made;
  const auto shows = [&](const QStringList& want) {
    return vek::test::wait_until([&] { return texts(rows(panel)) == want; }, 3000);
  };
  const auto selected = [&] {
    QStringList ids;
    for (const DeviceRecord& d : panel.get_selected()) ids << vek::adb::device_id(d);
    return ids;
  };
  const QString a = "Tab A  [" + shared + " #1]";
  const QString c = "Tab C  [R52N]";
  ASSERT_TRUE(shows({a, "Tab B  [" + shared + " #2]", c}));
  rows(panel)[0]->setChecked(false);  // A is left out

  fake.devices[1].fault = "unplugged";
  fake.save();
  ASSERT_TRUE(shows({a, c}));
  EXPECT_FALSE(rows(panel)[0]->isChecked());
  EXPECT_EQ(selected(), QStringList({"R52N"}));

  // B back on a new transport but on its own USB port is the tablet that left: its name and its
  // tick are as before.
  fake.devices[1].fault.clear();
  fake.devices[1].transport_id = 4;
  fake.save();
  const QString b = "Tab B  [" + shared + " #2]";
  ASSERT_TRUE(shows({a, b, c}));
  EXPECT_EQ(selected(), QStringList({shared + "#2", "R52N"}));

  // adb restarts and numbers the transports afresh: every row keeps its name and its tick.
  const int streams = vek::test::CoreProbe::streams(service);
  fake.devices[0].transport_id = 2;
  fake.devices[1].transport_id = 1;
  fake.devices[2].transport_id = 3;
  ++fake.track_generation;
  fake.save();
  ASSERT_TRUE(vek::test::wait_until(
      [&] { return vek::test::CoreProbe::streams(service) > streams; }, 3000));
  QCoreApplication::processEvents();
  EXPECT_EQ(texts(rows(panel)), QStringList({a, b, c}));
  EXPECT_EQ(selected(), QStringList({shared + "#2", "R52N"}));
  fake.devices[1].fault = "unplugged";
  fake.save();
  ASSERT_TRUE(shows({a, c}));
  EXPECT_EQ(selected(), QStringList({"R52N"}));
}

// ---- the Device Owner page against the fake adb ----

class OwnerPage : public ::testing::Test {
 protected:
  void SetUp() override {
    vek::test::dialogs().shown.clear();
    vek::test::dialogs().answer = true;
  }
  void TearDown() override { vek::test::wait_for_workers(); }

  QList<QStringList> dpm_calls() const {
    QList<QStringList> out;
    for (const QStringList& c : fake.calls())
      if (c.contains("dpm")) out << c;
    return out;
  }

  FakeAdb fake;
  LogBox log;
};

TEST_F(OwnerPage, ShowsTheAppTheCommandAndTheRequirements) {
  DeviceOwnerTab page(nullptr, &log);
  auto* command = page.findChild<QPlainTextEdit*>("command_box");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->toPlainText(), "adb shell dpm set-device-owner " + COMPONENT);
  EXPECT_TRUE(command->isReadOnly());
  QStringList labels;
  for (const QLabel* l : page.findChildren<QLabel*>()) labels << l->text();
  for (const char* text :
       {"STEP 1: The app being promoted", "Vek Ombrel Protection", "com.ormi.device_rental.ombrel",
        "Command that will run", "Before you press the button", "STEP 2: Target devices"})
    EXPECT_TRUE(labels.contains(text)) << text;
  for (const QString& line : DeviceOwnerTab::REQUIREMENTS) EXPECT_TRUE(labels.contains(line));
  EXPECT_EQ(DeviceOwnerTab::REQUIREMENTS.first(),
            "1. Remove ALL Google accounts from the tablet's settings.");
  EXPECT_EQ(child<QPushButton>(&page, "activate_btn")->text(), "  Activate Device Owner");
  EXPECT_TRUE(child<DevicePanel>(&page, "device_panel")->multi);
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(OwnerPage, NothingTickedWarnsAndRunsNothing) {
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  DeviceOwnerTab page(nullptr, &log);
  QPushButton* activate_btn = child<QPushButton>(&page, "activate_btn");
  rows(*child<DevicePanel>(&page, "device_panel"))[0]->setChecked(false);
  activate_btn->click();

  const auto& shown = vek::test::dialogs().shown;
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0].kind, "warning");
  EXPECT_EQ(shown[0].title, "No devices");
  EXPECT_EQ(shown[0].text, "Select at least one device.");
  EXPECT_TRUE(activate_btn->isEnabled());
  EXPECT_EQ(vek::test::CoreProbe::job_threads(), 0);
  EXPECT_TRUE(dpm_calls().isEmpty());
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(OwnerPage, DecliningTheConfirmationLogsNothing) {
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  fake.add_device("R52M", QStringLiteral("Galaxy_Tab_A"));
  DeviceOwnerTab page(nullptr, &log);
  QPushButton* activate_btn = child<QPushButton>(&page, "activate_btn");
  vek::test::dialogs().answer = false;
  activate_btn->click();

  const auto& shown = vek::test::dialogs().shown;
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0].kind, "question");
  EXPECT_EQ(shown[0].title, "Confirm");
  EXPECT_EQ(shown[0].text, "Make Vek Ombrel Protection the device owner on 2 device(s)?");
  vek::test::wait_for_workers();
  EXPECT_TRUE(activate_btn->isEnabled());
  EXPECT_TRUE(dpm_calls().isEmpty());
  EXPECT_TRUE(log.lines().isEmpty());
}

// The question asked by the button is the real message box: Enter and Esc both answer No, so
// one key never makes every ticked tablet device owner. Its text stays.
TEST_F(OwnerPage, EnterOrEscOnTheQuestionSendsNoCommand) {
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  DeviceOwnerTab page(nullptr, &log);
  page.show();
  QPushButton* activate_btn = child<QPushButton>(&page, "activate_btn");
  vek::dialogs::set_handler(nullptr);
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    QString asked;
    QTimer answer;
    // Pressed on the box as soon as it is up.
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      answer.stop();
      asked = box->text();
      QTest::keyClick(box, key);
    });
    answer.start(10);
    activate_btn->click();
    EXPECT_EQ(asked, "Make Vek Ombrel Protection the device owner on 1 device(s)?") << key;
    vek::test::wait_for_workers();
    EXPECT_TRUE(activate_btn->isEnabled()) << key;
  }
  vek::dialogs::set_handler(&vek::test::dialogs());
  EXPECT_TRUE(dpm_calls().isEmpty());
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(OwnerPage, TwoTabletsGiveTwoSectionsInOrderAndTheRefusalFails) {
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  fake.add_device("OLD1", QStringLiteral("Tab_3"));
  fake.device("OLD1").dpm = "accounts";
  fake.device("OLD1").legacy_shell = true;  // before Android 7: the refusal exits with 0
  fake.save();
  DeviceOwnerTab page(nullptr, &log);
  QPushButton* activate_btn = child<QPushButton>(&page, "activate_btn");

  activate_btn->click();
  EXPECT_FALSE(activate_btn->isEnabled());
  ASSERT_TRUE(vek::test::wait_until([&] { return activate_btn->isEnabled(); }));
  vek::test::wait_for_workers();

  EXPECT_EQ(dpm_calls(), (QList<QStringList>{QStringList{"-s", "R52N"} + DPM_ARGS,
                                             QStringList{"-s", "OLD1"} + DPM_ARGS}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 6);
  EXPECT_EQ(lines[0].message, "\n-- Galaxy Tab A [R52N] --");
  EXPECT_EQ(lines[0].kind, "info");
  EXPECT_EQ(lines[1].message, "  Device Owner activated");
  EXPECT_EQ(lines[1].kind, "success");
  EXPECT_EQ(lines[2].message, "\n-- Tab 3 [OLD1] --");
  EXPECT_EQ(lines[2].kind, "info");
  EXPECT_TRUE(lines[3].message.startsWith(
      "  Failed: java.lang.IllegalStateException: Not allowed to set the device owner because "
      "there are already some accounts on the device"))
      << lines[3].message.toStdString();
  EXPECT_EQ(lines[3].kind, "error");
  // The page sums up as the other pages do.
  EXPECT_EQ(lines[4].message, "\nDevice Owner activated on 1 of 2 device(s).");
  EXPECT_EQ(lines[4].kind, "warn");
  EXPECT_EQ(lines[5].message, "Failed on: Tab 3 [OLD1]");
  EXPECT_EQ(lines[5].kind, "warn");
  // Each row says how its tablet went, the refusal's reason under the pointer: its sentence
  // first, then the answer as logged.
  auto* panel = child<DevicePanel>(&page, "device_panel");
  EXPECT_EQ(panel->state_text("R52N"), "Activated");
  EXPECT_EQ(panel->state_text("OLD1"), "Failed");
  const QString refusal =
      "Not allowed to set the device owner because there are already some accounts on the device";
  QStringList tips;
  for (const QLabel* state : panel->findChildren<QLabel*>("row_state")) tips << state->toolTip();
  EXPECT_TRUE(tips.value(1).startsWith(refusal + "\njava.lang.IllegalStateException: "))
      << tips.join('|').toStdString();
  // So does the record.
  QFile records(vek::records::file_for(QDate::currentDate(), vek::records::folder()));
  ASSERT_TRUE(records.open(QIODevice::ReadOnly));
  QString recorded;
  for (const QStringList& row : vek::test::csv_rows(records.readAll()))
    if (row.value(3) == "OLD1" && row.value(6) == "failed") recorded = row.value(7);
  EXPECT_TRUE(recorded.startsWith(refusal + "\n")) << recorded.toStdString();
}

TEST_F(OwnerPage, EachFailureIsLoggedAndTheNextTabletIsTried) {
  fake.add_device("GONE", QStringLiteral("Tab_A"));
  fake.add_device("USAGE", QStringLiteral("Tab_B"));
  fake.add_device("OWNED", QStringLiteral("Tab_C"));
  fake.add_device("OK", QStringLiteral("Tab_D"));
  fake.device("USAGE").dpm = "unknown_admin";
  fake.device("OWNED").dpm = "already_owner";
  fake.save();
  DeviceOwnerTab page(nullptr, &log);
  QPushButton* activate_btn = child<QPushButton>(&page, "activate_btn");
  fake.unplug("GONE");  // after the panel listed it

  activate_btn->click();
  ASSERT_TRUE(vek::test::wait_until([&] { return activate_btn->isEnabled(); }));
  vek::test::wait_for_workers();

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 10);
  EXPECT_EQ(lines[8].message, "\nDevice Owner activated on 1 of 4 device(s).");
  EXPECT_EQ(lines[9].message, "Failed on: Tab A [GONE], Tab B [USAGE], Tab C [OWNED]");
  EXPECT_EQ(lines[1].message, "  Failed: error: device 'GONE' not found");
  EXPECT_TRUE(lines[3].message.startsWith("  Failed: usage: dpm"));
  EXPECT_TRUE(lines[3].message.endsWith("Error: Unknown admin: ComponentInfo{" + COMPONENT + "}"));
  EXPECT_TRUE(lines[5].message.startsWith("  Failed: java.lang.IllegalStateException: Trying"));
  EXPECT_EQ(lines[7].message, "  Device Owner activated");
  for (int i : {1, 3, 5}) EXPECT_EQ(lines[i].kind, "error");
}

// A tablet the technician left out stays out when it blinks off and on, and after every tablet
// went offline at once (an adb server restart): only the ticked ones become device owners. A
// job started while adb is down reaches no tablet and fails each with adb's reason.
TEST_F(OwnerPage, AnUntickedTabletStaysUntickedThroughBlinks) {
  fake.add_device("A", QStringLiteral("One"));
  fake.add_device("B", QStringLiteral("Two"));
  fake.add_device("C", QStringLiteral("Three"));
  vek::device_service::DeviceService service(nullptr, 100);
  service.start();
  std::unique_ptr<DeviceOwnerTab> page;
  {
    const vek::LiveDevicesScope scope(&service);
    page = std::make_unique<DeviceOwnerTab>(nullptr, &log);
  }
  auto* panel = child<DevicePanel>(page.get(), "device_panel");
  const auto listed = [&](int n) {
    return vek::test::wait_until([&] { return rows(*panel).size() == n; }, 3000);
  };
  ASSERT_TRUE(listed(3));
  rows(*panel)[1]->setChecked(false);  // B is left out
  const QList<DeviceRecord> chosen{{"A", "One"}, {"C", "Three"}};

  fake.unplug("B");  // a loose cable
  ASSERT_TRUE(listed(2));
  fake.set_fault("B", "");
  ASSERT_TRUE(listed(3));
  EXPECT_EQ(panel->get_selected(), chosen);

  for (FakeDevice& d : fake.devices) d.state = "offline";  // adb restarts
  fake.save();
  ASSERT_TRUE(listed(0));
  for (FakeDevice& d : fake.devices) d.state = "device";
  fake.save();
  ASSERT_TRUE(listed(3));
  EXPECT_EQ(panel->get_selected(), chosen);

  QPushButton* activate_btn = child<QPushButton>(page.get(), "activate_btn");
  activate_btn->click();
  ASSERT_TRUE(vek::test::wait_until([&] { return activate_btn->isEnabled(); }));
  vek::test::wait_for_workers();
  QStringList owned;
  for (const QStringList& c : dpm_calls()) owned << c[1];
  EXPECT_EQ(owned, QStringList({"A", "C"}));

  // adb goes away: the panel says so, the ticks wait for it, and a job fails each tablet.
  const QString location = vek::adb::adb_location();
  vek::adb::set_adb_location(fake.dir() + "/missing/adb");
  ++fake.track_generation;
  fake.save();
  const QString why = vek::adb::NOT_FOUND_TEXT;
  ASSERT_TRUE(vek::test::wait_until(
      [&] {
        const QLabel* message = panel->findChild<QLabel*>("empty_label");
        return message && message->text() == why;
      },
      5000));
  EXPECT_EQ(panel->get_selected(), chosen);
  log.clear();
  fake.clear_calls();
  activate_btn->click();
  ASSERT_TRUE(vek::test::wait_until([&] { return activate_btn->isEnabled(); }));
  vek::test::wait_for_workers();
  EXPECT_TRUE(dpm_calls().isEmpty());
  int failed = 0;
  for (const LogBox::Line& l : log.lines()) failed += l.message == "  Failed: " + why;
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(panel->state_text("A"), "Failed");
  vek::adb::set_adb_location(location);
  ++fake.track_generation;
  fake.save();
  ASSERT_TRUE(listed(3));
  EXPECT_EQ(panel->get_selected(), chosen);
}

TEST(NoAdb, TheToolStartsAndThePanelsSayAdbWasNotFound) {
  // The test program points adb at a path that does not exist.
  ASSERT_FALSE(QFileInfo::exists(vek::adb::adb_location()));
  vek::App app;
  vek::test::Probe::tabs(app);  // every page, not only the one shown first
  const auto panels = app.findChildren<DevicePanel*>();
  ASSERT_FALSE(panels.isEmpty());
  auto* live = child<vek::device_service::DeviceService>(&app, "live_devices");
  ASSERT_TRUE(vek::test::wait_until([&] { return live->devices().has_value(); }));
  const QString why =
      "adb was not found: install Android platform tools, or put adb beside the tool.";
  for (const DevicePanel* panel : panels) {
    const QLabel* message = panel->findChild<QLabel*>("empty_label");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), why);
    EXPECT_EQ(message->property("tone").toString(), "danger");
    EXPECT_TRUE(status(*panel).isEmpty());
  }
  auto* page = app.findChild<DeviceOwnerTab*>();
  ASSERT_NE(page, nullptr);
  vek::test::dialogs().shown.clear();
  child<QPushButton>(page, "activate_btn")->click();
  ASSERT_EQ(vek::test::dialogs().shown.size(), 1);
  EXPECT_EQ(vek::test::dialogs().shown[0].title, "No devices");
}

TEST(DeviceOwnerPage, CommandBoxKeepsTheLongNameInsideAtTheMinimumWidth) {
  vek::App app;
  app.resize(app.minimumSize());
  child<QPushButton>(&app, "nav_2")->click();
  app.show();
  QCoreApplication::processEvents();
  auto* box = app.findChild<QPlainTextEdit*>("command_box");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  // Nothing to scroll sideways: the unbroken component name wraps inside the box.
  EXPECT_EQ(box->horizontalScrollBar()->maximum(), 0);
  EXPECT_LE(box->document()->idealWidth(), box->viewport()->width());
}
