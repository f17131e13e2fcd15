// The whole program on a virtual bench: the real window over the fake adb with twenty tablets,
// the fake esptool with a board on a serial port, and a local blob store. The tests drive the
// pages as a technician would and look at the log, the pages, the tablets and the disk.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStackedWidget>
#include <algorithm>
#include <memory>

#include "app.h"
#include "app_list_model.h"
#include "builders.h"
#include "cloner.h"
#include "config.h"
#include "device_panel.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "fakes/fake_esptool_state.h"
#include "firmware/catalogue.h"
#include "firmware/esptool.h"
#include "firmware/serial_ports.h"
#include "helpers.h"
#include "log_box.h"
#include "pages/cloner_tab.h"
#include "pages/device_owner.h"
#include "pages/esp_flasher.h"
#include "pages/installer_tab.h"
#include "pages/settings.h"
#include "paths.h"
#include "probe.h"
#include "updater.h"

namespace vek {
namespace {

using test::BlobAnswer;
using test::child;
using test::Probe;
using Line = std::pair<QString, QString>;  // message, kind
using Lines = QList<Line>;

const QString MASTER = QStringLiteral("MASTER01");
const QString HELD = QStringLiteral("TAB03");      // its installs wait while a test holds them
const QString REFUSING = QStringLiteral("TAB05");  // refuses every install
const QString PULLED = QStringLiteral("TAB09");    // unplugged in the middle of a job

struct Tablet {
  const char* serial;
  const char* model;  // nullptr: none reported
  const char* state;
};

// The order in which `adb devices -l` lists them; four are not ready for work.
const Tablet BENCH[] = {
    {"MASTER01", "Master_Tab", "device"}, {"TAB01", "Tab_01", "device"},
    {"UNAUTH1", nullptr, "unauthorized"}, {"TAB02", "Tab_02", "device"},
    {"TAB03", "Tab_03", "device"},        {"TAB04", "Tab_04", "device"},
    {"OFF1", nullptr, "offline"},         {"TAB05", "Tab_05", "device"},
    {"TAB06", "Tab_06", "device"},        {"UNAUTH2", nullptr, "unauthorized"},
    {"TAB07", "Tab_07", "device"},        {"TAB08", "Tab_08", "device"},
    {"TAB09", "Tab_09", "device"},        {"TAB10", "Tab_10", "device"},
    {"TAB11", "Tab_11", "device"},        {"UNAUTH3", nullptr, "unauthorized"},
    {"TAB12", "Tab_12", "device"},        {"TAB13", "Tab_13", "device"},
    {"TAB14", "Tab_14", "device"},        {"TAB15", nullptr, "device"},
};

// The ready tablets as the tool names them, in adb's order.
QList<adb::DeviceRecord> ready() {
  QList<adb::DeviceRecord> out;
  for (const Tablet& t : BENCH) {
    if (QLatin1String(t.state) != QLatin1String("device")) continue;
    const QString serial = QString::fromLatin1(t.serial);
    out.append({serial, t.model ? QString::fromLatin1(t.model).replace('_', ' ') : serial});
  }
  return out;
}

QList<adb::DeviceRecord> ready_except(const QString& serial) {
  QList<adb::DeviceRecord> out = ready();
  out.removeIf([&](const adb::DeviceRecord& d) { return d.serial == serial; });
  return out;
}

Line header(const adb::DeviceRecord& d) {
  return {QStringLiteral("\n-- %1 [%2] --").arg(d.model, d.serial), QStringLiteral("info")};
}

// An app on the master tablet: its APK files, in the order `pm path` lists them.
struct MasterApp {
  QString package;
  QString name;
  QList<QPair<QString, QByteArray>> files;  // remote path, content
};

const QList<MasterApp> CLONED{
    {"com.example.maps",
     "Maps",
     {{"/data/app/~~k1==/com.example.maps-9/base.apk", "maps base"},
      {"/data/app/~~k1==/com.example.maps-9/split_config.arm64_v8a.apk", "maps abi"},
      {"/data/app/~~k1==/com.example.maps-9/split_config.xxhdpi.apk", "maps dpi"}}},
    {"org.example.notes", "Notes", {{"/data/app/~~n2==/org.example.notes-1/base.apk", "notes"}}},
};

QByteArray esp8266_image() {
  QByteArray b("\xE9\x02\x02\x20\x04\x00\x10\x40", 8);
  return b + QByteArray(64 * 1024 - b.size(), '\x5a');
}

QString tool_manifest(const char* version) {
  return QStringLiteral(R"({"macos": {"url": "https://x.example/v.dmg", "version": "%1"}})")
      .arg(QLatin1String(version));
}

// Every entry of a folder, hidden ones included, sorted.
QStringList entries(const QString& dir) {
  QStringList names =
      QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  names.sort();
  return names;
}

QByteArray read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString dump(const Lines& lines) {
  QString out;
  for (qsizetype i = 0; i < lines.size(); ++i)
    out += QStringLiteral("%1 [%2] %3\n").arg(i).arg(lines[i].second, lines[i].first);
  return out;
}

// Whether `actual` is `a` and `b` merged, each in its own order, with no line lost, added or
// changed.
bool interleaves(const Lines& actual, const Lines& a, const Lines& b) {
  if (actual.size() != a.size() + b.size()) return false;
  // ok[j] for row i: the first i + j lines are a's first i merged with b's first j.
  QList<bool> ok(b.size() + 1, false);
  for (qsizetype i = 0; i <= a.size(); ++i) {
    for (qsizetype j = 0; j <= b.size(); ++j) {
      if (i == 0 && j == 0) {
        ok[0] = true;
        continue;
      }
      const Line& next = actual[i + j - 1];
      const bool from_a = i > 0 && ok[j] && a[i - 1] == next;
      const bool from_b = j > 0 && ok[j - 1] && b[j - 1] == next;
      ok[j] = from_a || from_b;
    }
  }
  return ok[b.size()];
}

// The console shows every logged message whole, each after its own time stamp, in order, and
// nothing else.
void expect_console_shows(const LogBox& box) {
  static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] $"));
  const QString text = box.toPlainText();
  qsizetype at = 0;
  for (const LogBox::Line& line : box.lines()) {
    ASSERT_TRUE(stamp.match(text.mid(at, 11)).hasMatch()) << text.mid(at, 40).toStdString();
    at += 11;
    ASSERT_EQ(text.mid(at, line.message.size() + 1), line.message + '\n');
    at += line.message.size() + 1;
  }
  EXPECT_EQ(at, text.size());
}

class Bench : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const QString& dir : {paths::apk_cache_dir(), paths::firmware_cache_dir()}) {
      QDir(dir).removeRecursively();
      QDir().mkpath(dir);
    }
    test::dialogs().shown.clear();
    test::dialogs().answer = true;
    saved_platform = updater::platform();
    updater::platform().open_url = [this](const QString& url) {
      opened << url;
      return true;
    };

    config::set_endpoints(config::endpoints_for_base(store.base_url()));
    store.set("/apk/release.json",
              BlobAnswer::json(QStringLiteral(R"({"ombrel": {"url": "%1", "version": "1.4.2"}})")
                                   .arg(store.url("/apk/vek-ombrel.apk"))
                                   .toUtf8()));
    store.set("/apk/vek-ombrel.apk", BlobAnswer::file(QByteArray(150000, 'A'), "\"apk-1\""));
    const QByteArray image = esp8266_image();
    const QJsonObject build{
        {"chip", "ESP8266"},
        {"files",
         QJsonArray{QJsonObject{
             {"name", "firmware.bin"},
             {"url", store.url("/firmware/relay/firmware.bin")},
             {"sha256",
              QString::fromLatin1(
                  QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex())}}}}};
    store.set("/firmware/manifest.json",
              BlobAnswer::json(QJsonDocument(QJsonObject{{"ESP8266 relay board", build}})
                                   .toJson(QJsonDocument::Compact)));
    store.set("/firmware/relay/firmware.bin", BlobAnswer::file(image, "\"fw-1\""));
    store.set("/tools/release.json", BlobAnswer::json(tool_manifest("1.4.2").toUtf8()));

    for (const Tablet& t : BENCH) {
      fake.add_device(
          t.serial, t.model ? std::optional<QString>(t.model) : std::optional<QString>(), t.state);
    }
    fake.device(MASTER).pull_mode = "terminal";
    fake.device(MASTER).pull_step_ms = 2;
    fake.device(REFUSING).fault = "refuse_install";
    fake.save();
    for (const MasterApp& a : CLONED) fake.add_package(MASTER, a.package, a.files);
    fake.add_package(MASTER, "com.example.chat", {{"/data/app/c-1/base.apk", "chat"}});

    ports = {{"/dev/ttyUSB0", QStringLiteral("CP2102 USB to UART")}};
    firmware::set_port_lister([this] { return ports; });
    ESPTOOL_INSTALLED = true;

    app = std::make_unique<App>();
    app->show();
    installer = qobject_cast<InstallerTab*>(Probe::tabs(*app)[0]);
    cloner = qobject_cast<ClonerTab*>(Probe::tabs(*app)[1]);
    owner = qobject_cast<DeviceOwnerTab*>(Probe::tabs(*app)[2]);
    esp = qobject_cast<EspFlasherTab*>(Probe::tabs(*app)[3]);
    settings = qobject_cast<SettingsTab*>(Probe::tabs(*app)[4]);
    ASSERT_TRUE(installer && cloner && owner && esp && settings);
    ASSERT_TRUE(test::wait_until([&] { return Probe::checking(*app); }));
    ASSERT_TRUE(test::wait_for_workers());  // the quiet update check
    // The panels fill when the device watcher's first list arrives.
    ASSERT_TRUE(test::wait_until([&] {
      return child<device_service::DeviceService>(app.get(), "live_devices")->devices().has_value();
    }));
  }

  void TearDown() override {
    test::wait_for_workers(30000);
    app.reset();
    firmware::set_port_lister({});
    config::set_endpoints({});
    updater::platform() = saved_platform;
  }

  QPushButton* nav(int index) const {
    return child<QPushButton>(app.get(), QStringLiteral("nav_%1").arg(index));
  }
  LogBox* log_box() const { return child<LogBox>(app.get(), "LogBox"); }

  Lines lines() const {
    Lines out;
    for (const LogBox::Line& l : log_box()->lines()) out.append({l.message, l.kind});
    return out;
  }

  static QStringList row_texts(const DevicePanel* panel) {
    QStringList out;
    for (const QCheckBox* c : panel->findChildren<QCheckBox*>()) out << c->text();
    return out;
  }

  static QStringList serials(const QList<adb::DeviceRecord>& devices) {
    QStringList out;
    for (const adb::DeviceRecord& d : devices) out << d.serial;
    return out;
  }

  // How many install command lines reached this tablet's serial.
  int installs_sent_to(const QString& serial) const {
    int n = 0;
    for (const QStringList& c : fake.calls())
      n += c.size() > 2 && c[0] == "-s" && c[1] == serial && c[2].startsWith("install");
    return n;
  }

  static QList<QStringList> sorted(QList<QStringList> list) {
    std::sort(list.begin(), list.end());
    return list;
  }

  test::BlobStore store;
  test::FakeAdb fake;
  test::FakeEsptool esptool;
  QList<firmware::PortRecord> ports;
  updater::Platform saved_platform;
  QStringList opened;
  std::unique_ptr<App> app;
  InstallerTab* installer = nullptr;
  ClonerTab* cloner = nullptr;
  DeviceOwnerTab* owner = nullptr;
  EspFlasherTab* esp = nullptr;
  SettingsTab* settings = nullptr;
};

TEST_F(Bench, EveryPageStartsWithTheReadyTablets) {
  // No page read the device list itself: the one watcher's stream is all that reached adb.
  EXPECT_EQ(fake.calls(), QList<QStringList>({{"track-devices", "-l"}}));
  QStringList labels;
  for (const adb::DeviceRecord& d : ready()) labels << adb::get_device_label(d);
  ASSERT_EQ(labels.size(), 16);
  const auto panels = app->findChildren<DevicePanel*>();
  ASSERT_EQ(panels.size(), 3);
  for (const DevicePanel* panel : panels) {
    EXPECT_EQ(row_texts(panel), labels);
    EXPECT_EQ(panel->get_selected(), ready());
  }
  QStringList sources;
  const auto* source_menu = child<QComboBox>(cloner, "source_menu");
  for (int i = 0; i < source_menu->count(); ++i) sources << source_menu->itemText(i);
  EXPECT_EQ(sources, QStringList{LOCAL_CACHE_LABEL} + labels);
  EXPECT_EQ(child<QComboBox>(esp, "port_menu")->currentText(), "/dev/ttyUSB0 - CP2102 USB to UART");
  EXPECT_EQ(child<QStackedWidget>(app.get(), "tab_container")->currentWidget(), installer);
  EXPECT_EQ(lines(), Lines({{"Vek Provisioning Tool v1.4.2 ready.", "info"}}));
  EXPECT_TRUE(test::dialogs().shown.isEmpty());
}

// Tablets plugged in and pulled out show on every page by themselves, the ticks the technician
// set stay, and a job already running keeps to the tablets it started with.
TEST_F(Bench, PanelsAndSourcesFollowTheBenchWhileAJobRuns) {
  const auto panels = app->findChildren<DevicePanel*>();
  ASSERT_EQ(panels.size(), 3);
  for (DevicePanel* panel : panels) {
    for (QCheckBox* row : panel->findChildren<QCheckBox*>())
      if (row->text().contains("[TAB01]")) row->setChecked(false);
  }
  const QString hold = QDir(fake.dir()).filePath("hold");
  ASSERT_TRUE(QFile(hold).open(QIODevice::WriteOnly));
  fake.device(HELD).install_hold = hold;
  fake.save();
  child<QPushButton>(installer, "install_btn")->click();
  ASSERT_TRUE(test::wait_until([&] { return installs_sent_to(HELD) == 1; }, 30000));

  fake.add_device("NEW01", QStringLiteral("New_Tab"));
  fake.unplug("TAB14");
  QList<adb::DeviceRecord> now = ready_except("TAB14");
  now.append(adb::DeviceRecord{"NEW01", "New Tab"});
  QStringList labels;
  for (const adb::DeviceRecord& d : now) labels << adb::get_device_label(d);
  const auto* source_menu = child<QComboBox>(cloner, "source_menu");
  const auto follows = [&] {
    QStringList sources;
    for (int i = 1; i < source_menu->count(); ++i) sources << source_menu->itemText(i);
    if (sources != labels) return false;
    for (const DevicePanel* panel : panels)
      if (row_texts(panel) != labels) return false;
    return true;
  };
  ASSERT_TRUE(test::wait_until(follows, 2000));
  // The new tablet comes ticked; the one the technician left out stays unticked.
  QList<adb::DeviceRecord> ticked = now;
  ticked.removeIf([](const adb::DeviceRecord& d) { return d.serial == "TAB01"; });
  for (const DevicePanel* panel : panels) EXPECT_EQ(panel->get_selected(), ticked);

  QFile::remove(hold);
  ASSERT_TRUE(test::wait_until(
      [&] { return child<QPushButton>(installer, "install_btn")->isEnabled(); }, 60000));
  ASSERT_TRUE(test::wait_for_workers());
  EXPECT_EQ(installs_sent_to("NEW01"), 0);  // plugged in after the job started
  EXPECT_EQ(installs_sent_to("TAB01"), 0);  // left out by the technician
  EXPECT_EQ(installs_sent_to("TAB14"), 1);  // in the job's list when it started
  EXPECT_TRUE(lines().contains(Line{"  Failed: error: device 'TAB14' not found", "error"}));
}

// The App Installer and the App Cloner work through the same tablets at the same time while
// the Settings page is shown, and a tablet is pulled out while both are half-way.
TEST_F(Bench, InstallAndCloneRunTogetherWhileSettingsIsShown) {
  // The master's apps: two of its three are ticked.
  nav(1)->click();
  const QString master_label = adb::get_device_label(ready().first());
  auto* source_menu = child<QComboBox>(cloner, "source_menu");
  source_menu->setCurrentIndex(source_menu->findText(master_label));
  emit source_menu->textActivated(master_label);
  child<QPushButton>(cloner, "fetch_btn")->click();
  ASSERT_TRUE(test::wait_for_workers());
  AppListModel* rows = child<AppListModel>(cloner, "app_model");
  for (int i = 0; i < rows->rowCount(); ++i) {
    const QString package = rows->index(i).data(AppListModel::PackageRole).toString();
    const bool on = package == CLONED[0].package || package == CLONED[1].package;
    rows->setData(rows->index(i), on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
  }
  const QList<adb::DeviceRecord> targets = ready_except(MASTER);
  ASSERT_EQ(child<DevicePanel>(cloner, "target_panel")->get_selected(), targets);

  const QString hold = QDir(fake.dir()).filePath("hold");
  ASSERT_TRUE(QFile(hold).open(QIODevice::WriteOnly));
  fake.device(HELD).install_hold = hold;
  fake.save();
  const qsizetype mark = lines().size();

  nav(0)->click();
  child<QPushButton>(installer, "install_btn")->click();
  nav(1)->click();
  child<QPushButton>(cloner, "clone_btn")->click();
  nav(4)->click();
  EXPECT_FALSE(child<QPushButton>(installer, "install_btn")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(cloner, "clone_btn")->isEnabled());

  // Both jobs come to the same tablet, each past its first ones: the install holds it, and the
  // clone waits its turn on it.
  auto* clone_targets = child<DevicePanel>(cloner, "target_panel");
  ASSERT_TRUE(test::wait_until(
      [&] {
        return installs_sent_to(HELD) == 1 && fake.effects().size() == 5 &&
               clone_targets->state_text(HELD) == "Waiting";
      },
      30000))
      << dump(lines().mid(mark)).toStdString();
  const QString apk = Probe::apk_path(*installer);
  const QString library = paths::apk_cache_dir();
  QStringList maps_files, notes_files;
  for (const auto& [remote, content] : CLONED[0].files)
    maps_files << QDir(library).filePath(CLONED[0].package + "/" + QFileInfo(remote).fileName());
  for (const auto& [remote, content] : CLONED[1].files)
    notes_files << QDir(library).filePath(CLONED[1].package + "/" + QFileInfo(remote).fileName());
  const QStringList maps_install = QStringList{"install-multiple"} + maps_files;
  const QStringList notes_install = QStringList{"install"} + notes_files;
  EXPECT_EQ(sorted(fake.effects()), sorted({{MASTER, "install", apk},
                                            {"TAB01", "install", apk},
                                            {"TAB02", "install", apk},
                                            QStringList{"TAB01"} + maps_install,
                                            QStringList{"TAB02"} + maps_install}));

  // Meanwhile a newer build of the tool is published, and the shown page checks for it.
  store.set("/tools/release.json", BlobAnswer::json(tool_manifest("1.5.0").toUtf8()));
  child<QPushButton>(settings, "update_btn")->click();
  ASSERT_TRUE(
      test::wait_until([&] { return child<QPushButton>(settings, "update_btn")->isEnabled(); }));
  EXPECT_EQ(child<QLabel>(settings, "status")->text(), "Version 1.5.0 available.");
  EXPECT_EQ(opened, QStringList{config::download_page_url()});
  EXPECT_FALSE(child<QPushButton>(installer, "install_btn")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(cloner, "clone_btn")->isEnabled());

  fake.unplug(PULLED);
  QFile::remove(hold);
  ASSERT_TRUE(test::wait_until(
      [&] {
        return child<QPushButton>(installer, "install_btn")->isEnabled() &&
               child<QPushButton>(cloner, "clone_btn")->isEnabled();
      },
      60000));
  ASSERT_TRUE(test::wait_for_workers());
  EXPECT_EQ(child<QStackedWidget>(app.get(), "tab_container")->currentWidget(), settings);

  // The log: each job's lines whole and in its own order, however the two were mixed.
  const Line gone{QStringLiteral("  Failed: error: device '%1' not found").arg(PULLED), "error"};
  Lines installing{{"Vek Ombrel Protection is ready to install.", "success"}};
  for (const adb::DeviceRecord& d : ready()) {
    installing << header(d);
    if (d.serial == REFUSING)
      installing << Line{"  Failed: adb: failed to install " + apk +
                             ": Failure [INSTALL_FAILED_VERSION_DOWNGRADE]",
                         "error"};
    else if (d.serial == PULLED)
      installing << gone;
    else
      installing << Line{"  Installed", "success"};
  }
  installing << Line{"\nInstalled on 14 of 16 device(s).", "warn"};
  // The tablets that failed, named once more in panel order.
  const auto failed_on = [](const QList<adb::DeviceRecord>& devices) {
    QStringList names;
    for (const adb::DeviceRecord& d : devices)
      if (d.serial == REFUSING || d.serial == PULLED)
        names << QStringLiteral("%1 [%2]").arg(d.model, d.serial);
    return Line{"Failed on: " + names.join(", "), "warn"};
  };
  installing << failed_on(ready());

  // The clone job reads adb's two channels as one, and adb's own output is buffered until it
  // ends, so it follows what adb wrote to standard error.
  const QStringList refusals{
      "  Failed: adb: failed to finalize session\nFailure [INSTALL_FAILED_VERSION_DOWNGRADE]",
      "  Failed: adb: failed to install " + notes_files[0] +
          ": Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\nPerforming Streamed Install"};
  const QString missing = QStringLiteral("device '%1' not found").arg(PULLED);
  const QStringList gone_while_cloning{
      "  Failed: error: " + missing + "\nadb: connect error for create: " + missing,
      "  Failed: error: " + missing +
          "\nPerforming Push Install\nadb: error: failed to get feature set: " + missing};
  Lines cloning;
  for (int i = 0; i < CLONED.size(); ++i) {
    const MasterApp& a = CLONED[i];
    cloning << Line{
        QStringLiteral("\nCloning %1 (%2) from the master device...").arg(a.name, a.package),
        "info"};
    for (const auto& [remote, content] : a.files)
      cloning << Line{"    Saving " + QFileInfo(remote).fileName() + " to the PC...", "dim"};
    for (const adb::DeviceRecord& d : targets) {
      cloning << header(d);
      if (d.serial == REFUSING)
        cloning << Line{refusals[i], "error"};
      else if (d.serial == PULLED)
        cloning << Line{gone_while_cloning[i], "error"};
      else
        cloning << Line{"  Installed " + a.name, "success"};
    }
  }
  cloning << Line{"\nInstalled 26 of 30 app/device combination(s).", "warn"};
  cloning << failed_on(targets);

  const Lines got = lines().mid(mark);
  EXPECT_TRUE(interleaves(got, installing, cloning)) << dump(got).toStdString();
  expect_console_shows(*log_box());
  EXPECT_EQ(child<QLabel>(installer, "progress_label")->text(), "Done. 14 of 16 installed.");
  EXPECT_EQ(child<QLabel>(cloner, "progress_label")->text(), "Done. 26 of 30 installed.");
  EXPECT_TRUE(child<QPushButton>(cloner, "fetch_btn")->isEnabled());
  EXPECT_FALSE(Probe::busy(*cloner));
  ASSERT_EQ(test::dialogs().shown.size(), 1);
  EXPECT_EQ(test::dialogs().shown[0].title, "Update available");

  // The tablets: each ready one got what the two jobs gave it, and the others nothing at all.
  QList<QStringList> expected{{MASTER, "install", apk}};
  for (const adb::DeviceRecord& d : targets) {
    if (d.serial == REFUSING || d.serial == PULLED) continue;
    expected << QStringList{d.serial, "install", apk} << QStringList{d.serial} + maps_install
             << QStringList{d.serial} + notes_install;
  }
  EXPECT_EQ(sorted(fake.effects()), sorted(expected));
  QSet<QString> addressed;
  for (const QStringList& c : fake.calls())
    if (c.size() > 1 && c[0] == "-s") addressed << c[1];
  const QStringList all_ready = serials(ready());
  EXPECT_EQ(addressed, QSet<QString>(all_ready.begin(), all_ready.end()));

  // The disk: the APK with its ETag and the two apps whole, with nothing half-done beside them.
  EXPECT_EQ(entries(library), QStringList({CLONED[0].package, CLONED[1].package, "vek-ombrel.apk",
                                           "vek-ombrel.apk.etag"}));
  for (const MasterApp& a : CLONED) {
    const QString dir = QDir(library).filePath(a.package);
    QStringList names{"meta.json"};
    for (const auto& [remote, content] : a.files) {
      names << QFileInfo(remote).fileName();
      EXPECT_EQ(read_file(QDir(dir).filePath(names.last())), content) << names.last().toStdString();
    }
    names.sort();
    EXPECT_EQ(entries(dir), names);
    const auto meta = cloner::read_meta(dir);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->value("name").toString(), a.name);
    EXPECT_EQ(meta->value("pkg").toString(), a.package);
  }

  // Emptying the caches afterwards takes the APK, its sidecar and the library's six files.
  child<QPushButton>(settings, "clear_btn")->click();
  ASSERT_TRUE(test::wait_for_workers());  // the caches are emptied off the UI thread
  EXPECT_EQ(child<QLabel>(settings, "status")->text(), "Cleared 8 file(s).");
  EXPECT_EQ(lines().last(), Line("Cache cleared - 8 file(s) removed.", "success"));
  EXPECT_EQ(entries(library), QStringList({CLONED[0].package, CLONED[1].package}));
  for (const MasterApp& a : CLONED)
    EXPECT_TRUE(entries(QDir(library).filePath(a.package)).isEmpty());
}

// A board is detected and flashed; while its write runs, the tablets become device owners
// from another page, and a third page is shown.
TEST_F(Bench, DeviceOwnersAreMadeWhileABoardIsFlashed) {
  nav(3)->click();
  child<QPushButton>(esp, "connect_btn")->click();
  ASSERT_TRUE(test::wait_until([&] { return child<QPushButton>(esp, "flash_btn")->isEnabled(); }));
  ASSERT_TRUE(test::wait_for_workers());
  EXPECT_EQ(child<QLabel>(esp, "status_label")->text(), "Detected chip: ESP8266 on /dev/ttyUSB0");
  EXPECT_EQ(child<QComboBox>(esp, "fw_menu")->currentText(), "ESP8266 relay board");

  const QString hold = esptool.touch("hold_write");
  esptool.set({{"chip", "ESP8266"}, {"hold_write", hold}});
  const qsizetype mark = lines().size();
  child<QPushButton>(esp, "flash_btn")->click();
  const auto writing = [&] {
    for (const QStringList& args : esptool.run_args())
      if (args.contains("write-flash")) return true;
    return false;
  };
  ASSERT_TRUE(test::wait_until(writing, 30000));

  // The tablet that refused the app is left out.
  nav(2)->click();
  for (QCheckBox* row : child<DevicePanel>(owner, "device_panel")->findChildren<QCheckBox*>())
    row->setChecked(!row->text().endsWith("[" + REFUSING + "]"));
  child<QPushButton>(owner, "activate_btn")->click();
  nav(0)->click();
  ASSERT_TRUE(test::wait_until(
      [&] { return child<QPushButton>(owner, "activate_btn")->isEnabled(); }, 30000));
  EXPECT_TRUE(Probe::busy(*esp));
  EXPECT_FALSE(child<QPushButton>(esp, "flash_btn")->isEnabled());
  QFile::remove(hold);
  ASSERT_TRUE(
      test::wait_until([&] { return child<QPushButton>(esp, "flash_btn")->isEnabled(); }, 30000));
  ASSERT_TRUE(test::wait_for_workers());
  EXPECT_EQ(child<QStackedWidget>(app.get(), "tab_container")->currentWidget(), installer);

  const QList<adb::DeviceRecord> owners = ready_except(REFUSING);
  Lines expected{{"\nFlashing ESP8266 relay board onto the ESP8266.", "info"},
                 {"  Ready: firmware.bin (checked)", "dim"}};
  for (const adb::DeviceRecord& d : owners)
    expected << header(d) << Line{"  Device Owner activated", "success"};
  expected << Line{"\nDevice Owner activated on 15 of 15 device(s).", "success"};
  expected << Line{"Firmware flashed successfully.", "success"};
  EXPECT_EQ(lines().mid(mark), expected) << dump(lines().mid(mark)).toStdString();
  expect_console_shows(*log_box());
  EXPECT_EQ(child<QLabel>(esp, "progress_label")->text(), "Flash complete.");
  EXPECT_EQ(vek::ui::fraction(child<QProgressBar>(esp, "progress")), 1.0);

  const QString component = config::PRODUCT.dpc_command.split(' ').last();
  QList<QStringList> made;
  for (const adb::DeviceRecord& d : owners)
    made << QStringList{d.serial, "device-owner", component};
  EXPECT_EQ(fake.effects(), made);
  const QString image =
      QDir(firmware::download_dir("ESP8266 relay board")).filePath("firmware.bin");
  EXPECT_EQ(read_file(image), esp8266_image());
  // The write reads the job's own checked copy of that image.
  const QStringList args = esptool.run_args().last();
  EXPECT_EQ(args,
            firmware::flash_args("ESP8266", "/dev/ttyUSB0", {{"firmware.bin", args.last()}}, true));
  ASSERT_FALSE(esptool.written().isEmpty());
  EXPECT_EQ(esptool.written().last().second,
            QString::fromLatin1(
                QCryptographicHash::hash(esp8266_image(), QCryptographicHash::Sha256).toHex()));

  const auto& boxes = test::dialogs().shown;
  ASSERT_EQ(boxes.size(), 2);
  EXPECT_EQ(boxes[0].text, "Make Vek Ombrel Protection the device owner on 15 device(s)?");
  EXPECT_EQ(boxes[1].title, "Flash complete");
}

}  // namespace
}  // namespace vek
