#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "adb.h"
#include "core_helpers.h"
#include "core_probe.h"
#include "device_service.h"
#include "fakes/fake_adb_state.h"

using vek::adb::DeviceRecord;
using vek::device_service::DeviceService;
using vek::device_service::FrameReader;
using vek::test::FakeAdb;
using vek::test::wait_until;
namespace adb = vek::adb;
namespace ds = vek::device_service;

namespace {

// Puts the adb location back when a test that moved it ends.
struct KeepLocation {
  QString saved = adb::adb_location();
  ~KeepLocation() { adb::set_adb_location(saved); }
};

// A started service with a short rest, and every list and bench it published.
struct Watch {
  explicit Watch(int retry_ms = 100, int no_list_ms = ds::NO_LIST_MS)
      : service(std::make_unique<DeviceService>(nullptr, retry_ms, no_list_ms)) {
    QObject::connect(service.get(), &DeviceService::devices_changed,
                     [this](const QList<DeviceRecord>& d) { lists.append(d); });
    QObject::connect(service.get(), &DeviceService::bench_changed,
                     [this](const adb::Bench& b) { benches.append(b); });
    service->start();
  }
  // Waits (at most two seconds) until adb is in `state`.
  bool adb_is(adb::AdbState state) {
    return wait_until([&] { return service->bench().adb == state; }, 2000);
  }
  // Waits (at most two seconds, the promise to the technician) until the last list is `want`.
  bool shows(const QList<DeviceRecord>& want) {
    return wait_until([&] { return !lists.isEmpty() && lists.last() == want; }, 2000);
  }
  std::unique_ptr<DeviceService> service;
  QList<QList<DeviceRecord>> lists;
  QList<adb::Bench> benches;
};

qint64 track_pid(const FakeAdb& fake) {
  qint64 pid = 0;
  for (const auto& [role, id] : fake.pids())
    if (role == "track") pid = id;
  return pid;
}

}  // namespace

// ---- the stream's updates ----

struct FrameCase {
  const char* name;
  QList<QByteArray> chunks;
  QList<QByteArray> updates;
  bool broken;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.name;
}

class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, CutsTheStreamIntoUpdates) {
  FrameReader reader;
  QList<QByteArray> got;
  for (const QByteArray& chunk : GetParam().chunks) got += reader.feed(chunk);
  EXPECT_EQ(got, GetParam().updates);
  EXPECT_EQ(reader.broken(), GetParam().broken);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Frames,
    ::testing::Values(FrameCase{"empty_bench", {"0000"}, {""}, false},
                      FrameCase{"two_in_one_read", {"0003abc0002de"}, {"abc", "de"}, false},
                      FrameCase{"split_everywhere", {"00", "0", "5he", "llo00"}, {"hello"}, false},
                      FrameCase{"upper_case_length", {"000Aabcdefghij"}, {"abcdefghij"}, false},
                      FrameCase{"unfinished_update_waits", {"0010short"}, {}, false},
                      FrameCase{"not_a_length", {"0002ok", "zz12rest", "0000"}, {"ok"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Update, ReadByTheDeviceListRules) {
  const QByteArray update =
      "emulator-5554          device product:sdk_x model:Pixel_7_Pro device:emu64 "
      "transport_id:3\n"
      "R52N                   unauthorized usb:1-1 transport_id:4\n"
      "OFF1                   offline transport_id:5\n"
      "10.0.0.5:5555          device transport_id:6\n"
      "BAD\xff\xfe               device model:X transport_id:7\n";
  EXPECT_EQ(ds::parse_update(update), (QList<DeviceRecord>{{"emulator-5554", "Pixel 7 Pro"},
                                                           {"10.0.0.5:5555", "10.0.0.5:5555"}}));
  EXPECT_TRUE(ds::parse_update("").isEmpty());
}

// ---- the service over the fake adb ----

TEST(Service, FollowsTabletsPluggedAndUnpluggedAndEndsItsChild) {
  FakeAdb fake;
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  Watch watch;
  ASSERT_TRUE(watch.shows({{"R52N", "Galaxy Tab A"}}));
  EXPECT_EQ(*watch.service->devices(), (QList<DeviceRecord>{{"R52N", "Galaxy Tab A"}}));

  fake.add_device("T2", QStringLiteral("Tab_B"));
  fake.add_device("U1", {}, "unauthorized");
  ASSERT_TRUE(watch.shows({{"R52N", "Galaxy Tab A"}, {"T2", "Tab B"}}));
  fake.unplug("R52N");
  ASSERT_TRUE(watch.shows({{"T2", "Tab B"}}));
  fake.unplug("T2");
  ASSERT_TRUE(watch.shows({}));
  // One adb child the whole time, never `devices -l`.
  for (const QStringList& call : fake.calls())
    EXPECT_EQ(call, QStringList({"track-devices", "-l"}));

  const qint64 pid = track_pid(fake);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(vek::test::process_alive(pid));
  watch.service.reset();
  EXPECT_TRUE(wait_until([pid] { return !vek::test::process_alive(pid); }, 2000));
}

TEST(Service, StartsAgainWhenTheStreamEnds) {
  FakeAdb fake;
  fake.add_device("R52N", QStringLiteral("Tab_A"));
  Watch watch;
  ASSERT_TRUE(watch.shows({{"R52N", "Tab A"}}));
  EXPECT_EQ(vek::test::CoreProbe::streams(*watch.service), 1);
  const qint64 first = track_pid(fake);

  // As when the adb server is killed: the stream ends, and the service comes back by itself.
  fake.track_generation = 1;
  fake.unplug("R52N");
  fake.add_device("T2", QStringLiteral("Tab_B"));
  ASSERT_TRUE(watch.shows({{"T2", "Tab B"}}));
  EXPECT_TRUE(wait_until([&] { return vek::test::CoreProbe::streams(*watch.service) == 2; }, 2000));
  EXPECT_NE(track_pid(fake), first);
  EXPECT_FALSE(vek::test::process_alive(first));
}

// An adb server restart seen by the watcher: the twins keep their ids and names, and a command
// for one of them, from a record listed before the restart, goes to it and not to its twin.
TEST(Service, AfterAnAdbRestartTwinsKeepTheirIdsAndTheirCommands) {
  FakeAdb fake;
  const QString s = QStringLiteral("0123456789ABCDEF");
  fake.add_device(s, QStringLiteral("Tab_A"));
  fake.add_device(s, QStringLiteral("Tab_B"));
  const QString getprop = "shell getprop ro.product.name";
  fake.devices[0].responses.insert(getprop, {"first\n", "", 0});
  fake.devices[1].responses.insert(getprop, {"second\n", "", 0});
  fake.save();
  Watch watch;
  ASSERT_TRUE(wait_until([&] { return watch.lists.size() == 1; }, 2000));
  const QList<DeviceRecord> before = watch.lists.last();
  ASSERT_EQ(before.size(), 2);

  fake.devices[0].transport_id = 2;
  fake.devices[1].transport_id = 1;
  ++fake.track_generation;
  fake.save();
  // The new server's first list (every list is published, changed or not).
  ASSERT_TRUE(wait_until([&] { return watch.lists.size() == 2; }, 3000));
  EXPECT_EQ(vek::test::CoreProbe::streams(*watch.service), 2);
  const QList<DeviceRecord> after = watch.lists.last();
  ASSERT_EQ(after.size(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(adb::device_id(after[i]), adb::device_id(before[i]));
    EXPECT_EQ(adb::device_name(after[i]), adb::device_name(before[i]));
  }
  fake.clear_calls();
  for (int i = 0; i < 2; ++i) {
    const vek::Result<adb::Output> r =
        adb::run_adb_on(before[i], {"shell", "getprop", "ro.product.name"});
    ASSERT_TRUE(r) << r.error().toStdString();
    EXPECT_EQ(r->out, i == 0 ? "first" : "second");
  }
  QList<QStringList> sent;
  for (const QStringList& c : fake.calls())
    if (c.contains("getprop")) sent << c.mid(0, 2);
  EXPECT_EQ(sent, (QList<QStringList>{{"-t", "2"}, {"-t", "1"}}));
}

TEST(Service, MissingAdbShowsAnEmptyBenchQuietlyUntilAdbIsThere) {
  KeepLocation keep;  // the test program points adb at a path that does not exist
  ASSERT_FALSE(QFileInfo::exists(adb::adb_location()));
  Watch watch;
  ASSERT_TRUE(watch.shows({}));
  EXPECT_EQ(vek::test::CoreProbe::streams(*watch.service), 0);
  ASSERT_TRUE(watch.adb_is(adb::AdbState::Down));
  EXPECT_EQ(watch.service->bench().down_reason, "adb not found at " + adb::adb_location());
  ASSERT_TRUE(wait_until([&] { return watch.lists.size() >= 2; }, 2000));  // it keeps trying

  FakeAdb fake;  // adb appears
  fake.add_device("R52N", QStringLiteral("Tab_A"));
  ASSERT_TRUE(watch.shows({{"R52N", "Tab A"}}));
  EXPECT_EQ(watch.service->bench().adb, adb::AdbState::Running);
  EXPECT_EQ(watch.benches.size(), 2);  // down once, however many starts failed
}

TEST(Service, SilentAdbNeitherBlocksNorOutlivesTheService) {
  FakeAdb fake;
  fake.add_device("R52N", QStringLiteral("Tab_A"));
  fake.list_hold = QDir(fake.dir()).filePath("hold");
  QFile(fake.list_hold).open(QIODevice::WriteOnly);
  fake.save();
  Watch watch;
  ASSERT_TRUE(wait_until([&] { return track_pid(fake) > 0; }, 2000));
  EXPECT_FALSE(watch.service->devices().has_value());  // nothing known yet
  QElapsedTimer t;
  t.start();
  const qint64 pid = track_pid(fake);
  watch.service.reset();
  EXPECT_LT(t.elapsed(), 1000);
  EXPECT_TRUE(wait_until([pid] { return !vek::test::process_alive(pid); }, 2000));
}

// ---- the whole bench: every tablet and the state of adb ----

TEST(Bench, ReadyAndNotReadyTabletsInAdbsOrder) {
  FakeAdb fake;
  fake.add_device("U1", {}, "unauthorized");
  fake.add_device("R52N", QStringLiteral("Tab_A"));
  fake.add_device("0123456789ABCDEF", QStringLiteral("Tab_B"));
  fake.add_device("OFF1", {}, "offline");
  fake.add_device("0123456789ABCDEF", QStringLiteral("Tab_C"));
  Watch watch;
  ASSERT_TRUE(watch.adb_is(adb::AdbState::Running));
  const adb::Bench& bench = watch.service->bench();
  EXPECT_EQ(bench.ready, (QList<DeviceRecord>{{"R52N", "Tab A"},
                                              {"0123456789ABCDEF", "Tab B", "3"},
                                              {"0123456789ABCDEF", "Tab C", "5"}}));
  QStringList rows;
  for (const adb::NotReadyDevice& d : bench.not_ready) rows << d.row_text;
  EXPECT_EQ(rows, (QStringList{"[U1]  Unlock the tablet and allow USB debugging",
                               "[OFF1]  Offline: reconnect the cable"}));
  EXPECT_TRUE(bench.status_text().isEmpty());
  EXPECT_EQ(*watch.service->devices(), bench.ready);  // the ready list, as followers know it

  // A tablet allowed in place turns its row into a ready one.
  fake.devices[0].state = "device";
  fake.save();
  ASSERT_TRUE(wait_until([&] { return watch.service->bench().ready.size() == 4; }, 2000));
  EXPECT_EQ(watch.service->bench().ready.first(), (DeviceRecord{"U1", "U1"}));
  EXPECT_EQ(watch.service->bench().not_ready.size(), 1);
  EXPECT_EQ(watch.benches.size(), 2);  // one per change
}

TEST(Bench, StartingUntilTheFirstListAndDownWhenAdbStaysSilent) {
  FakeAdb fake;
  fake.add_device("R52N", QStringLiteral("Tab_A"));
  fake.list_hold = QDir(fake.dir()).filePath("hold");
  QFile(fake.list_hold).open(QIODevice::WriteOnly);
  fake.save();
  Watch watch(100, 600);
  ASSERT_TRUE(wait_until([&] { return track_pid(fake) > 0; }, 2000));
  EXPECT_EQ(watch.service->bench().adb, adb::AdbState::Starting);
  ASSERT_TRUE(watch.adb_is(adb::AdbState::Down));
  EXPECT_EQ(watch.service->bench().status_text(),
            "adb is not running: adb started but sent no device list");
  EXPECT_FALSE(watch.service->devices().has_value());  // followers of the ready list saw nothing

  QFile::remove(fake.list_hold);  // the same adb answers at last
  ASSERT_TRUE(watch.adb_is(adb::AdbState::Running));
  EXPECT_EQ(watch.service->bench().ready, (QList<DeviceRecord>{{"R52N", "Tab A"}}));
}

TEST(Bench, DownWhenAdbDoesNotComeBackAndRunningWhenItDoes) {
  KeepLocation keep;
  QTemporaryDir dir;
  const QString missing = dir.filePath("no-such/adb");
  // An adb that gives up at once, as one that cannot reach its server does.
  const QString gives_up = dir.filePath("adb");
  {
    QFile script(gives_up);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(
        "#!/bin/sh\necho '* daemon not running; starting now at tcp:5037' >&2\n"
        "echo 'adb: cannot connect to daemon' >&2\nexit 1\n");
  }
  QFile::setPermissions(gives_up, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  FakeAdb fake;
  fake.add_device("R52N", QStringLiteral("Tab_A"));
  Watch watch;
  ASSERT_TRUE(watch.adb_is(adb::AdbState::Running));

  const struct {
    const char* what;
    QString location;
    QString status;
  } cases[] = {
      {"no adb where it was", missing,
       "adb was not found: install Android platform tools, or put adb beside the tool."},
      {"an adb that ends before any list", gives_up,
       "adb is not running: adb: cannot connect to daemon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // As when the adb server is killed and adb does not come back: the stream ends.
    adb::set_adb_location(c.location);
    fake.track_generation += 1;
    fake.save();
    ASSERT_TRUE(watch.adb_is(adb::AdbState::Down));
    EXPECT_EQ(watch.service->bench().status_text(), c.status);
    EXPECT_TRUE(watch.service->bench().ready.isEmpty());

    adb::set_adb_location(QStringLiteral(VEK_FAKE_ADB));  // it kept trying, quietly
    ASSERT_TRUE(watch.adb_is(adb::AdbState::Running));
    EXPECT_EQ(watch.service->bench().ready, (QList<DeviceRecord>{{"R52N", "Tab A"}}));
  }
}

// ---- Debian's real adb on a private server port ----

TEST(RealAdb, ServiceReportsTheEmptyBenchAndReconnectsAfterTheServerIsKilled) {
  const QString real = QStringLiteral("/usr/bin/adb");
  if (!QFileInfo(real).isExecutable()) GTEST_SKIP() << "no adb at /usr/bin/adb";
  const quint16 port = vek::test::free_loopback_port();
  ASSERT_NE(port, 0);
  // The service's child inherits this, so the machine's default server is never touched.
  qputenv("ANDROID_ADB_SERVER_PORT", QByteArray::number(port));
  KeepLocation keep;
  adb::set_adb_location(real);
  const auto kill_server = [real, port] {
    QProcess p;
    p.start(real, {"-P", QString::number(port), "kill-server"});
    return p.waitForFinished(20000) && p.exitCode() == 0;
  };
  // Whatever happens below, the private server does not outlive the test.
  struct Cleanup {
    std::function<bool()> kill;
    ~Cleanup() {
      kill();
      qunsetenv("ANDROID_ADB_SERVER_PORT");
    }
  } cleanup{kill_server};

  Watch watch(300);
  // The first start has to launch a server on the fresh port.
  ASSERT_TRUE(wait_until(
      [&] { return vek::test::CoreProbe::streams(*watch.service) == 1 && !watch.lists.isEmpty(); },
      20000));
  EXPECT_TRUE(watch.lists.last().isEmpty());
  const qsizetype before = watch.lists.size();

  EXPECT_TRUE(kill_server());
  EXPECT_TRUE(wait_until(
      [&] {
        return vek::test::CoreProbe::streams(*watch.service) == 2 && watch.lists.size() > before;
      },
      20000));
  EXPECT_TRUE(watch.lists.last().isEmpty());
  EXPECT_EQ(watch.lists.size(), before + 1);  // nothing in between: the bench stayed empty
  watch.service.reset();  // ends the stream before the server is killed for good
}
