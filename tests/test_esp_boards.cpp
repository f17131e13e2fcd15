// The ESP Flasher with several boards at once, driven through the port-lister seam and the
// fake esptool: the boards' panel, each row's state, the write on every ticked board, and a
// board flashed as it is plugged in.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include "board_panel.h"
#include "builders.h"
#include "config.h"
#include "csv.h"
#include "fakes/blob_store.h"
#include "fakes/fake_esptool_state.h"
#include "firmware/catalogue.h"
#include "firmware/serial_ports.h"
#include "helpers.h"
#include "jobs/runner.h"
#include "log_box.h"
#include "pages/esp_boards.h"
#include "pages/esp_flasher.h"
#include "paths.h"
#include "preferences.h"
#include "probe.h"
#include "records.h"
#include "shutdown.h"

void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace vek {
namespace {

using firmware::PortRecord;
using test::BlobAnswer;
using test::child;
using test::Probe;

QString port(int i) {
  return QStringLiteral("/dev/ttyUSB%1").arg(i);
}

class EspBoardsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    test::dialogs().shown.clear();
    QDir(paths::firmware_cache_dir()).removeRecursively();
    QDir(records::folder()).removeRecursively();
    ASSERT_TRUE(preferences::set_boards_at_once(4).ok());
    // The lister runs off the UI thread: the test's list is handed over under a lock.
    firmware::set_port_lister([this] {
      QMutexLocker lock(&ports_mutex);
      return ports;
    });
    config::set_endpoints(config::endpoints_for_base(store.base_url()));
    ESPTOOL_INSTALLED = true;
    QByteArray image("\xE9\x02\x02\x20\x04\x00\x10\x40", 8);
    image.append(QByteArray(64 * 1024, '\x5a'));
    store.set("/firmware/relay/firmware.bin", BlobAnswer::file(image, "\"relay\""));
    const QJsonArray files{
        QJsonObject{{"name", "firmware.bin"}, {"url", store.url("/firmware/relay/firmware.bin")}}};
    store.set("/firmware/manifest.json",
              BlobAnswer::json(
                  QJsonDocument(QJsonObject{{"ESP8266 relay board",
                                             QJsonObject{{"chip", "ESP8266"}, {"files", files}}}})
                      .toJson(QJsonDocument::Compact)));
    fake.set({{"chip", "ESP8266"}});
    for (int i = 0; i < 6; ++i)
      fake.set_port(port(i), {{"mac", QStringLiteral("5c:cf:7f:00:00:0%1").arg(i)}});
    plug({0, 1});
    log = new LogBox;
    page = new EspFlasherTab(nullptr, log);
    panel = child<BoardPanel>(page, "board_panel");
    connect_btn = child<QPushButton>(page, "connect_btn");
    flash_btn = child<QPushButton>(page, "flash_btn");
    stop_btn = child<QPushButton>(page, "stop_btn");
    arrival_check = child<QCheckBox>(page, "arrival_check");
    cloud_label = child<QLabel>(page, "cloud_label");
    progress_label = child<QLabel>(page, "progress_label");
    ASSERT_TRUE(shows({0, 1}));
  }

  void TearDown() override {
    ASSERT_TRUE(test::wait_for_workers(15000));
    delete page;
    delete log;
    firmware::set_port_lister({});
    config::set_endpoints(config::default_endpoints());
    ASSERT_TRUE(preferences::set_boards_at_once(1).ok());
  }

  void plug(const QList<int>& which) {
    QMutexLocker lock(&ports_mutex);
    ports.clear();
    for (int i : which) ports.append({port(i), QString("CP2102 USB to UART")});
  }
  // Reads the ports now and waits until the panel lists exactly these.
  bool shows(const QList<int>& which) {
    Probe::poll_ports(*page);
    return test::wait_until([&] {
      QStringList ids;
      for (const auto& row : panel->rows()) ids << row.id;
      QStringList want;
      for (int i : which) want << port(i);
      return ids == want;
    });
  }
  QString state(int i) const { return panel->state_text(port(i)); }
  QLabel* state_label(int i) const {
    const auto labels = panel->findChildren<QLabel*>("row_state");
    for (qsizetype r = 0; r < panel->rows().size(); ++r)
      if (panel->rows()[r].id == port(i)) return labels.value(r);
    return nullptr;
  }
  QString tone(int i) const { return state_label(i)->property("tone").toString(); }
  QCheckBox* tick(int i) const {
    for (QCheckBox* box : panel->findChildren<QCheckBox*>())
      if (box->text().startsWith(port(i) + " ")) return box;
    return nullptr;
  }
  void settle() { ASSERT_TRUE(test::wait_for_workers(15000)); }
  bool logged(const QString& message, const QString& kind) const {
    for (const auto& l : log->lines())
      if (l.message == message && l.kind == kind) return true;
    return false;
  }
  QHash<QString, int> writes() const {
    QHash<QString, int> n;
    for (const QStringList& args : fake.run_args())
      if (args.contains("write-flash")) ++n[args[args.indexOf("--port") + 1]];
    return n;
  }
  QList<QStringList> records() const {
    QFile f(records::file_for(QDate::currentDate(), records::folder()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return test::csv_rows(f.readAll()).mid(1);
  }

  QMutex ports_mutex;
  QList<PortRecord> ports;
  test::BlobStore store;
  test::FakeEsptool fake;
  LogBox* log = nullptr;
  EspFlasherTab* page = nullptr;
  BoardPanel* panel = nullptr;
  QPushButton* connect_btn = nullptr;
  QPushButton* flash_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QCheckBox* arrival_check = nullptr;
  QLabel* cloud_label = nullptr;
  QLabel* progress_label = nullptr;
};

// The panel takes the port menu's place; with "1" again the page is the one-board page.
TEST_F(EspBoardsPage, ThePanelTakesThePortMenusPlaceAtTwoOrMore) {
  EXPECT_EQ(connect_btn->text(), "  Connect and detect chips");
  EXPECT_TRUE(panel->isVisibleTo(page));
  EXPECT_FALSE(child<QComboBox>(page, "port_menu")->isVisibleTo(page));
  EXPECT_FALSE(child<QPushButton>(page, "scan_btn")->isVisibleTo(page));
  EXPECT_EQ(arrival_check->text(), "Flash each new board as it is plugged in");
  EXPECT_FALSE(arrival_check->isChecked());
  EXPECT_FALSE(flash_btn->isEnabled());

  ASSERT_TRUE(preferences::set_boards_at_once(1).ok());
  Probe::apply_mode(*page);
  ASSERT_TRUE(Probe::ports_read(*page));
  EXPECT_EQ(connect_btn->text(), "  Connect and detect chip");
  EXPECT_FALSE(panel->isVisibleTo(page));
  EXPECT_TRUE(child<QComboBox>(page, "port_menu")->isVisibleTo(page));
  EXPECT_EQ(child<QComboBox>(page, "port_menu")->currentText(),
            "/dev/ttyUSB0 - CP2102 USB to UART");
  EXPECT_EQ(child<QFrame>(page, "status_card")->findChild<QLabel*>("status_label")->text(),
            "Status: Not connected");
}

TEST_F(EspBoardsPage, ThePanelFollowsThePortsAndKeepsTicks) {
  EXPECT_EQ(panel->rows()[0].text, "/dev/ttyUSB0 - CP2102 USB to UART");
  EXPECT_EQ(panel->count_label()->text(), "2 board(s) connected");
  EXPECT_EQ(panel->selected_ids(), QStringList({port(0), port(1)}));
  tick(1)->setChecked(false);

  plug({0});
  ASSERT_TRUE(shows({0}));
  EXPECT_EQ(panel->count_label()->text(), "1 board(s) connected");
  plug({0, 1, 2});
  ASSERT_TRUE(shows({0, 1, 2}));
  EXPECT_FALSE(tick(1)->isChecked());  // unticked by hand: it stays so
  EXPECT_TRUE(tick(2)->isChecked());   // a board never seen comes ticked
  EXPECT_EQ(panel->selected_ids(), QStringList({port(0), port(2)}));

  plug({});
  ASSERT_TRUE(shows({}));
  EXPECT_EQ(panel->count_label()->text(), "No boards found. Plug a board in over USB.");
  // The ports are read about once a second without being asked.
  plug({3});
  EXPECT_TRUE(
      test::wait_until([&] { return panel->rows().size() == 1 && panel->rows()[0].id == port(3); },
                       PORT_POLL_MS + 1500));
}

TEST_F(EspBoardsPage, EachRowShowsItsDetectAndTheFirstChipNamesTheBuilds) {
  plug({0, 1, 2});
  ASSERT_TRUE(shows({0, 1, 2}));
  fake.set_port(port(0), {{"chip", "ESP32"}});
  fake.set_port(port(2), {{"mode", "no_serial"}});
  const QString hold = fake.touch("hold");
  fake.set_port(port(1), {{"hold", hold}});
  connect_btn->click();
  EXPECT_TRUE(stop_btn->isVisibleTo(page));
  ASSERT_TRUE(test::wait_until([&] { return state(0) == "ESP32" && state(2) == "No board"; }));
  EXPECT_EQ(state(1), "Detecting...");
  EXPECT_EQ(tone(1), "info");
  EXPECT_EQ(cloud_label->text(), "Firmware list: waiting to sync.");  // not before the pass ends
  QFile::remove(hold);
  settle();

  EXPECT_EQ(state(1), "ESP8266");
  EXPECT_EQ(tone(1), "success");
  EXPECT_EQ(tone(2), "danger");
  EXPECT_EQ(state_label(2)->toolTip(),
            "A fatal error occurred: Failed to connect to Espressif device: No serial data "
            "received.");
  EXPECT_TRUE(logged("Detected ESP8266 on /dev/ttyUSB1.", "success"));
  EXPECT_TRUE(logged(CONNECT_HELP, "error"));
  EXPECT_FALSE(stop_btn->isVisibleTo(page));
  // The first detected board in panel order is an ESP32: no build for it.
  EXPECT_EQ(cloud_label->text(), firmware::no_firmware_message("ESP32"));
  EXPECT_FALSE(flash_btn->isEnabled());

  // Pulled out, it loses its chip; the list follows the next board's. Back in, it is a new
  // board: ticked and not detected.
  plug({1, 2});
  ASSERT_TRUE(shows({1, 2}));
  EXPECT_EQ(cloud_label->text(), "Firmware list: 1 build(s) for ESP8266.");
  EXPECT_TRUE(flash_btn->isEnabled());
  plug({0, 1, 2});
  ASSERT_TRUE(shows({0, 1, 2}));
  EXPECT_EQ(state(0), "");
  EXPECT_TRUE(tick(0)->isChecked());
  EXPECT_EQ(state(1), "ESP8266");
}

TEST_F(EspBoardsPage, FlashWritesEveryTickedBoardOfTheChip) {
  plug({0, 1, 2, 3});
  ASSERT_TRUE(shows({0, 1, 2, 3}));
  fake.set_port(port(3), {{"chip", "ESP32"}});
  connect_btn->click();
  settle();
  ASSERT_TRUE(flash_btn->isEnabled());
  tick(2)->setChecked(false);
  const QString hold = fake.touch("hold_write");
  for (int i : {0, 1})
    fake.set_port(port(i), {{"mac", QStringLiteral("5c:cf:7f:00:00:0%1").arg(i)},
                            {"hold_write", hold},
                            {"hold_at", 40}});
  flash_btn->click();
  EXPECT_TRUE(stop_btn->isVisibleTo(page));
  EXPECT_FALSE(connect_btn->isEnabled());
  // Held at its first redraw past 40 %, which esptool leaves without a line end: once it has
  // been silent a moment, that redraw is the row's state for as long as the hold lasts.
  ASSERT_TRUE(test::wait_until([&] {
    return state(0) == "Writing... 44%" && state(1) == "Writing... 44%";
  })) << state(0).toStdString()
      << " | " << state(1).toStdString();
  EXPECT_EQ(tone(0), "info");
  EXPECT_EQ(state(3), "Not started");
  EXPECT_EQ(progress_label->text(), "Writing 2 board(s)... 0 of 2 done.");
  QFile::remove(hold);
  settle();

  EXPECT_EQ(state(0), "Flashed");
  EXPECT_EQ(tone(0), "success");
  EXPECT_EQ(state(2), "ESP8266");  // unticked: left as it was
  EXPECT_EQ(writes(), (QHash<QString, int>{{port(0), 1}, {port(1), 1}}));
  EXPECT_TRUE(logged("Left out: /dev/ttyUSB3 is an ESP32.", "warn"));
  EXPECT_TRUE(logged("Flashed 2 of 2 board(s).", "success"));
  EXPECT_EQ(progress_label->text(), "Done. 2 of 2 flashed.");
  EXPECT_EQ(ui::fraction(child<QProgressBar>(page, "progress")), 1.0);
  EXPECT_TRUE(flash_btn->isEnabled() && connect_btn->isEnabled());
  EXPECT_FALSE(stop_btn->isVisibleTo(page));
  EXPECT_TRUE(test::dialogs().shown.isEmpty());
  // One record per board, by the MAC its detect or its write read (the board left out too),
  // with its port; no detect is recorded.
  QStringList recorded;
  for (const QStringList& row : records()) recorded << row[3] + " " + row[6] + " " + row.value(8);
  recorded.sort();
  EXPECT_EQ(recorded,
            QStringList({"5c:cf:7f:00:00:00 ok /dev/ttyUSB0", "5c:cf:7f:00:00:01 ok /dev/ttyUSB1",
                         "5c:cf:7f:a1:b2:c3 not started /dev/ttyUSB3"}));
}

TEST_F(EspBoardsPage, ANewBoardIsFlashedAsItIsPluggedInOnlyWhileAsked) {
  connect_btn->click();
  settle();
  ASSERT_EQ(cloud_label->text(), "Firmware list: 1 build(s) for ESP8266.");

  // Not asked: a board plugged in is listed, nothing more.
  plug({0, 1, 2});
  ASSERT_TRUE(shows({0, 1, 2}));
  settle();
  EXPECT_EQ(state(2), "");
  EXPECT_TRUE(fake.run_args().size() == 2);

  arrival_check->setChecked(true);
  const QString hold = fake.touch("hold_write");
  fake.set_port(port(3), {{"hold_write", hold}, {"mac", "5c:cf:7f:00:00:03"}});
  plug({0, 1, 2, 3});
  ASSERT_TRUE(shows({0, 1, 2, 3}));
  ASSERT_TRUE(test::wait_until([&] { return state(3).startsWith("Writing..."); }));
  // The page stays usable meanwhile, and Stop is offered.
  EXPECT_TRUE(connect_btn->isEnabled() && flash_btn->isEnabled());
  EXPECT_TRUE(stop_btn->isVisibleTo(page));
  QFile::remove(hold);
  ASSERT_TRUE(test::wait_until([&] { return state(3) == "Flashed"; }));
  settle();
  EXPECT_FALSE(stop_btn->isVisibleTo(page));
  EXPECT_EQ(writes(), (QHash<QString, int>{{port(3), 1}}));
  EXPECT_TRUE(logged("-- ESP8266 [/dev/ttyUSB3] --", "info"));
  EXPECT_TRUE(logged("Detected ESP8266 on /dev/ttyUSB3.", "success"));
  ASSERT_EQ(records().size(), 1);
  EXPECT_EQ(records()[0][3], "5c:cf:7f:00:00:03");

  // Stop ends a board written on arrival.
  const QString hold_again = fake.touch("hold_write");
  fake.set_port(port(4), {{"hold_write", hold_again}});
  plug({0, 1, 2, 3, 4});
  ASSERT_TRUE(shows({0, 1, 2, 3, 4}));
  ASSERT_TRUE(test::wait_until([&] { return state(4).startsWith("Writing..."); }));
  stop_btn->click();
  ASSERT_TRUE(test::wait_until([&] { return state(4) == "Stopped"; }, 2000));
  EXPECT_EQ(tone(4), "warning");
  EXPECT_TRUE(logged("  Stopped: flash this board again before use.", "warn"));
  QFile::remove(hold_again);
  settle();

  // A board of another chip and one that cannot be reached get their records as a press's
  // would; their rows keep what the detect found.
  fake.set_port(port(5), {{"chip", "ESP32"}, {"mac", "24:0a:c4:00:00:05"}});
  fake.set_port(port(6), {{"mode", "no_serial"}});
  plug({0, 1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(shows({0, 1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(test::wait_until([&] { return state(5) == "ESP32" && state(6) == "No board"; }));
  settle();
  QStringList arrived;
  for (const QStringList& row : records())
    if (row.value(8) == port(5) || row.value(8) == port(6))
      arrived << row[3] + " " + row[6] + " " + row[7];
  arrived.sort();
  EXPECT_EQ(arrived, QStringList({"/dev/ttyUSB6 failed Not detected: A fatal error occurred: "
                                  "Failed to connect to Espressif device: No serial data received.",
                                  "24:0a:c4:00:00:05 not started Left out: /dev/ttyUSB5 is an "
                                  "ESP32."}));
  EXPECT_EQ(state(5), "ESP32");
  EXPECT_EQ(writes().value(port(5)) + writes().value(port(6)), 0);
}

// A board plugged in while a detect runs is listed, ticked and not detected: the next flash
// detects it first and writes it with the others.
TEST_F(EspBoardsPage, ABoardPluggedInDuringADetectIsWrittenByTheNextFlash) {
  const QString hold = fake.touch("hold");
  fake.set_port(port(0), {{"mac", "5c:cf:7f:00:00:00"}, {"hold", hold}});
  connect_btn->click();
  ASSERT_TRUE(test::wait_until([&] { return state(0) == "Detecting..."; }));
  plug({0, 1, 2});
  ASSERT_TRUE(shows({0, 1, 2}));
  QFile::remove(hold);
  settle();
  ASSERT_TRUE(flash_btn->isEnabled());
  EXPECT_EQ(state(2), "");
  EXPECT_TRUE(tick(2)->isChecked());

  flash_btn->click();
  settle();
  EXPECT_EQ(writes(), (QHash<QString, int>{{port(0), 1}, {port(1), 1}, {port(2), 1}}));
  EXPECT_TRUE(logged("Detected ESP8266 on /dev/ttyUSB2.", "success"));
  EXPECT_TRUE(logged("Flashed 3 of 3 board(s).", "success"));
  for (int i : {0, 1, 2}) EXPECT_EQ(state(i), "Flashed") << i;
}

// "Boards at once: 2" holds across the jobs of the page: four boards plugged in together are
// written two at a time, the others wait.
TEST_F(EspBoardsPage, FourArrivalsWithTheLimitAtTwoAreWrittenTwoAtATime) {
  ASSERT_TRUE(preferences::set_boards_at_once(2).ok());
  connect_btn->click();
  settle();
  arrival_check->setChecked(true);
  const QString hold = fake.touch("hold_write");
  for (int i = 2; i < 6; ++i)
    fake.set_port(port(i),
                  {{"mac", QStringLiteral("5c:cf:7f:00:00:0%1").arg(i)}, {"hold_write", hold}});
  plug({0, 1, 2, 3, 4, 5});
  ASSERT_TRUE(shows({0, 1, 2, 3, 4, 5}));
  const auto writing = [&] {
    int n = 0;
    for (int i = 2; i < 6; ++i) n += state(i).startsWith("Writing...");
    return n;
  };
  ASSERT_TRUE(test::wait_until([&] { return writing() == 2; }));
  ASSERT_TRUE(test::wait_until([&] {
    int waiting = 0;
    for (int i = 2; i < 6; ++i) waiting += state(i) == "Waiting";
    return waiting == 2;
  }));
  QThread::msleep(300);
  EXPECT_EQ(writing(), 2);
  int runs = 0;
  for (const auto& n : writes()) runs += n;
  EXPECT_EQ(runs, 2);
  QFile::remove(hold);
  settle();
  for (int i = 2; i < 6; ++i) EXPECT_EQ(state(i), "Flashed") << i;
  EXPECT_EQ(writes().size(), 4);
}

// The builds follow the ticked boards: an ESP32 on the first port no longer blocks the ESP8266
// boards once it is unticked; with both ticked the others are named.
TEST_F(EspBoardsPage, AnOddChipUntickedUnblocksTheRest) {
  fake.set_port(port(0), {{"chip", "ESP32"}});
  connect_btn->click();
  settle();
  EXPECT_EQ(cloud_label->text(), firmware::no_firmware_message("ESP32"));  // a tie: panel order
  EXPECT_TRUE(logged("Builds listed for the ESP32. Left out: /dev/ttyUSB1 (ESP8266).", "warn"));
  EXPECT_FALSE(flash_btn->isEnabled());
  tick(0)->setChecked(false);
  EXPECT_EQ(cloud_label->text(), "Firmware list: 1 build(s) for ESP8266.");
  ASSERT_TRUE(flash_btn->isEnabled());
  flash_btn->click();
  settle();
  EXPECT_EQ(writes(), (QHash<QString, int>{{port(1), 1}}));
  EXPECT_TRUE(logged("Flashed 1 of 1 board(s).", "success"));
}

// The build picked stays picked after a new detect; a list without it picks again and says so.
TEST_F(EspBoardsPage, TheChosenBuildSurvivesANewDetect) {
  const QJsonArray files{
      QJsonObject{{"name", "firmware.bin"}, {"url", store.url("/firmware/relay/firmware.bin")}}};
  const auto manifest = [&](const QStringList& folders) {
    QJsonObject all;
    for (const QString& f : folders)
      all.insert(f, QJsonObject{{"chip", "ESP8266"}, {"files", files}});
    store.set("/firmware/manifest.json",
              BlobAnswer::json(QJsonDocument(all).toJson(QJsonDocument::Compact)));
  };
  manifest({"ESP8266 relay A", "ESP8266 relay B"});
  connect_btn->click();
  settle();
  auto* fw_menu = child<QComboBox>(page, "fw_menu");
  ASSERT_EQ(fw_menu->count(), 2);
  fw_menu->setCurrentIndex(1);
  connect_btn->click();
  settle();
  EXPECT_EQ(fw_menu->currentText(), "ESP8266 relay B");
  flash_btn->click();
  settle();
  EXPECT_TRUE(logged("\nFlashing ESP8266 relay B onto the ESP8266.", "info"));

  manifest({"ESP8266 relay A", "ESP8266 relay C"});
  child<QPushButton>(page, "sync_btn")->click();
  settle();
  EXPECT_EQ(fw_menu->currentText(), "ESP8266 relay A");
  EXPECT_TRUE(logged("ESP8266 relay B is no longer offered; ESP8266 relay A is chosen.", "warn"));
}

// A board pulled during the bench flash and replaced by a fresh one on the same port is a new
// board once the flash ends: its row starts afresh and, while asked, it is written.
TEST_F(EspBoardsPage, AFreshBoardOnABusyPortIsWrittenOnceThePortFrees) {
  connect_btn->click();
  settle();
  arrival_check->setChecked(true);
  const QString hold = fake.touch("hold_write");
  fake.set_port(port(0), {{"mac", "5c:cf:7f:00:00:00"}, {"hold_write", hold}, {"unplug_at", 50}});
  flash_btn->click();
  ASSERT_TRUE(test::wait_until([&] { return writes().value(port(0)) == 1; }));
  plug({1});
  ASSERT_TRUE(shows({1}));
  fake.set_port(port(0), {{"mac", "5c:cf:7f:00:00:99"}});
  plug({0, 1});
  ASSERT_TRUE(shows({0, 1}));
  QFile::remove(hold);
  ASSERT_TRUE(test::wait_until([&] { return state(0) == "Flashed" && !Probe::busy(*page); }));
  settle();
  EXPECT_EQ(writes().value(port(0)), 2);
  EXPECT_EQ(writes().value(port(1)), 1);
  QStringList recorded;
  for (const QStringList& row : records()) recorded << row[3] + " " + row[6];
  EXPECT_TRUE(recorded.contains("5c:cf:7f:00:00:99 ok")) << recorded.join(", ").toStdString();
}

// From the technician's Yes to "Jobs are running" on, nothing starts: a board plugged in while
// the close waits for the running write gets no job, and no esptool runs after the Yes.
TEST_F(EspBoardsPage, ABoardPluggedInWhileTheToolClosesGetsNoJob) {
  struct Reopen {
    ~Reopen() { jobs::open_runner(); }  // the tests after this one start jobs again
  } reopen;
  connect_btn->click();
  settle();
  arrival_check->setChecked(true);
  const QString hold = fake.touch("hold_write");
  fake.set_port(port(2), {{"hold_write", hold}, {"mac", "5c:cf:7f:00:00:02"}});
  plug({0, 1, 2});
  ASSERT_TRUE(shows({0, 1, 2}));
  ASSERT_TRUE(test::wait_until([&] { return writes().value(port(2)) == 1; }));

  // The next board is plugged in, and the ports read, while the close waits for the write.
  QTimer::singleShot(0, page, [this] {
    plug({0, 1, 2, 3});
    Probe::poll_ports(*page);
  });
  test::dialogs().answer = true;
  const qsizetype runs = fake.run_args().size();
  EXPECT_TRUE(shutdown::stop_jobs_before_exit(page));
  QFile::remove(hold);
  settle();
  QTimer::singleShot(0, page, [this] { Probe::poll_ports(*page); });
  test::wait_until([] { return false; }, 300);  // whatever the poll would start has its turn
  settle();
  EXPECT_EQ(fake.run_args().size(), runs);
  EXPECT_EQ(state(3), "");
}

// With no job running the tool may end at once, but what must be done before it ends still is
// (the hands-free line's records of the steps it will not give).
TEST(Ending, WhatComesBeforeTheEndRunsAlsoWhenNoJobRuns) {
  ASSERT_EQ(jobs::technician_jobs(), 0);
  const qsizetype asked = test::dialogs().shown.size();
  bool before = false;
  EXPECT_TRUE(shutdown::stop_jobs_before_exit(nullptr, [&before] { before = true; }));
  EXPECT_TRUE(before);
  EXPECT_EQ(test::dialogs().shown.size(), asked);
}

}  // namespace
}  // namespace vek
