#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>

#include "adb.h"
#include "cloner.h"
#include "core_helpers.h"
#include "fakes/fake_adb_state.h"

using vek::adb::DeviceRecord;
using vek::test::FakeAdb;
using vek::test::FakeDevice;
namespace adb = vek::adb;

namespace {

const QString NO_PERMISSIONS = QStringLiteral(
    "no permissions (user in plugdev group; are your udev rules wrong?); see "
    "[http://developer.android.com/tools/device.html]");

FakeDevice::Response answer(const QString& out, const QString& err, int code) {
  return {out, err, code};
}

// Puts the adb location back when a test that moved it ends.
struct KeepLocation {
  QString saved = adb::adb_location();
  ~KeepLocation() { adb::set_adb_location(saved); }
};

}  // namespace

// ---- the device list, read from real-shaped `adb devices -l` output ----

struct ListCase {
  const char* name;
  std::function<void(FakeAdb&)> bench;
  QList<DeviceRecord> expected;
};

class DeviceList : public ::testing::TestWithParam<ListCase> {};

TEST_P(DeviceList, ReadsReadyDevicesInOrder) {
  FakeAdb fake;
  GetParam().bench(fake);
  fake.save();
  EXPECT_EQ(adb::get_connected_devices(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeviceList,
    ::testing::Values(ListCase{"emulator",
                               [](FakeAdb& f) {
                                 FakeDevice& d =
                                     f.add_device("emulator-5554", QStringLiteral("Pixel_7_Pro"));
                                 d.product = "sdk_x";
                                 d.device = "emu64";
                               },
                               {{"emulator-5554", "Pixel 7 Pro"}}},
                      ListCase{"states_other_than_device_are_left_out",
                               [](FakeAdb& f) {
                                 f.add_device("R52N", QStringLiteral("SM_T510"), "unauthorized");
                                 f.add_device("R52M", QStringLiteral("SM_T510"), "offline");
                                 f.add_device("0123456789ABCDEF", {}, NO_PERMISSIONS);
                                 f.add_device("R52P", QStringLiteral("SM_T510"));
                               },
                               {{"R52P", "SM T510"}}},
                      ListCase{"network_serial_keeps_its_port",
                               [](FakeAdb& f) {
                                 f.add_device("192.168.1.20:5555", QStringLiteral("Tab_S6"));
                               },
                               {{"192.168.1.20:5555", "Tab S6"}}},
                      ListCase{"missing_or_empty_model_gives_the_serial",
                               [](FakeAdb& f) {
                                 f.add_device("A1");
                                 f.add_device("B2", QString());
                               },
                               {{"A1", "A1"}, {"B2", "B2"}}},
                      ListCase{"daemon_start_notices",
                               [](FakeAdb& f) {
                                 f.daemon_notice = true;
                                 f.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
                               },
                               {{"R52N", "Galaxy Tab A"}}},
                      ListCase{"empty_bench", [](FakeAdb&) {}, {}},
                      ListCase{"adb_prints_nothing",
                               [](FakeAdb& f) {
                                 f.add_device("R52N");
                                 f.devices_fault = "silent";
                               },
                               {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A model name in a broken encoding must not hide the tablets listed around it.
TEST(DeviceListText, OneInvalidByteHidesNoTablet) {
  FakeAdb fake;
  fake.add_device("R52A", QStringLiteral("Tab_S6"));
  fake.add_device("R52B", QStringLiteral("Tab") + vek::test::raw_byte(0xff) + "_A");
  fake.add_device("R52C", QStringLiteral("Tab_S9"));
  EXPECT_EQ(adb::get_connected_devices(),
            (QList<DeviceRecord>{{"R52A", "Tab S6"}, {"R52B", "Tab\ufffd A"}, {"R52C", "Tab S9"}}));
}

TEST(DeviceListText, SkipsTheFirstLineAndAnyLineThatIsNotADevice) {
  // Older adb printed its start-up notices on the output, before the header.
  const QString old_adb = QStringLiteral(
      "* daemon not running. starting it now on port 5037 *\n"
      "* daemon started successfully *\n"
      "List of devices attached\n"
      "R52N\tdevice product:gta model:SM_T510 device:gta transport_id:1\n"
      "\n");
  EXPECT_EQ(adb::parse_devices(old_adb), (QList<DeviceRecord>{{"R52N", "SM T510"}}));
  // The first line is skipped whatever it holds, even a device line.
  EXPECT_EQ(adb::parse_devices(QStringLiteral("R1 device model:X\nR2 device model:Y")),
            (QList<DeviceRecord>{{"R2", "Y"}}));
  // The model token is searched only after the state.
  EXPECT_EQ(adb::parse_devices(QStringLiteral("List\nmodel:Z device usb:1 model:Tab_A model:B")),
            (QList<DeviceRecord>{{"model:Z", "Tab A"}}));
}

TEST(DeviceListText, FailuresGiveAnEmptyList) {
  KeepLocation keep;
  adb::set_adb_location(QDir::temp().filePath("vek-no-such-dir/adb"));
  EXPECT_TRUE(adb::get_connected_devices().isEmpty());
}

TEST(DeviceLabel, ModelTwoSpacesAndSerialInBrackets) {
  EXPECT_EQ(adb::get_device_label({"R52N", "Galaxy Tab A"}), "Galaxy Tab A  [R52N]");
  EXPECT_EQ(adb::get_device_label({"10.0.0.5:5555", "10.0.0.5:5555"}),
            "10.0.0.5:5555  [10.0.0.5:5555]");
}

// ---- tablets that are not ready, and tablets that share a serial ----

TEST(DeviceListText, EveryListedTabletIsReadyOrARowThatSaysWhy) {
  using vek::adb::NotReadyDevice;
  const struct {
    const char* what;
    QString text;  // after adb's header
    QList<DeviceRecord> ready;
    QList<NotReadyDevice> not_ready;
  } cases[] = {
      {"the states a bench shows, in adb's order",
       "R52N                   unauthorized usb:1-1 transport_id:1\n"
       "R52M                   offline usb:1-2 model:SM_T510 transport_id:2\n"
       "R52P                   device usb:1-3 model:SM_T510 transport_id:3\n"
       "0123456789ABCDEF       " +
           NO_PERMISSIONS +
           " usb:1-4 transport_id:4\n"
           "R52Q                   recovery usb:1-5 transport_id:5\n",
       {{"R52P", "SM T510"}},
       {{"R52N", "unauthorized", "", "", "[R52N]  Unlock the tablet and allow USB debugging"},
        {"R52M", "offline", "SM T510", "", "[R52M]  Offline: reconnect the cable"},
        {"0123456789ABCDEF", NO_PERMISSIONS, "", "",
         "[0123456789ABCDEF]  No permission to use this USB device"},
        {"R52Q", "recovery", "", "", "[R52Q]  recovery"}}},
      {"a shared serial with transport ids: each tablet its own",
       "0123456789ABCDEF device model:Tab_A transport_id:7\n"
       "R52N device model:Tab_B transport_id:8\n"
       "0123456789ABCDEF device model:Tab_C transport_id:9\n",
       {{"0123456789ABCDEF", "Tab A", "7"}, {"R52N", "Tab B"}, {"0123456789ABCDEF", "Tab C", "9"}},
       {}},
      {"a shared serial without transport ids: neither can be addressed",
       "0123456789ABCDEF\tdevice\n0123456789ABCDEF\tdevice\nR52N\tdevice\n",
       {{"R52N", "R52N"}},
       {{"0123456789ABCDEF", "device", "", "",
         "0123456789ABCDEF  [0123456789ABCDEF]  Shares its serial with another tablet: unplug one"},
        {"0123456789ABCDEF", "device", "", "",
         "0123456789ABCDEF  [0123456789ABCDEF]  Shares its serial with another tablet: unplug "
         "one"}}},
      {"a transport id that is not a number is none",
       "0123456789ABCDEF device model:Tab_A transport_id:1;reboot\n"
       "0123456789ABCDEF device model:Tab_C transport_id:2\n",
       {{"0123456789ABCDEF", "Tab C", "2"}},
       {{"0123456789ABCDEF", "device", "Tab A", "",
         "Tab A  [0123456789ABCDEF]  Shares its serial with another tablet: unplug one"}}},
      {"a shared serial that is not ready names its transport id",
       "0123456789ABCDEF unauthorized usb:1-1 transport_id:3\n"
       "0123456789ABCDEF device model:Tab_C transport_id:4\n",
       {{"0123456789ABCDEF", "Tab C", "4"}},
       {{"0123456789ABCDEF", "unauthorized", "", "3",
         "[0123456789ABCDEF #3]  Unlock the tablet and allow USB debugging"}}},
      {"notices of the adb server are no tablets",
       "* daemon not running; starting now at tcp:5037\n"
       "* daemon started successfully\n"
       "adb server version (40) doesn't match this client (41); killing...\n"
       "List of devices attached\n"
       "R52N\tdevice\n",
       {{"R52N", "R52N"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const adb::DeviceList list = adb::parse_device_list("List of devices attached\n" + c.text);
    EXPECT_EQ(list.ready, c.ready);
    EXPECT_EQ(list.not_ready, c.not_ready);
    EXPECT_EQ(adb::parse_devices("List of devices attached\n" + c.text), c.ready);
  }
}

TEST(DeviceListText, NotReadyRowsFromAdbsOwnLines) {
  FakeAdb fake;
  fake.add_device("R52N", {}, "unauthorized");
  fake.add_device("R52M", QStringLiteral("SM_T510"), "offline");
  fake.add_device("0123456789ABCDEF", {}, NO_PERMISSIONS);
  fake.add_device("R52P", QStringLiteral("SM_T510"));
  const vek::Result<adb::Output> listed = adb::run_adb({"devices", "-l"});
  ASSERT_TRUE(listed) << listed.error().toStdString();
  const adb::DeviceList list = adb::parse_device_list(listed->out);
  EXPECT_EQ(list.ready, (QList<DeviceRecord>{{"R52P", "SM T510"}}));
  QStringList rows;
  for (const auto& d : list.not_ready) rows << d.row_text;
  EXPECT_EQ(rows, (QStringList{"[R52N]  Unlock the tablet and allow USB debugging",
                               "[R52M]  Offline: reconnect the cable",
                               "[0123456789ABCDEF]  No permission to use this USB device"}));
}

// Cheap tablets often all report one serial: each is reached by its transport id, and only it.
TEST(SharedSerial, EachTabletGetsItsOwnCommands) {
  FakeAdb fake;
  const QString shared = QStringLiteral("0123456789ABCDEF");
  fake.add_device(shared, QStringLiteral("Tab_A"));
  fake.add_device("R52N", QStringLiteral("Tab_B"));
  fake.add_device(shared, QStringLiteral("Tab_C")).transport_id = 12;
  fake.devices[0].responses.insert("shell getprop ro.product.name", answer("first\n", "", 0));
  fake.devices[1].responses.insert("shell getprop ro.product.name", answer("second\n", "", 0));
  fake.devices[2].responses.insert("shell getprop ro.product.name", answer("third\n", "", 0));
  fake.save();

  const QList<DeviceRecord> ready = adb::get_connected_devices();
  ASSERT_EQ(ready, (QList<DeviceRecord>{
                       {shared, "Tab A", "1"}, {"R52N", "Tab B"}, {shared, "Tab C", "12"}}));
  const struct {
    QStringList address;
    QString id;
    QString label;
    QString name;
    QString answer;
  } expected[] = {
      {{"-t", "1"},
       shared + "#1",
       "Tab A  [" + shared + " #1]",
       "Tab A [" + shared + " #1]",
       "first"},
      {{"-s", "R52N"}, "R52N", "Tab B  [R52N]", "Tab B [R52N]", "second"},
      {{"-t", "12"},
       shared + "#12",
       "Tab C  [" + shared + " #12]",
       "Tab C [" + shared + " #12]",
       "third"},
  };
  fake.clear_calls();
  for (int i = 0; i < 3; ++i) {
    const DeviceRecord& d = ready[i];
    SCOPED_TRACE(d.model.toStdString());
    EXPECT_EQ(adb::address_args(d), expected[i].address);
    EXPECT_EQ(adb::device_id(d), expected[i].id);
    EXPECT_EQ(adb::find_device(ready, expected[i].id), d);  // two share the serial: the id tells
    EXPECT_EQ(adb::get_device_label(d), expected[i].label);
    EXPECT_EQ(adb::device_name(d), expected[i].name);
    const vek::Result<adb::Output> r =
        adb::run_adb(*adb::address_args(d) + QStringList({"shell", "getprop", "ro.product.name"}));
    ASSERT_TRUE(r) << r.error().toStdString();
    EXPECT_EQ(r->code, 0) << r->err.toStdString();
    EXPECT_EQ(r->out, expected[i].answer);
    EXPECT_EQ(fake.calls().value(i),
              expected[i].address + QStringList({"shell", "getprop", "ro.product.name"}));
  }

  // The shared serial reaches neither, as adb refuses it; a gone transport id reaches none.
  // adb's refusals are answers: it ran to its end and said no.
  const vek::Result<adb::Output> by_serial =
      adb::run_adb({"shell", "getprop", "ro.product.name"}, shared);
  ASSERT_TRUE(by_serial) << by_serial.error().toStdString();
  EXPECT_EQ(by_serial->code, 1);
  EXPECT_EQ(by_serial->err, "error: more than one device/emulator");
  const vek::Result<adb::Output> gone =
      adb::run_adb({"-t", "5", "shell", "getprop", "ro.product.name"});
  ASSERT_TRUE(gone) << gone.error().toStdString();
  EXPECT_EQ(gone->code, 1);
  EXPECT_EQ(gone->err, "error: no device with transport id '5'");
}

// ---- one identity per tablet ----

// A tablet's id and name hold while it stays listed, whatever the tablets that share its serial
// do; the address follows the bench.
TEST(TabletIdentity, TheIdHoldsWhileTheTabletStaysListed) {
  FakeAdb fake;
  const QString s = QStringLiteral("0123456789ABCDEF");
  fake.add_device(s, QStringLiteral("Tab_A"));
  fake.add_device(s, QStringLiteral("Tab_B")).fault = "unplugged";
  fake.save();
  const auto listed = [] {
    QStringList out;
    for (const DeviceRecord& d : adb::get_connected_devices())
      out << adb::device_id(d) + " | " + adb::device_name(d) + " | " +
                 adb::address_args(d).value_or(QStringList{"?"}).join(' ');
    return out;
  };
  EXPECT_EQ(listed(), QStringList({s + " | Tab A [" + s + "] | -s " + s}));
  fake.devices[1].fault.clear();
  fake.save();
  EXPECT_EQ(listed(), QStringList({s + " | Tab A [" + s + "] | -t 1",
                                   s + "#2 | Tab B [" + s + " #2] | -t 2"}));
  const DeviceRecord a = adb::get_connected_devices().first();
  fake.devices[0].fault = "unplugged";
  fake.save();
  EXPECT_EQ(listed(), QStringList({s + "#2 | Tab B [" + s + " #2] | -s " + s}));
  // A job that still holds the tablet that left reaches it or nothing, never its twin.
  EXPECT_EQ(adb::address_args(a), QStringList({"-t", "1"}));
}

// After an adb restart a twin is found again by its USB port and reached on its new transport;
// one that adb lists with no port cannot be told from its twin, and gets nothing sent.
TEST(TabletIdentity, AfterAnAdbRestartNoCommandReachesTheOtherTwin) {
  for (const bool ports : {true, false}) {
    SCOPED_TRACE(ports ? "usb ports" : "no usb ports");
    FakeAdb fake;
    const QString s = QStringLiteral("0123456789ABCDEF");
    fake.add_device(s, QStringLiteral("Tab_A"));
    fake.add_device(s, QStringLiteral("Tab_B"));
    const QString getprop = "shell getprop ro.product.name";
    fake.devices[0].responses.insert(getprop, answer("first\n", "", 0));
    fake.devices[1].responses.insert(getprop, answer("second\n", "", 0));
    if (!ports) fake.devices[0].usb = fake.devices[1].usb = QString();
    fake.save();
    const QList<DeviceRecord> before = adb::get_connected_devices();
    ASSERT_EQ(before.size(), 2);
    const DeviceRecord b = before[1];
    EXPECT_EQ(adb::device_id(b), s + "#2");

    // The server restarts and numbers the transports the other way round.
    fake.devices[0].transport_id = 2;
    fake.devices[1].transport_id = 1;
    fake.save();
    adb::server_restarted();
    fake.clear_calls();
    const vek::Result<adb::Output> r = adb::run_adb_on(b, {"shell", "getprop", "ro.product.name"});
    QList<QStringList> sent;
    for (const QStringList& c : fake.calls())
      if (c.contains("getprop")) sent << c;
    const QList<DeviceRecord> after = adb::get_connected_devices();
    ASSERT_EQ(after.size(), 2);
    if (ports) {
      ASSERT_TRUE(r) << r.error().toStdString();
      EXPECT_EQ(r->out, "second");
      EXPECT_EQ(sent, (QList<QStringList>{{"-t", "1", "shell", "getprop", "ro.product.name"}}));
      EXPECT_EQ(adb::device_id(after[1]), s + "#2");
      EXPECT_EQ(adb::device_name(after[1]), "Tab B [" + s + " #2]");  // as when first listed
      EXPECT_EQ(after[1], b);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "The tablet was reconnected. Run the job on it again.");
      EXPECT_TRUE(sent.isEmpty());
      // Both are new to the tool now; neither takes an id a job may still hold.
      EXPECT_NE(adb::device_id(after[0]), s + "#2");
      EXPECT_NE(adb::device_id(after[1]), s + "#2");
      EXPECT_NE(adb::device_id(after[0]), adb::device_id(after[1]));
    }
  }
}

// A tablet that comes back on the port it left from keeps its id however long it was away, a
// not-ready row is named by the book as its ready row would be, and after a restart that swaps
// the transports each twin keeps its own id, ready or not.
TEST(TabletIdentity, ATwinBackOnItsPortKeepsItsIdAndNotReadyRowsUseTheBook) {
  adb::forget_identities();
  const QString s = QStringLiteral("0123456789ABCDEF");
  const auto read = [](const QString& lines) {
    return adb::read_device_list("List of devices attached\n" + lines);
  };
  const auto ids = [](const adb::DeviceList& list) {
    QStringList out;
    for (const DeviceRecord& d : list.ready) out << "ready " + adb::device_id(d);
    for (const adb::NotReadyDevice& d : list.not_ready) out << d.state + " " + adb::device_id(d);
    return out;
  };
  const QString a = s + " device usb:1-1 model:Tab_A transport_id:%1\n";
  const QString b = s + " %2 usb:1-2 model:Tab_B transport_id:%1\n";
  read(a.arg(1));
  EXPECT_EQ(ids(read(a.arg(1) + b.arg(2).arg("device"))),
            QStringList({"ready " + s, "ready " + s + "#2"}));
  // B goes for long, a bench's worth of other tablets come and go, B comes back on its port.
  read(a.arg(1));
  for (int i = 0; i < 50; ++i)
    read(a.arg(1) + QStringLiteral("T%1 device usb:2-%1 transport_id:%2\n").arg(i).arg(i + 10));
  EXPECT_EQ(ids(read(a.arg(1) + b.arg(90).arg("unauthorized"))),
            QStringList({"ready " + s, "unauthorized " + s + "#2"}));
  EXPECT_EQ(ids(read(a.arg(1) + b.arg(90).arg("device"))),
            QStringList({"ready " + s, "ready " + s + "#2"}));
  // adb restarts and numbers the transports the other way round; B is offline a while.
  adb::server_restarted();
  read({});
  EXPECT_EQ(ids(read(b.arg(1).arg("offline") + a.arg(2))),
            QStringList({"ready " + s, "offline " + s + "#2"}));
  // On another port it is another tablet.
  EXPECT_EQ(ids(read(a.arg(2) + QString(s + " device usb:1-3 transport_id:3\n"))),
            QStringList({"ready " + s, "ready " + s + "#3"}));
}

// ---- the captured runner ----

TEST(RunAdb, ArgumentsPassUnchangedAndChannelsComeBackTrimmed) {
  FakeAdb fake;
  fake.add_device("R52N");
  fake.device("R52N").responses.insert("shell echo 'a b';  x",
                                       answer("  out line\n\n", "\t err \n", 3));
  fake.save();

  const vek::Result<adb::Output> r = adb::run_adb({"shell", "echo", "'a b';", " x"}, "R52N");
  ASSERT_TRUE(r) << r.error().toStdString();
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->out, "out line");
  EXPECT_EQ(r->err, "err");

  ASSERT_TRUE(adb::run_adb({"devices", "-l"}, QString()));
  const QList<QStringList> calls = fake.calls();
  ASSERT_EQ(calls.size(), 2);
  // Each argument arrives as one, spaces and quotes untouched: no shell in between.
  EXPECT_EQ(calls[0], (QStringList{"-s", "R52N", "shell", "echo", "'a b';", " x"}));
  // An empty serial adds no "-s".
  EXPECT_EQ(calls[1], (QStringList{"devices", "-l"}));
}

// One garbled package name leaves the others readable; the garbled one, once decoded, is no
// valid package name and is refused by the package-name rule.
TEST(RunAdb, InvalidBytesInAPackageListAreReadLeniently) {
  FakeAdb fake;
  fake.add_device("R52N");
  fake.add_package("R52N", "com.good.one", {{"/data/app/one/base.apk", "1"}});
  fake.add_package("R52N", QStringLiteral("com.b") + vek::test::raw_byte(0xe9) + "d.app",
                   {{"/data/app/bad/base.apk", "2"}});
  fake.add_package("R52N", "com.good.two", {{"/data/app/two/base.apk", "3"}});

  const vek::Result<adb::Output> r =
      adb::run_adb({"shell", "pm", "list", "packages", "-3"}, "R52N");
  ASSERT_TRUE(r) << r.error().toStdString();
  ASSERT_EQ(r->code, 0) << r->err.toStdString();
  const QStringList packages = vek::cloner::parse_packages(r->out);
  EXPECT_EQ(packages, (QStringList{"com.good.one", "com.b\ufffdd.app", "com.good.two"}));
  QStringList valid;
  for (const QString& p : packages)
    if (vek::cloner::is_valid_package(p)) valid << p;
  EXPECT_EQ(valid, (QStringList{"com.good.one", "com.good.two"}));

  // The streamed runner reads the same bytes the same way.
  QStringList seen;
  const vek::Result<adb::StreamOutput> s = adb::run_adb_stream(
      {"shell", "pm", "list", "packages", "-3"}, "R52N", [&](const QString& l) { seen << l; });
  ASSERT_TRUE(s) << s.error().toStdString();
  EXPECT_EQ(s->code, 0);
  EXPECT_EQ(seen, (QStringList{"package:com.good.one", "package:com.b\ufffdd.app",
                               "package:com.good.two"}));
}

TEST(RunAdb, ProgramThatCannotRunFailsWithOneLine) {
  KeepLocation keep;
  QTemporaryDir dir;
  const QString missing = dir.filePath("nowhere/adb");
  const QString not_a_program = dir.filePath("adb");
  QFile f(not_a_program);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a program");
  f.close();  // and not executable

  adb::set_adb_location(missing);
  const vek::Result<adb::Output> r = adb::run_adb({"devices", "-l"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "adb not found at " + missing);
  EXPECT_FALSE(r.stopped());

  bool called = false;
  const vek::Result<adb::StreamOutput> s =
      adb::run_adb_stream({"pull", "/a", "/b"}, "R1", [&](const QString&) { called = true; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "adb not found at " + missing);
  EXPECT_FALSE(called);

  adb::set_adb_location(not_a_program);
  const vek::Result<adb::Output> bad = adb::run_adb({"devices"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().startsWith("adb could not be started at " + not_a_program + ": " + bad.detail()))
      << bad.error().toStdString();
  EXPECT_FALSE(bad.detail().isEmpty());  // the system's reason, also on its own
  EXPECT_FALSE(bad.error().contains('\n'));
  EXPECT_FALSE(adb::run_adb_stream({"devices"}));
}

TEST(RunAdb, TimeOutKillsAdbAndWhatItStarted) {
  FakeAdb fake;
  fake.add_device("R52N");
  fake.set_fault("R52N", "hang");  // adb and a child of its own sleep for 30 s

  const vek::Result<adb::Output> r = adb::run_adb({"shell", "dpm", "list"}, "R52N", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "adb timed out after 1s");
  EXPECT_FALSE(r.stopped());

  const auto pids = fake.pids();
  ASSERT_EQ(pids.size(), 2);
  for (const auto& [role, pid] : pids) {
    if (role == "hang")  // our own child: killed and reaped, no zombie left
      EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid))) << role.toStdString();
    else  // its child, which held our pipe: ended with the group
      EXPECT_TRUE(
          vek::test::wait_until([pid = pid] { return !vek::test::process_alive(pid); }, 5000))
          << role.toStdString();
  }
}

TEST(RunAdb, ReturnsWhenAdbExitsEvenIfAServerItStartedHoldsThePipe) {
  FakeAdb fake;
  fake.add_device("R52N", QStringLiteral("Galaxy_Tab_A"));
  fake.devices_fault = "daemon_holds_pipe";
  fake.save();

  const vek::Result<adb::Output> r = adb::run_adb({"devices", "-l"});
  ASSERT_TRUE(r) << r.error().toStdString();
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(adb::parse_devices(r->out), (QList<DeviceRecord>{{"R52N", "Galaxy Tab A"}}));
  const vek::Result<adb::StreamOutput> s = adb::run_adb_stream({"devices", "-l"});
  ASSERT_TRUE(s) << s.error().toStdString();
  EXPECT_EQ(s->code, 0);
  EXPECT_TRUE(s->output.startsWith("List of devices attached\nR52N")) << s->output.toStdString();

  // Both runs came back while the left-behind servers still hold the pipes.
  const auto pids = fake.pids();
  ASSERT_EQ(pids.size(), 2);
  for (const auto& p : pids) EXPECT_TRUE(vek::test::process_alive(p.second));
}

// ---- the streamed runner ----

TEST(RunAdbStream, CarriageReturnsEndLinesAndBlankLinesAreDropped) {
  FakeAdb fake;
  fake.add_device("R52N");
  auto& responses = fake.device("R52N").responses;
  responses.insert("shell progress", answer("a 10%\rb 20%\rfinal\n", "", 0));
  responses.insert("shell crlf", answer("one\r\ntwo\r\n\r\n\n   \r\t\nthree", "", 4));
  responses.insert("shell blank", answer("\n\r\n  \n\r", "", 0));
  responses.insert("shell both", answer("first\n", "second\n", 0));
  fake.save();

  QStringList seen;
  auto cb = [&](const QString& line) { seen << line; };

  const auto run = [](const QString& command, const std::function<void(const QString&)>& cb) {
    return adb::run_adb_stream({"shell", command}, "R52N", cb).value_or({-1, "(did not run)"});
  };

  adb::StreamOutput r = run("progress", cb);
  EXPECT_EQ(seen, (QStringList{"a 10%", "b 20%", "final"}));
  EXPECT_EQ(r.output, "a 10%\nb 20%\nfinal");
  EXPECT_EQ(r.code, 0);

  seen.clear();
  r = run("crlf", cb);
  EXPECT_EQ(seen, (QStringList{"one", "two", "three"}));  // CR LF once; unfinished tail kept
  EXPECT_EQ(r.code, 4);

  seen.clear();
  r = run("blank", cb);
  EXPECT_TRUE(seen.isEmpty());
  EXPECT_EQ(r.output, "");

  // Standard error joins the same stream, after what was written before it.
  r = run("both", {});
  EXPECT_EQ(r.output, "first\nsecond");
}

TEST(RunAdbStream, PullProgressRedrawsArriveAsLinesAcrossReads) {
  FakeAdb fake;
  fake.add_device("R52N");
  fake.add_file("R52N", "/data/app/x/base.apk", QByteArray(1000, 'x'));
  fake.device("R52N").pull_mode = "terminal";
  fake.device("R52N").pull_step_ms = 2;  // each redraw in a read of its own
  fake.save();
  QTemporaryDir dir;

  QStringList seen;
  const vek::Result<adb::StreamOutput> r =
      adb::run_adb_stream({"pull", "/data/app/x/base.apk", dir.path()}, "R52N",
                          [&](const QString& line) { seen << line; });
  ASSERT_TRUE(r) << r.error().toStdString();
  EXPECT_EQ(r->code, 0);
  ASSERT_EQ(seen.size(), 22);  // 0 % to 100 % in steps of 5, then the closing line
  EXPECT_EQ(seen[0], "[  0%] /data/app/x/base.apk");
  EXPECT_EQ(seen[9], "[ 45%] /data/app/x/base.apk");
  EXPECT_EQ(seen[20], "[100%] /data/app/x/base.apk");
  EXPECT_TRUE(seen[21].startsWith("/data/app/x/base.apk: 1 file pulled, 0 skipped."));
  EXPECT_EQ(r->output, seen.join('\n'));
  EXPECT_EQ(QFileInfo(dir.filePath("base.apk")).size(), 1000);
}

TEST(RunAdbStream, SilentHangIsStoppedAtTheBound) {
  FakeAdb fake;
  fake.add_device("R52N");
  fake.set_fault("R52N", "hang");
  adb::set_stream_silence_limit_ms(1000);
  const vek::Result<adb::StreamOutput> r =
      adb::run_adb_stream({"install", "-r", "/tmp/x.apk"}, "R52N");
  adb::set_stream_silence_limit_ms(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "adb gave no output for 1s and was stopped");
  EXPECT_FALSE(r.stopped());
  for (const auto& p : fake.pids())
    EXPECT_TRUE(
        vek::test::wait_until([pid = p.second] { return !vek::test::process_alive(pid); }, 5000));
}

// ---- Debian's real adb on a bench with no tablet ----

TEST(RealAdb, DeviceListReturnsWhileTheServerStartsOnAPrivatePort) {
  const QString real = QStringLiteral("/usr/bin/adb");
  if (!QFileInfo(real).isExecutable()) GTEST_SKIP() << "no adb at /usr/bin/adb";

  const quint16 port = vek::test::free_loopback_port();
  ASSERT_NE(port, 0);
  qputenv("ANDROID_ADB_SERVER_PORT", QByteArray::number(port));
  KeepLocation keep;
  adb::set_adb_location(real);

  // No server listens on the fresh port, so this call has to start one. The limit only turns a
  // hang into a failure here.
  const vek::Result<adb::Output> first = adb::run_adb({"devices", "-l"}, {}, 20);
  const QList<DeviceRecord> again = adb::get_connected_devices();
  const vek::Result<adb::Output> stop = adb::run_adb({"kill-server"}, {}, 20);

  qunsetenv("ANDROID_ADB_SERVER_PORT");

  ASSERT_TRUE(first) << first.error().toStdString();
  EXPECT_EQ(first->code, 0) << first->err.toStdString();
  EXPECT_TRUE(first->err.contains("daemon started successfully")) << first->err.toStdString();
  EXPECT_EQ(first->out, "List of devices attached");
  EXPECT_TRUE(adb::parse_devices(first->out).isEmpty());
  EXPECT_TRUE(again.isEmpty());
  ASSERT_TRUE(stop) << stop.error().toStdString();
  EXPECT_EQ(stop->code, 0) << stop->err.toStdString();
}
