#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <atomic>

#include "builders.h"
#include "config.h"
#include "core_probe.h"
#include "fakes/blob_store.h"
#include "fakes/fake_esptool_state.h"
#include "firmware/catalogue.h"
#include "firmware/esptool.h"
#include "firmware/serial_ports.h"
#include "helpers.h"
#include "jobs/runner.h"
#include "log_box.h"
#include "pages/esp_flasher.h"
#include "paths.h"
#include "probe.h"

// GoogleTest finds this by argument-dependent lookup, and QString lives in the global namespace,
// so the function has to stay outside vek. Inside it, failure messages would fall back to a
// generic dump of the string.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace vek {
namespace {

using firmware::PortRecord;
using test::BlobAnswer;
using test::child;
using test::Probe;

// The same text is expected after two different prefixes, one on the status label and one in the
// log, so it is kept without either.
const QString FATAL_NO_SERIAL =
    "A fatal error occurred: Failed to connect to Espressif device: No serial data received.";

// A small ESP8266 application image: header, then filler, big enough for several pieces.
QByteArray esp8266_image(int size = 200 * 1024) {
  // The length is given because the sixth byte is zero: read as a C string, the header would end
  // after five bytes.
  QByteArray b("\xE9\x02\x02\x20\x04\x00\x10\x40", 8);
  // The filler makes up the rest, so the total is exactly size: 204800 - 8 = 204792 bytes by
  // default. A size under 8 still gives the 8 header bytes.
  b.append(QByteArray(size - b.size(), '\x5a'));
  return b;
}

// Gives 64 lower-case hex digits. The manifest digests, the ETags and the comparisons with what
// the fake esptool wrote are all made with it, so they can be compared as plain strings.
QString sha256(const QByteArray& data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// The bench's ports as a test sets them; the page reads them off the UI thread.
class BenchPorts {
 public:
  // The list is taken by value and moved in, so the lock is held just for the swap.
  void set(QList<PortRecord> list) {
    QMutexLocker lock(&mutex_);
    list_ = std::move(list);
  }
  void prepend(const PortRecord& p) {
    QMutexLocker lock(&mutex_);
    list_.prepend(p);
  }
  // Needs a list that is not empty, as QList::removeLast does.
  void removeLast() {
    QMutexLocker lock(&mutex_);
    list_.removeLast();
  }
  // Takes no lock here: set() takes it, and a QMutex locked twice by one thread would deadlock.
  void clear() { set({}); }
  // Returns a copy made under the lock, so a reader on another thread can go through it while the
  // test changes the list.
  QList<PortRecord> now() {
    QMutexLocker lock(&mutex_);
    return list_;
  }

 private:
  QMutex mutex_;
  QList<PortRecord> list_;
};

// Each test gets a new page, log, store and fake esptool. What is global (port lister, endpoints,
// dialog handler, the ESPTOOL_INSTALLED flag, the firmware cache) is set in SetUp or put back in
// TearDown, so one test does not see what another left.
class EspFlasherPage : public ::testing::Test {
 protected:
  void SetUp() override {
    test::dialogs().shown.clear();
    // The cache lives on disk and outlasts a test. A file left in it could be taken from there
    // instead of the store, which would upset the download counts.
    QDir(paths::firmware_cache_dir()).removeRecursively();
    QDir().mkpath(paths::firmware_cache_dir());
    ports.set({{"/dev/ttyUSB0", QString("CP2102 USB to UART")}});
    // The lister, the endpoints and the flag come before make_page(), because the page starts its
    // first read of the ports as it is built.
    firmware::set_port_lister([this] { return ports.now(); });
    config::set_endpoints(config::endpoints_for_base(store.base_url()));
    ESPTOOL_INSTALLED = true;
    make_page();
    ASSERT_TRUE(Probe::ports_read(*page));  // the menu is filled off the UI thread
  }

  // Workers are waited for first, since a job may still report to the page. The page goes before
  // the log it was given, and the lister, which captures this fixture, is dropped once no page is
  // left to call it.
  void TearDown() override {
    settle();
    delete page;
    delete log;
    firmware::set_port_lister({});
    config::set_endpoints(config::default_endpoints());
    // A test may have put in a handler of its own, so the shared recorder is set again for the
    // next one.
    dialogs::set_handler(&test::dialogs());
  }

  // SetUp calls this, and so does a test that changes what the page looks at while it is built.
  // The old page is deleted before its log. Every control pointer is then looked up again, as the
  // old ones point into the deleted page.
  void make_page() {
    delete page;
    delete log;
    log = new LogBox;
    page = new EspFlasherTab(nullptr, log);
    port_menu = child<QComboBox>(page, "port_menu");
    scan_btn = child<QPushButton>(page, "scan_btn");
    connect_btn = child<QPushButton>(page, "connect_btn");
    status_card = child<QFrame>(page, "status_card");
    status_label = child<QLabel>(page, "status_label");
    cloud_label = child<QLabel>(page, "cloud_label");
    fw_menu = child<QComboBox>(page, "fw_menu");
    sync_btn = child<QPushButton>(page, "sync_btn");
    erase_check = child<QCheckBox>(page, "erase_check");
    flash_btn = child<QPushButton>(page, "flash_btn");
    progress = child<QProgressBar>(page, "progress");
    progress_label = child<QLabel>(page, "progress_label");
    stop_btn = child<QPushButton>(page, "stop_btn");
  }

  // Lets every job end and every report land; a job started by another's end (a detect starts
  // a sync) is counted before the first one's end is, so one wait covers the chain.
  void settle() { ASSERT_TRUE(test::wait_for_workers(15000)); }
  // Scan, and its read of the ports (off the UI thread) landed.
  void scan() {
    // The click just starts the read, so the menu still shows the old list until the wait below
    // ends.
    scan_btn->click();
    ASSERT_TRUE(Probe::ports_read(*page));
  }

  // Publishes builds on the blob store and names them in the manifest.
  struct File {
    QString name;
    QByteArray body;
    // With nullopt the manifest entry has no "sha256" key at all, which is different from a digest
    // that does not match.
    std::optional<QString> sha;
    std::optional<BlobAnswer> answer = std::nullopt;  // in place of serving `body`
  };
  struct Build {
    // Becomes the key in the manifest object, so a second build with the same folder would replace
    // the first. QJsonObject keeps its keys sorted, so the order given here is not the order
    // served.
    QString folder;
    QString chip;
    QList<File> files;
  };
  // Serves every file first and the manifest last. The file counter runs across builds but starts
  // at 0 on each call, so a later publish() uses the paths from b0 upwards again.
  void publish(const QList<Build>& builds) {
    QJsonObject manifest;
    int n = 0;
    for (const auto& [folder, chip, files] : builds) {
      QJsonArray items;
      for (const File& f : files) {
        // With publish_relay() the three images land at /firmware/b0/firmware.bin, b1 and b2, so
        // builds with equal file names still have separate URLs and separate request counts.
        const QString path = QStringLiteral("/firmware/b%1/%2").arg(n++).arg(f.name);
        // Unless the test gives its own answer, the ETag is the first 12 hex digits of the body's
        // digest in quotes, so it changes when the content does.
        store.set(path, f.answer ? *f.answer
                                 : BlobAnswer::file(
                                       f.body, "\"" + sha256(f.body).left(12).toLatin1() + "\""));
        QJsonObject item{{"name", f.name}, {"url", store.url(path)}};
        if (f.sha) item.insert("sha256", *f.sha);
        items.append(item);
      }
      manifest.insert(folder, QJsonObject{{"chip", chip}, {"files", items}});
    }
    store.set("/firmware/manifest.json",
              BlobAnswer::json(QJsonDocument(manifest).toJson(QJsonDocument::Compact)));
  }

  // All three builds claim the ESP8266, but the third has ESP32 in its folder name. The tests
  // expect it to be offered for neither chip, so an ESP8266 sees two builds and an ESP32 sees
  // none.
  void publish_relay() {
    publish({{"ESP8266 relay board", "ESP8266", {{"firmware.bin", esp8266_image(), std::nullopt}}},
             {"esp8266-spare", "ESP8266", {{"firmware.bin", esp8266_image(), std::nullopt}}},
             {"ESP32 relay", "ESP8266", {{"firmware.bin", esp8266_image(), std::nullopt}}}});
  }

  // Presses Connect and waits for the pass and its sync to end.
  void detect(const QString& chip = "ESP8266", const QString& mode = "ok") {
    // The fake has to be told its chip and mode before the click, because the click starts the job
    // that runs it.
    fake.set({{"chip", chip}, {"mode", mode}});
    connect_btn->click();
    settle();
  }

  QStringList messages() const {
    QStringList out;
    for (const auto& l : log->lines()) out << l.message;
    return out;
  }
  // Matches the whole message and its kind, anywhere in the log. A line from an earlier step
  // matches too, so tests that repeat a step clear the log in between.
  bool logged(const QString& message, const QString& kind) const {
    for (const auto& l : log->lines())
      if (l.message == message && l.kind == kind) return true;
    return false;
  }
  QStringList menu_values(QComboBox* menu) const {
    QStringList out;
    for (int i = 0; i < menu->count(); ++i) out << menu->itemText(i);
    return out;
  }
  // Counts the runs whose arguments contain write-flash, so detect runs add nothing. The count
  // grows through the whole test. Waiting for it to reach 1 shows that esptool has been started
  // for the write, not just that the button was pressed.
  int write_runs() const {
    int n = 0;
    for (const QStringList& args : fake.run_args()) n += args.contains("write-flash");
    return n;
  }

  // These are members, so they outlive the page, which TearDown deletes before the fixture itself
  // is destroyed.
  BenchPorts ports;
  test::BlobStore store;
  test::FakeEsptool fake;
  // Both are owned by the fixture through plain pointers and deleted in make_page() and
  // TearDown().
  LogBox* log = nullptr;
  EspFlasherTab* page = nullptr;
  // The page's controls, found by their object names.
  QComboBox* port_menu = nullptr;
  QPushButton* scan_btn = nullptr;
  QPushButton* connect_btn = nullptr;
  QFrame* status_card = nullptr;
  QLabel* status_label = nullptr;
  QLabel* cloud_label = nullptr;
  QComboBox* fw_menu = nullptr;
  QPushButton* sync_btn = nullptr;
  QCheckBox* erase_check = nullptr;
  QPushButton* flash_btn = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* progress_label = nullptr;
  QPushButton* stop_btn = nullptr;
};

TEST_F(EspFlasherPage, StartsNotConnected) {
  EXPECT_TRUE(connect_btn->isEnabled());
  EXPECT_FALSE(flash_btn->isEnabled());
  EXPECT_EQ(connect_btn->text(), "  Connect and detect chip");
  EXPECT_EQ(flash_btn->text(), "  Download and flash firmware");
  EXPECT_EQ(port_menu->currentText(), "/dev/ttyUSB0 - CP2102 USB to UART");
  EXPECT_EQ(menu_values(fw_menu), QStringList{"-- Connect chip first --"});
  EXPECT_FALSE(fw_menu->isEnabled());
  EXPECT_EQ(status_label->text(), "Status: Not connected");
  EXPECT_EQ(status_label->property("tone").toString(), "muted_strong");
  EXPECT_EQ(cloud_label->text(), "Firmware list: waiting to sync.");
  EXPECT_TRUE(erase_check->isChecked());
  EXPECT_EQ(ui::fraction(progress), 0.0);
  EXPECT_EQ(progress_label->text(), "System ready.");
  // One check for three things: no port, no chip and no running job.
  EXPECT_FALSE(Probe::port(*page) || Probe::chip(*page) || Probe::busy(*page));
  EXPECT_EQ(page->findChild<QFrame*>("deps_card"), nullptr);
  // The page is not shown in these tests, so isVisible() would be false for any child.
  // isVisibleTo(page) asks whether the button would be seen if the page were.
  EXPECT_FALSE(stop_btn->isVisibleTo(page));  // offered while a job runs
  EXPECT_EQ(page->findChild<QWidget*>("board_panel"), nullptr);
  const auto* watchdog = child<QTimer>(page, "watchdog_timer");
  EXPECT_TRUE(watchdog->isActive());
  EXPECT_EQ(watchdog->interval(), WATCHDOG_MS);
}

// esptool found only after start-up (a Python that has it as a module is asked off the UI
// thread): the card goes and Connect works, with nothing logged.
TEST_F(EspFlasherPage, EsptoolFoundAfterStartUpTakesTheCardAway) {
  // The flag is cleared before the page is rebuilt, because the page decides on the card while it
  // is built.
  ESPTOOL_INSTALLED = false;
  make_page();
  auto* card = page->findChild<QFrame*>("deps_card");
  ASSERT_NE(card, nullptr);
  // Looked at before wait_until() lets events run, so the card is seen as it is at start-up.
  EXPECT_TRUE(card->isVisibleTo(page));
  ASSERT_TRUE(test::wait_until([&] { return !card->isVisibleTo(page); }));
  EXPECT_TRUE(ESPTOOL_INSTALLED);
  EXPECT_TRUE(log->lines().isEmpty());
}

TEST_F(EspFlasherPage, WithoutEsptoolTheCardAndBoxSayHowToGetIt) {
  firmware::set_esptool_program(QString());  // the probe after start-up finds none either
  ESPTOOL_INSTALLED = false;
  make_page();
  auto* card = page->findChild<QFrame*>("deps_card");
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(page->findChild<QLabel*>("deps_hint")->text().contains("pip install esptool"));

  // With no port and no esptool both complaints would apply, and the box that opens shows which
  // one is tested first.
  ports.set({});
  scan();
  connect_btn->click();  // the port test comes first
  ASSERT_EQ(test::dialogs().shown.size(), 1);
  EXPECT_EQ(test::dialogs().shown[0].title, "No port selected");
  EXPECT_EQ(test::dialogs().shown[0].text, "Pick the board's COM port from the list first.");

  ports.set({{"COM3", std::nullopt}});
  scan();
  connect_btn->click();
  // The recorder keeps adding to its list, so 2 means this click opened exactly one more box.
  ASSERT_EQ(test::dialogs().shown.size(), 2);
  EXPECT_EQ(test::dialogs().shown[1].kind, "error");
  EXPECT_EQ(test::dialogs().shown[1].title, "Dependencies missing");
  EXPECT_TRUE(test::dialogs().shown[1].text.contains("pip install esptool"));
  EXPECT_TRUE(test::dialogs().shown[1].text.contains("restart the tool"));
  // A refused click leaves no trace: no job, no change of status and no run of esptool.
  EXPECT_FALSE(Probe::busy(*page));
  EXPECT_EQ(status_label->text(), "Status: Not connected");
  EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(EspFlasherPage, ScanKeepsTheChosenPortWhileItIsThere) {
  // A port without a description is listed as "Unknown Device", and so is the one described as
  // "n/a" below.
  ports.set({{"COM3", QString("USB Serial Device - Port 2")}, {"COM4", std::nullopt}});
  scan();
  EXPECT_EQ(menu_values(port_menu),
            (QStringList{"COM3 - USB Serial Device - Port 2", "COM4 - Unknown Device"}));
  port_menu->setCurrentIndex(1);
  // COM4 moves from index 1 to index 2, so the choice survives only if the page looks for the port
  // itself and not for its old place in the menu.
  ports.prepend({"COM1", QString("n/a")});
  scan();
  EXPECT_EQ(port_menu->currentText(), "COM4 - Unknown Device");
  // Takes COM4 away and leaves COM1 and COM3. With the chosen port gone, the first entry is
  // selected.
  ports.removeLast();
  scan();
  EXPECT_EQ(port_menu->currentText(), "COM1 - Unknown Device");
  ports.clear();
  scan();
  EXPECT_EQ(menu_values(port_menu), QStringList{"No COM ports found"});
}

// The system can take long to list its serial ports: the page reads them off the UI thread,
// at Scan and at every watchdog tick, and the window keeps answering meanwhile.
TEST_F(EspFlasherPage, PortsAreNeverListedOnTheUiThread) {
  // Guards readers, which the lister fills from other threads while the test runs on the UI
  // thread.
  QMutex mutex;
  QList<QThread*> readers;
  firmware::set_port_lister([&] {
    {
      // The lock is let go before the sleep, so a slow read does not hold up another one that is
      // only noting its thread.
      QMutexLocker lock(&mutex);
      readers << QThread::currentThread();
    }
    // Longer than the 300 ms allowed below, so a single read on the UI thread would be enough to
    // fail the test.
    QThread::msleep(400);
    return ports.now();
  });
  publish_relay();
  // The page is rebuilt so that its very first read goes through the slow lister as well.
  make_page();
  ASSERT_TRUE(Probe::ports_read(*page));
  detect();
  ASSERT_TRUE(Probe::port(*page));
  // Measures the action together with the next turn of the event loop. The zero timer can fire
  // only once the UI thread is free again, so time lost inside the click and time lost in events
  // queued right behind it both count.
  const auto answers_at_once = [&](const std::function<void()>& act) {
    QElapsedTimer clock;
    clock.start();
    act();
    bool ticked = false;
    QTimer::singleShot(0, page, [&] { ticked = true; });
    EXPECT_TRUE(test::wait_until([&] { return ticked; }, 1000));
    return clock.elapsed();
  };
  EXPECT_LT(answers_at_once([&] { scan_btn->click(); }), 300);
  EXPECT_LT(answers_at_once([&] { Probe::watchdog_tick(*page); }), 300);
  ASSERT_TRUE(Probe::ports_read(*page));
  ports.clear();
  // The wait covers a whole watchdog interval and the 400 ms read that follows it, with room to
  // spare.
  ASSERT_TRUE(test::wait_until(
      [&] { return logged("Device disconnected: the USB cable was unplugged.", "warn"); },
      WATCHDOG_MS + 3000));
  settle();
  // Taken after settle(), when the workers have ended; a reader still waiting for this lock would
  // otherwise hold the wait up.
  QMutexLocker lock(&mutex);
  ASSERT_GE(readers.size(), 3);
  for (QThread* reader : readers) EXPECT_NE(reader, page->thread());
  lock.unlock();
  // The slow lister refers to this test's local variables, so it has to be replaced before they go
  // out of scope.
  firmware::set_port_lister([this] { return ports.now(); });
}

TEST_F(EspFlasherPage, FailedConnectLogsEsptoolTheReasonAndTheHelp) {
  detect("ESP8266", "no_serial");
  const auto lines = log->lines();
  ASSERT_FALSE(lines.isEmpty());
  // Skips whatever was logged before the connection attempt, so the checks below count from that
  // line.
  int i = 0;
  while (i < lines.size() && !lines[i].message.startsWith("\nConnecting to")) ++i;
  ASSERT_LT(i, lines.size());
  EXPECT_EQ(lines[i].message,
            "\nConnecting to /dev/ttyUSB0. If the board has a BOOT button, hold it now.");
  EXPECT_EQ(lines[i].kind, "info");
  EXPECT_EQ(lines[i + 1].message, "    esptool v5.0.2");
  // Walks over esptool's own output, which the page logs dim and indented by four spaces. The
  // page's failure line has just two, so it ends the loop and j stops on it.
  int j = i + 1;
  for (; j < lines.size() && lines[j].message.startsWith("    "); ++j)
    EXPECT_EQ(lines[j].kind, "dim") << lines[j].message.toStdString();
  EXPECT_EQ(lines[j - 1].message,
            "    For troubleshooting steps visit: "
            "https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html");
  // Nothing may follow the error line and the help, so the log ends at j + 1.
  ASSERT_EQ(lines.size(), j + 2);
  EXPECT_EQ(lines[j].message, "  Could not connect: " + FATAL_NO_SERIAL);
  EXPECT_EQ(lines[j].kind, "error");
  EXPECT_EQ(lines[j + 1].message, CONNECT_HELP);
  EXPECT_EQ(lines[j + 1].kind, "error");
  EXPECT_EQ(CONNECT_HELP.split('\n').size(), 4);

  EXPECT_EQ(status_label->text(), "Status: failed to connect.\n" + FATAL_NO_SERIAL);
  EXPECT_EQ(status_label->property("tone").toString(), "danger");
  EXPECT_EQ(status_card->property("border").toString(), "danger");
  EXPECT_TRUE(connect_btn->isEnabled());
  EXPECT_FALSE(flash_btn->isEnabled());
  EXPECT_EQ(menu_values(fw_menu), QStringList{"-- Connect chip first --"});
  EXPECT_FALSE(Probe::port(*page) || Probe::chip(*page) || Probe::busy(*page));
}

TEST_F(EspFlasherPage, FailureReasonsAsEsptoolPrintsThem) {
  // Each mode makes the fake fail in a different way. The reason must come out word for word both
  // on the status label and in the log.
  const struct {
    const char* mode;
    QString reason;
  } cases[] = {
      {"no_serial", FATAL_NO_SERIAL},
      {"pyserial",
       "A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or doesn't exist."},
      {"v4",
       "This tool needs esptool 5 or newer (this computer has esptool.py v4.7.0); update it with "
       "pip install --upgrade esptool."},
      {"silent", "2"},
      {"no_chip", "Staying in bootloader."},
  };
  for (const auto& c : cases) {
    // Cleared so that a line logged for an earlier case cannot satisfy this one.
    log->clear();
    detect("ESP8266", c.mode);
    EXPECT_EQ(status_label->text(), "Status: failed to connect.\n" + c.reason) << c.mode;
    EXPECT_TRUE(logged("  Could not connect: " + c.reason, "error")) << c.mode;
    EXPECT_FALSE(Probe::chip(*page)) << c.mode;
  }
}

TEST_F(EspFlasherPage, DetectStartsASyncAndOffersTheChipsBuilds) {
  publish_relay();
  detect();
  EXPECT_EQ(Probe::port(*page), QString("/dev/ttyUSB0"));
  EXPECT_EQ(Probe::chip(*page), QString("ESP8266"));
  EXPECT_EQ(status_label->text(), "Detected chip: ESP8266 on /dev/ttyUSB0");
  EXPECT_EQ(status_card->property("border").toString(), "success");
  EXPECT_TRUE(logged("Detected ESP8266 on /dev/ttyUSB0.", "success"));
  EXPECT_TRUE(logged("The chip is still in download mode, so BOOT need not be held again.", "dim"));
  // The test did not press Sync, so this one request was made by the detect.
  EXPECT_EQ(store.gets("/firmware/manifest.json"), 1);
  EXPECT_EQ(cloud_label->text(), "Firmware list: 2 build(s) for ESP8266.");
  EXPECT_EQ(menu_values(fw_menu), (QStringList{"ESP8266 relay board", "esp8266-spare"}));
  EXPECT_TRUE(fw_menu->isEnabled());
  EXPECT_TRUE(flash_btn->isEnabled());
  // value(0) gives an empty list when nothing was run, so the check fails cleanly instead of
  // reading past the end.
  EXPECT_EQ(fake.run_args().value(0), firmware::detect_args("/dev/ttyUSB0"));
}

TEST_F(EspFlasherPage, SyncResultsByBoardAndManifest) {
  publish_relay();
  sync_btn->click();
  // Read before any event is processed, so the click itself must set this text.
  EXPECT_EQ(cloud_label->text(), "Firmware list: syncing...");
  settle();
  EXPECT_EQ(cloud_label->text(), "Firmware list: 3 folder(s). Connect a chip to filter.");
  EXPECT_EQ(menu_values(fw_menu), QStringList{"-- Connect chip first --"});
  EXPECT_FALSE(flash_btn->isEnabled());

  // The manifest is still the one with three folders, but none of them fits an ESP32, so the menu
  // says so and flashing stays off.
  detect("ESP32");
  EXPECT_EQ(cloud_label->text(), firmware::no_firmware_message("ESP32"));
  EXPECT_EQ(menu_values(fw_menu), QStringList{"No ESP32 firmware"});
  EXPECT_FALSE(flash_btn->isEnabled());

  // From here the manifest cannot be fetched. The builds from the earlier sync must not be offered
  // for the ESP8266, although they would fit it.
  store.set("/firmware/manifest.json", BlobAnswer::error(404));
  log->clear();
  detect("ESP8266");
  EXPECT_EQ(cloud_label->text(),
            "No ESP8266 firmware is published yet. Check your internet connection and press Sync.");
  EXPECT_EQ(menu_values(fw_menu), QStringList{"No ESP8266 firmware"});
  EXPECT_TRUE(logged("No firmware is published yet.", "warn"));
  EXPECT_TRUE(logged(firmware::no_firmware_message("ESP8266"), "warn"));

  // Forgets the chip so that the same failed sync is reported in its wording for no board.
  Probe::reset_chip(*page);
  sync_btn->click();
  settle();
  EXPECT_EQ(cloud_label->text(), "Firmware list: none published, or the manifest is unreachable.");
}

// A list that arrives while a detect runs waits for its end, and is then shown for what the
// detect found: the line never stays at "syncing...".
TEST_F(EspFlasherPage, SyncResultDuringADetectIsShownWhenItEnds) {
  // Both ways a detect can end. After "ok" the list is filtered for the chip; after "no_serial"
  // the chip is lost, so the line counts all three folders and flashing is off.
  const struct {
    const char* mode;
    QString cloud;
    bool flash;
  } ends[] = {
      {"ok", "Firmware list: 2 build(s) for ESP8266.", true},
      {"no_serial", "Firmware list: 3 folder(s). Connect a chip to filter.", false},
  };
  publish_relay();
  for (const auto& end : ends) {
    SCOPED_TRACE(end.mode);
    detect();
    // The detect above made its own manifest request. Counting starts again here so that the
    // checks below see just the sync pressed next.
    store.reset_counts();
    // The fake esptool waits for as long as this file exists, which keeps the detect running until
    // the test removes it.
    const QString hold = fake.touch("hold");
    fake.set({{"chip", "ESP8266"}, {"mode", end.mode}, {"hold", hold}});
    // Pressed before Connect, because Sync does nothing once a job is running.
    sync_btn->click();
    connect_btn->click();  // a second pass on a detected board
    EXPECT_TRUE(Probe::busy(*page));
    EXPECT_FALSE(connect_btn->isEnabled());
    EXPECT_FALSE(flash_btn->isEnabled());
    EXPECT_EQ(status_label->text(), "Connecting to /dev/ttyUSB0...");
    EXPECT_EQ(status_card->property("border").toString(), "warning");
    EXPECT_EQ(Probe::chip(*page), QString("ESP8266"));  // kept until the pass ends

    // The sync ends while the pass still runs: nothing changes yet.
    ASSERT_TRUE(test::wait_until([&] { return vek::test::CoreProbe::job_threads() == 1; }));
    // Delivers the report of the sync that has just ended. Without this, the label could still say
    // "syncing..." merely because the page had not heard yet, and the check would prove nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(store.gets("/firmware/manifest.json"), 1);
    EXPECT_EQ(cloud_label->text(), "Firmware list: syncing...");
    sync_btn->click();  // does nothing during a job
    // Still one thread, the held detect: the second press started no worker.
    EXPECT_EQ(vek::test::CoreProbe::job_threads(), 1);

    QFile::remove(hold);
    settle();
    // A detect normally starts a sync when it ends. Here a list is already waiting, so it is used
    // and no second request is made.
    EXPECT_EQ(store.gets("/firmware/manifest.json"), 1);  // the list that came is the one shown
    EXPECT_EQ(cloud_label->text(), end.cloud);
    EXPECT_EQ(flash_btn->isEnabled(), end.flash);
  }
}

// So does one that arrives during a write; the build being written stays chosen.
TEST_F(EspFlasherPage, SyncResultDuringAFlashIsShownWhenItEnds) {
  publish_relay();
  detect();
  // Not the first entry, so falling back to the first when the menu is refilled would show up
  // below.
  fw_menu->setCurrentText("esp8266-spare");
  const QString hold = fake.touch("hold_write");
  fake.set({{"chip", "ESP8266"}, {"hold_write", hold}});
  // Sync goes first here too, since it is ignored while a flash runs.
  sync_btn->click();
  flash_btn->click();
  ASSERT_TRUE(test::wait_until([&] { return write_runs() == 1; }));
  // Holds whether or not the list has arrived by now, as a list that comes during the write is
  // kept back until the write ends.
  EXPECT_EQ(cloud_label->text(), "Firmware list: syncing...");
  QFile::remove(hold);
  settle();
  EXPECT_EQ(cloud_label->text(), "Firmware list: 2 build(s) for ESP8266.");
  EXPECT_EQ(fw_menu->currentText(), "esp8266-spare");
  EXPECT_TRUE(flash_btn->isEnabled());
}

TEST_F(EspFlasherPage, UnpluggedBoardIsNoticedByTheTimer) {
  publish_relay();
  detect();
  ASSERT_TRUE(flash_btn->isEnabled());
  ports.clear();
  const QString warning = "Device disconnected: the USB cable was unplugged.";
  // Leaves the work to the page's own timer: one full interval, plus 1500 ms for the read and the
  // report.
  ASSERT_TRUE(test::wait_until([&] { return logged(warning, "warn"); }, WATCHDOG_MS + 1500));
  EXPECT_EQ(status_label->text(), "Status: device disconnected.");
  EXPECT_EQ(status_label->property("tone").toString(), "danger");
  EXPECT_EQ(status_card->property("border").toString(), "danger");
  EXPECT_EQ(menu_values(fw_menu), QStringList{"-- Connect chip first --"});
  EXPECT_FALSE(fw_menu->isEnabled());
  EXPECT_FALSE(flash_btn->isEnabled());
  EXPECT_EQ(menu_values(port_menu), QStringList{"No COM ports found"});
  EXPECT_FALSE(Probe::port(*page) || Probe::chip(*page));
  EXPECT_EQ(messages().count(warning), 1);  // nothing more to watch afterwards
  // The port was forgotten with the first warning, so another tick has nothing to miss and the
  // count stays at 1.
  Probe::watchdog(*page);
  EXPECT_EQ(messages().count(warning), 1);
}

TEST_F(EspFlasherPage, WatchdogWatchesTheDetectedPortAndWaitsForTheJob) {
  ports.set({{"/dev/ttyUSB0", std::nullopt}, {"/dev/ttyUSB1", std::nullopt}});
  scan();
  publish_relay();
  detect();
  // ttyUSB1 is chosen and then removed. The detected board is on ttyUSB0, which is still there, so
  // nothing must be reported.
  port_menu->setCurrentIndex(1);  // another port chosen afterwards changes nothing
  ports.removeLast();
  Probe::watchdog(*page);
  EXPECT_EQ(Probe::port(*page), QString("/dev/ttyUSB0"));

  // Pulled during a flash: silent while the job runs, reported at the first tick after it.
  const QString hold = fake.touch("hold_write");
  fake.set({{"chip", "ESP8266"}, {"hold_write", hold}});
  flash_btn->click();
  ASSERT_TRUE(test::wait_until([&] { return write_runs() == 1; }));
  ports.clear();
  Probe::watchdog(*page);
  EXPECT_FALSE(messages().contains("Device disconnected: the USB cable was unplugged."));
  // The port option and its value are the third and fourth arguments. The write goes to the
  // detected port although the menu had been moved to the other one.
  EXPECT_EQ(fake.run_args().last().mid(2, 2), (QStringList{"--port", "/dev/ttyUSB0"}));
  QFile::remove(hold);
  settle();
  EXPECT_FALSE(Probe::busy(*page));
  // The board is still missing, so the loss that was passed over during the job is found now.
  Probe::watchdog(*page);
  EXPECT_TRUE(logged("Device disconnected: the USB cable was unplugged.", "warn"));
}

// Stop ends a detect or a write at once, with one board too; a write cut short says so.
TEST_F(EspFlasherPage, StopEndsTheDetectAndTheWrite) {
  publish_relay();
  const QString hold = fake.touch("hold");
  fake.set({{"chip", "ESP8266"}, {"hold", hold}});
  connect_btn->click();
  EXPECT_TRUE(stop_btn->isVisibleTo(page) && stop_btn->isEnabled());
  // Waits until esptool has really been started, so that Stop has a running process to end.
  ASSERT_TRUE(test::wait_until([&] { return fake.runs().size() == 1; }));
  QElapsedTimer clock;
  clock.start();
  stop_btn->click();
  ASSERT_TRUE(test::wait_until([&] { return !Probe::busy(*page); }, 1000));
  EXPECT_LT(clock.elapsed(), 1000);
  EXPECT_FALSE(stop_btn->isVisibleTo(page));
  EXPECT_EQ(status_label->text(), "Status: Not connected");
  EXPECT_TRUE(logged("  Stopped", "warn"));
  // Stopping is not a failed connection, so the help for one must stay out of the log.
  EXPECT_FALSE(messages().contains(CONNECT_HELP));
  EXPECT_FALSE(Probe::chip(*page));
  // Removed only after the checks: the file was there all the time, so it was Stop that ended the
  // run and not the release of the hold.
  QFile::remove(hold);

  detect();
  const QString hold_write = fake.touch("hold_write");
  fake.set({{"chip", "ESP8266"}, {"hold_write", hold_write}});
  flash_btn->click();
  EXPECT_TRUE(stop_btn->isVisibleTo(page) && stop_btn->isEnabled());
  ASSERT_TRUE(test::wait_until([&] { return write_runs() == 1; }));
  QThread::msleep(100);  // into the write
  clock.restart();
  stop_btn->click();
  ASSERT_TRUE(test::wait_until([&] { return !Probe::busy(*page); }, 1000));
  EXPECT_LT(clock.elapsed(), 1000);
  settle();
  EXPECT_TRUE(logged("  Stopped: flash this board again before use.", "warn"));
  // Joined into one text because the failure line goes on with a reason, which an exact match
  // would miss.
  EXPECT_FALSE(messages().join('\n').contains("Flash failed"));
  EXPECT_EQ(progress_label->text(), "Stopped.");
  // The chip was detected before the write and is kept, so the board can be flashed again without
  // connecting first.
  EXPECT_TRUE(flash_btn->isEnabled() && connect_btn->isEnabled());
  EXPECT_FALSE(stop_btn->isVisibleTo(page));
  EXPECT_TRUE(test::dialogs().shown.isEmpty());  // no "Flash complete"
  QFile::remove(hold_write);
}

// Scan reads the ports at once while esptool is still being looked for in a Python that is
// slow to start.
TEST_F(EspFlasherPage, ScanAnswersAtOnceWhileThePythonProbeRuns) {
  // Shared between the thread that searches and the test: the search sets the first, the test sets
  // the second.
  std::atomic<bool> searching{false}, release{false};
  firmware::set_esptool_search([&] {
    searching = true;
    // Ends by itself after 1000 rounds of 10 ms, about 10 seconds, so a test that fails before the
    // release does not leave the worker waiting for good.
    for (int i = 0; i < 1000 && !release; ++i) QThread::msleep(10);
    return firmware::EsptoolCommand{VEK_FAKE_ESPTOOL, {}};
  });
  ESPTOOL_INSTALLED = false;
  make_page();
  ASSERT_TRUE(test::wait_until([&] { return searching.load(); }));
  QThread::msleep(200);  // the probe is well under way
  ports.set({{"COM5", QString("CH340")}});
  QElapsedTimer clock;
  clock.start();
  scan();
  EXPECT_EQ(port_menu->currentText(), "COM5 - CH340");
  // The search is still held, so the page has to answer from what it knows now and says that
  // esptool is missing.
  connect_btn->click();
  // Covers both the scan and the refused connect. Had either waited for the search, it would have
  // taken far longer, since the release comes later.
  EXPECT_LT(clock.elapsed(), 300);
  ASSERT_EQ(test::dialogs().shown.size(), 1);
  EXPECT_EQ(test::dialogs().shown[0].title, "Dependencies missing");
  // The probe tells the page when it is done.
  release = true;
  auto* card = child<QFrame>(page, "deps_card");
  EXPECT_TRUE(test::wait_until([&] { return !card->isVisibleTo(page); }));
  EXPECT_TRUE(ESPTOOL_INSTALLED);
  // The search function refers to local variables of this test, so it is taken out before they go.
  // The fake is then named as the program again for the tests that follow.
  firmware::set_esptool_search({});
  firmware::set_esptool_program(VEK_FAKE_ESPTOOL);
}

// Remembers, when the "Flash complete" box opens, whether the job had already ended.
struct BoxWatcher : test::DialogRecorder {
  EspFlasherTab* page = nullptr;
  bool job_ended_at_box = false;
  // The bar's fraction runs from 0 to 1, so -1 means that no box was opened.
  double bar_at_box = -1;
  // Takes its readings at the moment the page asks for the box, then hands the call on to the
  // recorder, so shown is still filled as usual.
  void info(QWidget* parent, const QString& title, const QString& text) override {
    job_ended_at_box = child<QPushButton>(page, "flash_btn")->isEnabled() &&
                       child<QPushButton>(page, "connect_btn")->isEnabled() && !Probe::busy(*page);
    bar_at_box = ui::fraction(child<QProgressBar>(page, "progress"));
    DialogRecorder::info(parent, title, text);
  }
};

TEST_F(EspFlasherPage, FlashRunsOneBarOverDownloadAndWrite) {
  publish_relay();
  detect();
  ASSERT_EQ(fw_menu->currentText(), "ESP8266 relay board");
  QList<double> bar;
  // The bar counts in thousandths, so 500 is noted as 0.5. valueChanged fires only when the value
  // differs from the last one, so no repeats are noted.
  QObject::connect(progress, &QProgressBar::valueChanged, [&](int v) { bar << v / 1000.0; });
  BoxWatcher box;
  box.page = page;
  dialogs::set_handler(&box);

  flash_btn->click();
  EXPECT_TRUE(Probe::busy(*page));
  EXPECT_FALSE(flash_btn->isEnabled());
  EXPECT_FALSE(connect_btn->isEnabled());
  settle();

  ASSERT_FALSE(bar.isEmpty());
  // Sorted means the bar did not step back, not even where the download hands over to the write at
  // 0.5.
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
  EXPECT_TRUE(std::any_of(bar.begin(), bar.end(), [](double v) { return v > 0 && v < 0.5; }));
  EXPECT_TRUE(bar.contains(0.5));
  EXPECT_TRUE(std::any_of(bar.begin(), bar.end(), [](double v) { return v > 0.5 && v < 1; }));
  EXPECT_EQ(bar.last(), 1.0);
  EXPECT_EQ(progress_label->text(), "Flash complete.");

  ASSERT_EQ(box.shown.size(), 1);
  EXPECT_EQ(box.shown[0].title, "Flash complete");
  EXPECT_EQ(box.shown[0].text,
            "The firmware is on the board. You can unplug it, or press EN/RST to start it now.");
  EXPECT_TRUE(box.job_ended_at_box);
  EXPECT_EQ(box.bar_at_box, 1.0);

  // The cache folder is the build's name with its spaces turned into underscores.
  const QString image =
      QDir(paths::firmware_cache_dir()).filePath("ESP8266_relay_board/firmware.bin");
  EXPECT_TRUE(QFile::exists(image));
  // The write reads the job's own checked copy of the cached image.
  const QStringList args = fake.run_args().last();
  // The path of the job's copy is not known beforehand, so it is taken from the run itself. Every
  // other argument, the erase included, is compared in full.
  EXPECT_EQ(args,
            firmware::flash_args("ESP8266", "/dev/ttyUSB0", {{"firmware.bin", args.last()}}, true));
  QFile cached(image);
  ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
  ASSERT_FALSE(fake.written().isEmpty());
  // The fake's record holds the digest of the bytes it was given, so this ties the copy that was
  // written to the cached file.
  EXPECT_EQ(fake.written().last().second, sha256(cached.readAll()));
  const QStringList m = messages();
  const qsizetype start = m.indexOf("\nFlashing ESP8266 relay board onto the ESP8266.");
  ASSERT_GE(start, 0);
  // Just these two lines follow the heading: on success esptool's own output is not logged.
  EXPECT_EQ(m.mid(start + 1),
            (QStringList{"  Ready: firmware.bin (checked)", "Firmware flashed successfully."}));

  // Again from the cache, without the erase: the download half is done at once.
  erase_check->setChecked(false);
  bar.clear();
  flash_btn->click();
  settle();
  // The request count is still 1 after two flashes, so the second one took the image from the
  // cache.
  EXPECT_EQ(store.gets("/firmware/b0/firmware.bin"), 1);
  // The bar first drops from 1.0 to 0.0 and then goes straight to 0.5, with no steps in between,
  // as there is nothing to download.
  EXPECT_EQ(bar.mid(0, 2), (QList<double>{0.0, 0.5}));
  EXPECT_FALSE(fake.run_args().last().contains("--erase-all"));
  EXPECT_EQ(box.shown.size(), 2);
}

TEST_F(EspFlasherPage, BuildsWhoseNamesMeetFlashTheirOwnFiles) {
  // Two builds whose folder names meet after the replacements, served with one weak ETag and
  // no digest, as a size-and-date ETag gives them.
  QByteArray first = esp8266_image();
  QByteArray second = esp8266_image();
  // One byte apart and equal in length, so neither the size nor the shared ETag can tell the two
  // images apart; their digests can.
  second[100] = 'B';
  publish({{"ESP8266 relay",
            "ESP8266",
            {{"firmware.bin", first, std::nullopt, BlobAnswer::file(first, "W/\"200-x\"")}}},
           {"ESP8266_relay",
            "ESP8266",
            {{"firmware.bin", second, std::nullopt, BlobAnswer::file(second, "W/\"200-x\"")}}}});
  detect();
  ASSERT_EQ(menu_values(fw_menu), (QStringList{"ESP8266 relay", "ESP8266_relay"}));

  // Returns the digest of the last image written, or an empty string when there was none, so the
  // caller can tell whose file reached the board.
  const auto flash = [&](const QString& folder) {
    fw_menu->setCurrentText(folder);
    flash_btn->click();
    settle();
    EXPECT_TRUE(logged("Firmware flashed successfully.", "success"));
    return fake.written().isEmpty() ? QString() : fake.written().last().second;
  };
  EXPECT_EQ(flash("ESP8266 relay"), sha256(first));
  EXPECT_EQ(flash("ESP8266_relay"), sha256(second));
  // The first build once more: had the second overwritten it in the cache, the wrong digest would
  // come back here.
  EXPECT_EQ(flash("ESP8266 relay"), sha256(first));
  EXPECT_EQ(store.gets("/firmware/b0/firmware.bin"), 1);
  EXPECT_EQ(store.gets("/firmware/b1/firmware.bin"), 1);
  // The build published under the plain name keeps the folder it always had.
  EXPECT_TRUE(
      QFile::exists(QDir(paths::firmware_cache_dir()).filePath("ESP8266_relay/firmware.bin")));
}

TEST_F(EspFlasherPage, BadFilesNeverReachTheBoard) {
  const QByteArray image = esp8266_image();
  const struct {
    const char* name;
    File file;
    QString error_line;
    QString reason_line = {};  // dim, right after the error line
  } cases[] = {
      {"digest mismatch",
       {"firmware.bin", image, QString(64, 'a')},
       "  Rejected firmware.bin: The firmware sha256 does not match the manifest. Expected "
       "aaaaaaaaaaaaaaaa..., got " +
           sha256(image).left(16) + "..."},
      {"error page",
       {"firmware.bin", "<html>Not found</html>", std::nullopt},
       "  Rejected firmware.bin: This file is not an ESP firmware image. The download may have "
       "failed or returned an error page."},
      {"download fails",
       {"firmware.bin", {}, std::nullopt, BlobAnswer::error(404)},
       "  Could not download firmware.bin.",
       "  Could not download " + store.url("/firmware/b0/firmware.bin") +
           ": the server answered with status 404."},
      {"missing file",
       {"bootloader.bin", image, std::nullopt},
       "  esp8266-x is missing firmware.bin."},
  };
  for (const auto& c : cases) {
    // Each case replaces the manifest with a single build. The file counter starts again, so its
    // one file is always under b0.
    publish({{"esp8266-x", "ESP8266", {c.file}}});
    detect();
    // The build is offered although its file is bad: contents are checked only when it is flashed.
    ASSERT_TRUE(flash_btn->isEnabled()) << c.name;
    log->clear();
    flash_btn->click();
    settle();
    EXPECT_TRUE(logged(c.error_line, "error")) << c.name;
    if (!c.reason_line.isEmpty()) {
      const QList<LogBox::Line> lines = log->lines();
      qsizetype at = 0;
      while (at < lines.size() && lines[at].message != c.error_line) ++at;
      ASSERT_LT(at + 1, lines.size()) << c.name;
      EXPECT_EQ(lines[at + 1].message, c.reason_line) << c.name;
      EXPECT_EQ(lines[at + 1].kind, "dim") << c.name;
    }
    EXPECT_FALSE(messages().contains("  Ready: firmware.bin (checked)")) << c.name;
    EXPECT_EQ(progress_label->text(), "Download failed.") << c.name;
    EXPECT_EQ(ui::fraction(progress), 0.0) << c.name;
    EXPECT_TRUE(flash_btn->isEnabled() && connect_btn->isEnabled()) << c.name;
    EXPECT_FALSE(Probe::busy(*page)) << c.name;
    // Counted over all the cases so far, so one write in any of them would fail every check after
    // it.
    EXPECT_EQ(write_runs(), 0) << c.name;
  }
  // A build without firmware.bin is refused from the manifest alone, before any of its other files
  // is fetched.
  EXPECT_EQ(store.gets("/firmware/b0/bootloader.bin"), 0);
}

TEST_F(EspFlasherPage, FailedWriteLogsEsptoolsReason) {
  publish_relay();
  detect();
  // The fake gives up at 50 percent of the write. The write fills the upper half of the bar, so it
  // gets to 0.5 + 0.5 * 0.5 = 0.75, which the test looks for below.
  fake.set({{"chip", "ESP8266"}, {"mode", "fail_write"}, {"fail_at", 50}});
  QList<double> bar;
  QObject::connect(progress, &QProgressBar::valueChanged, [&](int v) { bar << v / 1000.0; });
  flash_btn->click();
  settle();
  EXPECT_TRUE(
      logged("Flash failed: A fatal error occurred: The chip stopped responding.", "error"));
  EXPECT_EQ(progress_label->text(), "Flash failed. See the process log.");
  // The bar goes back to empty after a failure and does not stay where the write broke off.
  EXPECT_EQ(ui::fraction(progress), 0.0);
  EXPECT_TRUE(std::any_of(bar.begin(), bar.end(), [](double v) { return v >= 0.75; }));
  EXPECT_TRUE(flash_btn->isEnabled() && connect_btn->isEnabled());
  EXPECT_FALSE(Probe::busy(*page));
  EXPECT_TRUE(test::dialogs().shown.isEmpty());
  EXPECT_EQ(Probe::chip(*page), QString("ESP8266"));  // the same build can be flashed again
}

}  // namespace
}  // namespace vek

namespace vek {
namespace {

// An ESP32 build: two application images and a partition table, which has its own magic.
TEST_F(EspFlasherPage, Esp32BuildPassesWithItsPartitionTable) {
  const auto image = [](quint8 entry_hi) {
    // The length is given because of the zero byte in fifth place. The argument is added as the
    // eighth byte, and with the filler an image has 8 + 40960 = 40968 bytes.
    QByteArray b("\xE9\x03\x02\x20\x00\x10\x08", 7);
    b.append(char(entry_hi));
    return b + QByteArray(40 * 1024, '\x11');
  };
  // One entry of 4 + 28 = 32 bytes. The line below fills the table up to 0xC00, 3072 bytes in all,
  // with 0xff.
  QByteArray table = QByteArray("\xAA\x50\x01\x02", 4) + QByteArray(28, '\0');
  table += QByteArray(0xC00 - table.size(), '\xff');
  // The files are listed in a different order from the one they are written in, so the order
  // expected at the end must come from the page. Only the partition table carries a digest; the
  // two images are passed without one.
  publish({{"esp32-relay",
            "ESP32",
            {{"firmware.bin", image(0x40), std::nullopt},
             {"partitions.bin", table, sha256(table)},
             {"bootloader.bin", image(0x40), std::nullopt}}}});
  detect("ESP32");
  ASSERT_TRUE(flash_btn->isEnabled());
  QList<double> bar;
  // Three files share the download half, so each takes a sixth. The bar holds whole thousandths,
  // so the first edge arrives as 167, or 0.167, and the check below rounds its edges in the same
  // way.
  QObject::connect(progress, &QProgressBar::valueChanged, [&](int v) { bar << v / 1000.0; });
  flash_btn->click();
  settle();
  EXPECT_EQ(progress_label->text(), "Flash complete.");
  for (const char* name : {"bootloader.bin", "partitions.bin", "firmware.bin"})
    EXPECT_TRUE(logged(QStringLiteral("  Ready: %1 (checked)").arg(name), "dim")) << name;
  // Each file fills its own sixth of the bar while it downloads.
  for (double edge : {1.0 / 6, 2.0 / 6, 0.5})
    EXPECT_TRUE(bar.contains(qRound(edge * 1000) / 1000.0));
  // Each file at its offset, written from the job's checked copies.
  QStringList written;
  // The first ten arguments are skipped. Options and offsets are kept as they are, while paths are
  // cut down to the file name, because the folder of the job's copies is not known here.
  for (const QString& arg : fake.run_args().last().mid(10))
    written << (arg.startsWith("0x") || arg.startsWith("--") ? arg : QFileInfo(arg).fileName());
  // The files go out by rising offset, with the bootloader first, each offset directly before its
  // file.
  EXPECT_EQ(written, (QStringList{"--erase-all", "0x1000", "bootloader.bin", "0x8000",
                                  "partitions.bin", "0x10000", "firmware.bin"}));
}

}  // namespace
}  // namespace vek
