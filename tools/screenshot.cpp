// Renders the main window offscreen and saves one picture per page, then pictures of three
// pages in the middle of real work against the fake adb, the fake esptool and a local blob
// store, so that a newcomer sees what a job looks like before plugging in a tablet.
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "adb.h"
#include "app.h"
#include "app_list_model.h"
#include "builders.h"
#include "config.h"
#include "device_panel.h"
#include "dialogs.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "fakes/fake_esptool_state.h"
#include "firmware/serial_ports.h"
#include "jobs/runner.h"
#include "pages/cloner_tab.h"
#include "pages/device_owner.h"
#include "pages/esp_flasher.h"
#include "pages/installer_tab.h"
#include "paths.h"
#include "preferences.h"
#include "support/core_probe.h"
#include "support/screen.h"

namespace {

using vek::test::BlobAnswer;

[[noreturn]] void fail(const QString& what) {
  std::fprintf(stderr, "vek-screenshot: %s\n", qPrintable(what));
  std::fflush(stderr);
  std::_Exit(1);
}

// Message boxes would block an offscreen run; say on stderr what one would have shown.
class QuietBoxes : public vek::dialogs::Handler {
 public:
  void warning(QWidget*, const QString& title, const QString& text) override { note(title, text); }
  void error(QWidget*, const QString& title, const QString& text) override { note(title, text); }
  void info(QWidget*, const QString& title, const QString& text) override { note(title, text); }
  bool ask_yes_no(QWidget*, const QString& title, const QString& text, bool) override {
    note(title, text);
    return true;
  }

 private:
  static void note(const QString& title, const QString& text) {
    std::fprintf(stderr, "(box) %s: %s\n", qPrintable(title), qPrintable(text));
  }
};

void pump(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
}

// Processes events until `done` holds; a picture of the wrong moment is worse than none.
void wait_for(const char* what, const std::function<bool()>& done, int timeout_ms = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) fail(QStringLiteral("timed out waiting for %1").arg(what));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

void wait_idle() {
  wait_for("the jobs to end", [] { return vek::test::CoreProbe::running() == 0; });
  pump(100);
}

void save(QWidget* window, const QString& out, const QString& name) {
  // No control shows the keyboard's focus ring in a picture.
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
  pump(300);  // the log appends its queued lines from a short timer
  const QString file = QDir(out).filePath(name + QStringLiteral(".png"));
  if (!window->grab().save(file)) fail(QStringLiteral("could not write %1").arg(file));
  std::printf("%s\n", qPrintable(file));
  std::fflush(stdout);
}

template <class T>
T* child(QObject* parent, const char* name) {
  T* found = parent->findChild<T*>(QString::fromLatin1(name));
  if (!found) fail(QStringLiteral("no widget named %1").arg(QLatin1String(name)));
  return found;
}

// The size every window is rendered at; --size=WxH changes it.
QSize g_size(1060, 680);

vek::App* open_window(int page) {
  auto* window = new vek::App;
  window->resize(g_size);
  window->show();
  child<QPushButton>(window, qPrintable(QStringLiteral("nav_%1").arg(page)))->click();
  return window;
}

// The rows a device panel lists.
int rows(QWidget* panel) {
  return int(panel->findChildren<QCheckBox*>().size());
}

void every_page(const QString& out, const QString& suffix) {
  auto* window = new vek::App;
  window->resize(g_size);
  window->show();
  const char* names[] = {"installer", "cloner", "device_owner", "esp_flasher", "settings"};
  for (int i = 0; i < 5; ++i) {
    window->findChild<QPushButton*>(QStringLiteral("nav_%1").arg(i))->click();
    for (int k = 0; k < 20; ++k) {
      QCoreApplication::processEvents();
      QThread::msleep(10);
    }
    save(window, out, QString::fromLatin1(names[i]) + suffix);
  }
  delete window;
}

void empty_pages(const QString& out) {
  every_page(out, QString());
}

// Every page on a crowded bench, the longest texts a bench gives: four tablets with 40-character
// models, five boards with 60-character port descriptions (at four at once), and no esptool. For
// a look at a window size before anything is added to a page (--crowded).
void crowded_pages(const QString& out) {
  vek::test::FakeAdb fake;
  for (int i = 1; i <= 4; ++i)
    fake.add_device(QStringLiteral("R52N%1").arg(i),
                    QStringLiteral("Galaxy_Tab_A7_Lite_Kids_Edition_SM-T22XL"));
  fake.save();
  vek::firmware::set_port_lister([] {
    QList<vek::firmware::PortRecord> ports;
    for (int i = 0; i < 5; ++i)
      ports.append(
          {QStringLiteral("/dev/ttyUSB%1").arg(i),
           QStringLiteral("CP2102N USB to UART Bridge Controller - Silicon Labs (COM3a)")});
    return ports;
  });
  if (!vek::preferences::set_boards_at_once(4).ok()) fail(QStringLiteral("no Bench card choice"));
  vek::ESPTOOL_INSTALLED = false;
  every_page(out, QStringLiteral("_crowded"));
  vek::firmware::set_port_lister({});
  if (!vek::preferences::set_boards_at_once(1).ok()) fail(QStringLiteral("no Bench card choice"));
}

// The bench: six tablets; the first is the master of the App Cloner.
struct Tablet {
  const char* serial;
  const char* model;
};
const Tablet TABLETS[] = {
    {"R52W70QXK1", "SM_X200"}, {"R52W70QXK2", "SM_X200"}, {"R52W70QXK3", "SM_X200"},
    {"R9TT50BA4M", "SM_T500"}, {"R9TT50BA5N", "SM_T500"}, {"HA1NQ8Z6", "Lenovo_TB_X606F"},
};
// The last tablet succeeds, so the log's last lines hold a failure, a success and the summary.
const int REFUSING = 1;  // refuses the install (a newer build is on it)
const int HELD = 3;      // its install waits while the tablet after it is pulled out
const int PULLED = 4;    // unplugged half-way through the job, plugged back in afterwards

const char* const MASTER_APPS[] = {
    "com.vek.kiosk",      "com.vek.checkin",       "com.vek.manuals",    "com.vek.feedback",
    "com.vek.remote",     "org.fieldnotes.notes",  "net.citymaps.maps",  "com.paydesk.terminal",
    "io.scanpad.scanner", "com.weatherly.weather", "org.pdfview.reader", "com.chatline.messenger",
};
const char SEARCH[] = "vek";
const QSet<QString> TICKED{"com.vek.kiosk", "com.vek.checkin", "com.vek.remote"};

int installs_sent_to(const vek::test::FakeAdb& fake, const QString& serial) {
  int n = 0;
  for (const QStringList& c : fake.calls())
    n += c.size() > 2 && c[0] == "-s" && c[1] == serial && c[2].startsWith("install");
  return n;
}

void installer_at_work(vek::test::FakeAdb& fake, const QString& out) {
  const QString hold = QDir(fake.dir()).filePath(QStringLiteral("hold"));
  if (!QFile(hold).open(QIODevice::WriteOnly)) fail(QStringLiteral("could not write ") + hold);
  fake.device(TABLETS[HELD].serial).install_hold = hold;
  fake.device(TABLETS[REFUSING].serial).fault = QStringLiteral("refuse_install");
  fake.save();

  vek::App* window = open_window(0);
  auto* page = window->findChild<vek::InstallerTab*>();
  QWidget* panel = child<QWidget>(page, "device_panel");
  wait_for("six tablets", [&] { return rows(panel) == 6; });
  auto* install = child<QPushButton>(page, "install_btn");
  install->click();
  wait_for("the held install", [&] { return installs_sent_to(fake, TABLETS[HELD].serial) == 1; });
  fake.unplug(TABLETS[PULLED].serial);
  QFile::remove(hold);
  wait_for(
      "the install job", [&] { return install->isEnabled(); }, 60000);
  wait_idle();
  // Back in its socket, so the panel lists all six again beside the log that names it.
  fake.set_fault(TABLETS[PULLED].serial, QString());
  wait_for("the tablet plugged back in", [&] { return rows(panel) == 6; });
  save(window, out, QStringLiteral("installer_at_work"));
  // The same bench in the smallest window the tool opens: four tablets in view, the rest scroll.
  window->resize(880, 600);
  save(window, out, QStringLiteral("installer_at_work_880x600"));
  delete window;
  fake.device(TABLETS[HELD].serial).install_hold.clear();
  fake.set_fault(TABLETS[REFUSING].serial, QString());
}

void cloner_at_work(vek::test::FakeAdb& fake, const QString& out) {
  for (const char* package : MASTER_APPS) {
    const QString name = QString::fromLatin1(package);
    fake.add_package(TABLETS[0].serial, name,
                     {{QStringLiteral("/data/app/%1-1/base.apk").arg(name), name.toUtf8()}});
  }
  vek::App* window = open_window(1);
  auto* page = window->findChild<vek::ClonerTab*>();
  auto* menu = child<QComboBox>(page, "source_menu");
  const QString master = vek::adb::get_device_label(
      {TABLETS[0].serial, QString::fromLatin1(TABLETS[0].model).replace('_', ' ')});
  wait_for("the master in the source menu", [&] { return menu->findText(master) >= 0; });
  menu->setCurrentIndex(menu->findText(master));
  emit menu->textActivated(master);

  auto* fetch = child<QPushButton>(page, "fetch_btn");
  auto* search = child<QLineEdit>(page, "search_box");
  fetch->click();
  wait_for("the fetched list", [&] { return fetch->isEnabled() && search->isEnabled(); });
  wait_idle();
  search->setText(QString::fromLatin1(SEARCH));
  QAbstractItemModel* list = child<QAbstractItemView>(page, "app_scroll")->model();
  int ticked = 0;
  for (int i = 0; i < list->rowCount(); ++i) {
    const QModelIndex row = list->index(i, 0);
    if (!TICKED.contains(row.data(vek::AppListModel::PackageRole).toString())) continue;
    ticked += list->setData(row, Qt::Checked, Qt::CheckStateRole);
  }
  if (ticked != TICKED.size()) fail(QStringLiteral("only %1 app(s) could be ticked").arg(ticked));
  save(window, out, QStringLiteral("cloner_at_work"));
  delete window;
}

// The Device Owner page on a hands-free bench: Install and Device Owner ticked, four tablets
// plugged in one after another, two at once; the third's install is held, so two are done, one
// is at work and one waits.
void device_owner_hands_free(vek::test::FakeAdb& fake, const QString& out) {
  const QString hold = QDir(fake.dir()).filePath(QStringLiteral("hold_new"));
  if (!QFile(hold).open(QIODevice::WriteOnly)) fail(QStringLiteral("could not write ") + hold);
  if (!vek::preferences::set_tablets_at_once(2))
    fail(QStringLiteral("could not save the Bench card"));
  vek::App* window = open_window(2);
  auto* page = window->findChild<vek::DeviceOwnerTab*>();
  auto* installer = window->findChild<vek::InstallerTab*>();
  auto* panel = child<vek::DevicePanel>(page, "device_panel");
  wait_for("the tablets", [&] { return rows(panel) == 6; });
  child<QCheckBox>(installer, "hands_free_check")->setChecked(true);
  child<QCheckBox>(page, "hands_free_check")->setChecked(true);
  const char* const fresh[][2] = {{"R52W31A", "SM_X200"},
                                  {"R52W31B", "SM_X200"},
                                  {"R52W31C", "SM_X200"},
                                  {"R52W31D", "SM_X200"}};
  for (int i = 0; i < 4; ++i) {
    const QString serial = QString::fromLatin1(fresh[i][0]);
    vek::test::FakeDevice& d = fake.add_device(serial, QString::fromLatin1(fresh[i][1]));
    if (i == 2) d.install_hold = hold;
    fake.save();
    wait_for("the new tablet", [&] { return rows(panel) == 7 + i; });
    if (i < 2)
      wait_for("its device owner", [&] { return panel->state_text(serial) == "Activated"; });
  }
  wait_for("the held install",
           [&] { return installs_sent_to(fake, QString::fromLatin1(fresh[2][0])) == 1; });
  // The new tablets are listed last: the list is scrolled to them.
  if (auto* scroll = panel->findChild<QScrollArea*>())
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  save(window, out, QStringLiteral("device_owner_hands_free"));
  QFile::remove(hold);
  wait_for(
      "the last tablet",
      [&] { return panel->state_text(QString::fromLatin1(fresh[3][0])) == "Activated"; }, 60000);
  child<QCheckBox>(installer, "hands_free_check")->setChecked(false);
  child<QCheckBox>(page, "hands_free_check")->setChecked(false);
  wait_idle();
  delete window;
  for (const auto& t : fresh) fake.unplug(QString::fromLatin1(t[0]));
  (void)vek::preferences::set_tablets_at_once(1);
}

QByteArray esp8266_image() {
  QByteArray b("\xE9\x02\x02\x20\x04\x00\x10\x40", 8);
  return b + QByteArray(512 * 1024 - b.size(), '\x5a');
}

void esp_flasher_at_work(vek::test::BlobStore& store, const QString& out) {
  vek::test::FakeEsptool esptool;
  // A bench of three boards with the description most USB bridges give, written two at a time.
  vek::firmware::set_port_lister([] {
    QList<vek::firmware::PortRecord> ports;
    for (int i = 0; i < 3; ++i)
      ports.append({QStringLiteral("/dev/ttyUSB%1").arg(i),
                    QStringLiteral("CP2102 USB to UART Bridge Controller")});
    return ports;
  });
  if (!vek::preferences::set_boards_at_once(2).ok()) fail(QStringLiteral("no Bench card choice"));
  vek::ESPTOOL_INSTALLED = true;
  const QByteArray image = esp8266_image();
  const QJsonObject build{
      {"chip", "ESP8266"},
      {"files",
       QJsonArray{QJsonObject{
           {"name", "firmware.bin"},
           {"url", store.url("/firmware/relay/firmware.bin")},
           {"sha256", QString::fromLatin1(
                          QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex())}}}}};
  store.set("/firmware/manifest.json",
            BlobAnswer::json(QJsonDocument(QJsonObject{{"ESP8266 relay board v2.3", build}})
                                 .toJson(QJsonDocument::Compact)));
  store.set("/firmware/relay/firmware.bin", BlobAnswer::file(image, "\"fw-23\""));

  esptool.set({{"chip", "ESP8266"}});
  for (int i = 0; i < 3; ++i)
    esptool.set_port(QStringLiteral("/dev/ttyUSB%1").arg(i),
                     {{"mac", QStringLiteral("5c:cf:7f:a1:b2:c%1").arg(i)}});
  vek::App* window = open_window(3);
  auto* page = window->findChild<vek::EspFlasherTab*>();
  auto* connect = child<QPushButton>(page, "connect_btn");
  auto* flash = child<QPushButton>(page, "flash_btn");
  wait_for("the boards' rows", [&] { return page->findChildren<QCheckBox*>().size() >= 4; });
  connect->click();
  wait_for("the detected chips and their builds", [&] { return flash->isEnabled(); });
  wait_idle();

  // The writes wait a little under half-way: two boards write, the third waits its turn.
  const QString hold = esptool.touch(QStringLiteral("hold_write"));
  esptool.set({{"chip", "ESP8266"}, {"hold_write", hold}, {"hold_at", 40}, {"step_ms", 20}});
  for (int i = 0; i < 3; ++i)
    esptool.set_port(QStringLiteral("/dev/ttyUSB%1").arg(i),
                     {{"mac", QStringLiteral("5c:cf:7f:a1:b2:c%1").arg(i)}});
  flash->click();
  auto* bar = child<QProgressBar>(page, "progress");
  wait_for("the held writes", [&] { return vek::ui::fraction(bar) > 0.6; });
  QThread::msleep(300);
  QCoreApplication::processEvents();
  save(window, out, QStringLiteral("esp_flasher_at_work"));
  QFile::remove(hold);
  wait_for(
      "the flash", [&] { return flash->isEnabled(); }, 60000);
  wait_idle();
  delete window;
  vek::firmware::set_port_lister({});
  if (!vek::preferences::set_boards_at_once(1).ok()) fail(QStringLiteral("no Bench card choice"));
}

void pages_at_work(vek::test::BlobStore& store, const QString& out) {
  store.set("/apk/release.json",
            BlobAnswer::json(QStringLiteral(R"({"ombrel": {"url": "%1", "version": "1.4.2"}})")
                                 .arg(store.url("/apk/vek-ombrel.apk"))
                                 .toUtf8()));
  store.set("/apk/vek-ombrel.apk", BlobAnswer::file(QByteArray(2400000, 'A'), "\"apk-142\""));

  vek::test::FakeAdb fake;
  for (const Tablet& t : TABLETS)
    fake.add_device(QString::fromLatin1(t.serial), QString::fromLatin1(t.model));

  installer_at_work(fake, out);
  cloner_at_work(fake, out);
  device_owner_hands_free(fake, out);
  esp_flasher_at_work(store, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;  // a clean data folder, so the pictures show a fresh install
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  // A desktop-sized screen: the window is never fitted to the platform's small default one.
  vek::test::use_offscreen_screen({}, home.path());
  if (!vek::paths::load()) return 1;
  // Pictures of an empty bench: never start the machine's adb server for them.
  vek::adb::set_adb_location(home.filePath(QStringLiteral("no-adb/adb")));
  QApplication app(argc, argv);
  QString out = QStringLiteral("docs/screenshots");
  bool crowded = false;
  for (const QString& arg : QCoreApplication::arguments().mid(1)) {
    if (arg == QLatin1String("--crowded")) {
      crowded = true;
    } else if (arg.startsWith(QLatin1String("--size="))) {
      const QStringList wh = arg.mid(7).split(QLatin1Char('x'));
      g_size = QSize(wh.value(0).toInt(), wh.value(1).toInt());
      if (g_size.isEmpty()) fail(QStringLiteral("--size= takes WIDTHxHEIGHT"));
    } else {
      out = arg;
    }
  }
  QDir().mkpath(out);
  QuietBoxes boxes;
  vek::dialogs::set_handler(&boxes);
  // Every address the tool reads points here, so no picture depends on the internet; the
  // release check finds no newer build, so no update offer covers a page.
  vek::test::BlobStore store;
  vek::config::set_endpoints(vek::config::endpoints_for_base(store.base_url()));
  store.set("/tools/release.json", BlobAnswer::json("{}"));
  if (crowded) {
    crowded_pages(out);
  } else {
    empty_pages(out);
    pages_at_work(store, out);
  }
  vek::dialogs::set_handler(nullptr);
  std::fflush(stdout);
  home.remove();
  std::_Exit(0);
}
