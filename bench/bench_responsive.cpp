// How long the UI thread is kept from its event loop while jobs run: a 5 ms timer records its
// own lateness while the App Installer installs on 20 tablets, the Device Owner page runs on
// the same 20, and a worker logs 100,000 lines, all at once; then while the App Cloner lists a
// master's 10,000 apps, searches them and clears the search. The peer is the same timer in the
// same window with nothing running. Device-list refreshes, which run on the UI thread by
// design, happen before the measurement starts.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <thread>

#include "app.h"
#include "app_list_model.h"
#include "bench_common.h"
#include "config.h"
#include "device_panel.h"
#include "dialogs.h"
#include "fake_release.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "jobs/runner.h"
#include "log_box.h"
#include "pages/cloner_tab.h"
#include "pages/device_owner.h"
#include "pages/installer_tab.h"
#include "paths.h"
#include "yes_to_all.h"

namespace {

struct Lateness {
  double max_ms = 0;
  double p99_ms = 0;
  int ticks = 0;
};

// Processes events until `done`, recording how late each 5 ms tick fires.
template <class Done>
Lateness watch(Done done, int min_ms = 0) {
  std::vector<double> late;
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(5);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    late.push_back(std::max(0.0, (now - last) / 1e6 - 5));
    last = now;
  });
  tick.start();
  while (!done() || clock.elapsed() < min_ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (clock.elapsed() > 600000) bench::fail("bench_responsive: the work never ended");
  }
  Lateness out;
  out.ticks = int(late.size());
  if (!late.empty()) {
    std::sort(late.begin(), late.end());
    out.max_ms = late.back();
    out.p99_ms = late[size_t(late.size() * 0.99)];
  }
  return out;
}

// A control of the window by its object name; the run ends when it is missing.
template <class T>
T* find(const QObject* parent, const QString& name) {
  T* found = parent->findChild<T*>(name);
  if (!found) {
    std::fprintf(stderr, "no control named %s\n", qPrintable(name));
    std::_Exit(1);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  if (!vek::paths::load()) return 1;
  QApplication app(argc, argv);
  bench::YesToAll yes;
  vek::dialogs::set_handler(&yes);

  vek::test::BlobStore store;
  bench::serve_app(store, vek::test::BlobAnswer::generated(8 << 20, "\"apk1\""),
                   QStringLiteral("2.0"));
  auto endpoints = vek::config::endpoints_for_base(store.base_url());
  endpoints.tool_manifest.clear();  // no update check in the measurement
  vek::config::set_endpoints(endpoints);

  vek::test::FakeAdb fake;
  for (int i = 0; i < 20; ++i)
    fake.add_device(QStringLiteral("TAB%1").arg(i, 2, 10, QLatin1Char('0')),
                    QStringLiteral("Tab_%1").arg(i));

  auto* window = new vek::App;
  window->show();
  auto* installer = qobject_cast<vek::InstallerTab*>(window->page(0));
  auto* owner = qobject_cast<vek::DeviceOwnerTab*>(window->page(2));
  auto* install_btn = find<QPushButton>(installer, "install_btn");
  auto* activate_btn = find<QPushButton>(owner, "activate_btn");
  auto* log = find<vek::LogBox>(window, "LogBox");
  find<QPushButton>(window, "nav_4")->click();  // the Settings page is shown while the jobs run

  const Lateness idle = watch([] { return true; }, 1500);

  const int kLines = bench::size(100000, 5000);
  const int kApps = bench::size(10000, 300);
  const int kTrace = bench::size(250000, 5000);
  const qint64 before = log->appended();
  install_btn->click();
  activate_btn->click();
  // A third job that does nothing but log, as a chatty child program's relay would.
  vek::jobs::start(
      window, log->job_sinks(),
      [kLines](vek::jobs::Reporter& r) {
        for (int i = 0; i < kLines; ++i) r.log(QStringLiteral("    relay line %1").arg(i), "dim");
      },
      [] {});
  const Lateness busy = watch([&] {
    return install_btn->isEnabled() && activate_btn->isEnabled() &&
           log->appended() >= before + kLines + 20 * 4;
  });

  bench::row("longest UI stall with three jobs and 100,000 log lines (ms)",
             QString::number(busy.max_ms, 'f', 1), QString::number(idle.max_ms, 'f', 1),
             busy.max_ms / 50.0, "jobs / idle window; ratio is against the 50 ms budget");
  bench::row("99th percentile UI lateness with the jobs (ms)", QString::number(busy.p99_ms, 'f', 1),
             QString::number(idle.p99_ms, 'f', 1), busy.p99_ms / std::max(idle.p99_ms, 0.1),
             "jobs / idle window, lower is better");

  // A master with 10,000 third-party apps, on the App Cloner page.
  fake.add_device(QStringLiteral("MASTER"), QStringLiteral("Master_Tab"));
  for (int i = 0; i < kApps; ++i)
    fake.device(QStringLiteral("MASTER"))
        .packages.append({QStringLiteral("com.vendor.app%1").arg(i), {}});
  fake.save();
  auto* cloner = qobject_cast<vek::ClonerTab*>(window->page(1));
  auto* source_menu = find<QComboBox>(cloner, "source_menu");
  auto* fetch_btn = find<QPushButton>(cloner, "fetch_btn");
  auto* search_box = find<QLineEdit>(cloner, "search_box");
  auto* rows = find<vek::AppListModel>(cloner, "app_model");
  find<QPushButton>(window, "nav_1")->click();
  find<QPushButton>(cloner, "source_refresh_btn")->click();
  // The read runs off the UI thread; the master is chosen once the menu lists it.
  const QString master = QStringLiteral("Master Tab  [MASTER]");
  QElapsedTimer waited;
  waited.start();
  while (source_menu->findText(master) < 0 && waited.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  source_menu->setCurrentIndex(source_menu->findText(master));
  emit source_menu->textActivated(master);
  fetch_btn->click();
  const Lateness listed = watch([&] { return fetch_btn->isEnabled(); }, 300);
  if (rows->rowCount() != kApps) {
    std::fprintf(stderr, "the master's apps were not listed (%d)\n", rows->rowCount());
    std::_Exit(1);
  }
  QTimer::singleShot(0, [&] { search_box->setText(QStringLiteral("app12")); });
  const Lateness searched = watch([] { return true; }, 300);
  QTimer::singleShot(0, [&] { search_box->clear(); });
  const Lateness cleared = watch([] { return true; }, 300);
  const double list_max = std::max({listed.max_ms, searched.max_ms, cleared.max_ms});
  bench::row("longest UI stall listing, searching and clearing 10,000 apps (ms)",
             QString::number(list_max, 'f', 1), QString::number(idle.max_ms, 'f', 1),
             list_max / 200.0, "10,000 apps / idle window; ratio is against the 200 ms budget");

  // A tablet that answers the device-owner call with a quarter of a million lines.
  QString trace;
  for (int i = 0; i < kTrace; ++i) trace += QStringLiteral("\tat frame %1\n").arg(i);
  fake.add_device(QStringLiteral("LOUD"), QStringLiteral("Loud_Tab"));
  fake.device(QStringLiteral("LOUD"))
      .responses.insert(QStringLiteral("shell ") + vek::config::PRODUCT.dpc_command,
                        {trace, {}, 255, false});
  fake.save();
  find<QPushButton>(window, "nav_2")->click();
  auto* owner_panel = find<vek::DevicePanel>(owner, "device_panel");
  waited.restart();
  const auto loud_listed = [&] {
    for (const vek::adb::DeviceRecord& d : owner_panel->get_selected())
      if (d.serial == QLatin1String("LOUD")) return true;
    return false;
  };
  while (!loud_listed() && waited.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  for (QCheckBox* row : owner_panel->findChildren<QCheckBox*>())
    row->setChecked(row->text().endsWith(QStringLiteral("[LOUD]")));
  if (owner_panel->get_selected().size() != 1) {
    std::fprintf(stderr, "the loud tablet was not listed (%d ticked, %d rows, %s)\n",
                 int(owner_panel->get_selected().size()),
                 int(owner_panel->findChildren<QCheckBox*>().size()),
                 qPrintable(owner_panel->count_label()->text()));
    std::_Exit(1);
  }
  const qint64 log_before = log->appended();
  activate_btn->click();
  const Lateness loud = watch([&] { return activate_btn->isEnabled(); }, 300);
  const qint64 loud_lines = log->appended() - log_before;
  bench::row("longest UI stall showing a 250,000-line failure (ms)",
             QString::number(loud.max_ms, 'f', 1), QString::number(idle.max_ms, 'f', 1),
             loud.max_ms / 50.0,
             qPrintable(QStringLiteral("one tablet's answer / idle window; ratio is against the "
                                       "50 ms budget (%1 log lines)")
                            .arg(loud_lines)));

  std::fprintf(stderr, "busy: %d ticks, idle: %d ticks\n", busy.ticks, idle.ticks);
  std::fflush(stdout);
  std::_Exit(0);
}
