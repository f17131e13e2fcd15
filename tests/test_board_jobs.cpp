// The relay-board jobs against the fake esptool, which answers per port and can hold a write:
// the detect pass, several boards written at once, Stop, boards left out, and a board flashed
// as it is plugged in.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core_helpers.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "fakes/fake_esptool_state.h"
#include "firmware/boards.h"
#include "firmware/esptool.h"
#include "jobs/detect.h"
#include "jobs/flash.h"
#include "paths.h"
#include "recording_reporter.h"

// Drives the relay-board jobs end to end and checks three things after each run: the result
// returned, what a RecordingReporter kept (log lines, blocks, rows, percents, outcomes), and the
// command lines the fake esptool logged. The BoardJobs fixture holds the build, the store that
// serves it and the fake tool. A test adjusts these first, then calls a job. Where a write has to
// be caught half way, a hold file keeps it there while another thread or job acts, and is removed
// afterwards. The plain tests run the bench, the board memory and the write meter with no tool at
// all.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

using namespace vek;
using jobs::Outcome;
using jobs::Phase;
using test::RecordingReporter;
using Line = RecordingReporter::Line;
using Lines = QList<Line>;
using Verdict = Outcome::Status;

namespace {

// Checked twice for an unplugged board: behind "  Failed: " in its log section, and bare as the
// reason of its outcome.
const QString UNPLUGGED =
    "A fatal error occurred: device reports readiness to read but returned no data (device "
    "disconnected or multiple access on port?)";

QString port(int i) {
  return QStringLiteral("/dev/ttyUSB%1").arg(i);
}
// Pads to two digits, so mac(3) ends in ":03". Equal widths make text order match number order,
// which the sorted comparison of recorded devices relies on.
QString mac(int i) {
  return QStringLiteral("5c:cf:7f:00:00:%1").arg(i, 2, 10, QLatin1Char('0'));
}

class BoardJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with an empty cache, so a build fetched by an earlier test cannot stand in
    // for the download this one expects.
    QDir(paths::firmware_cache_dir()).removeRecursively();
    // The length is given because the bytes include a zero: without it the array would end there,
    // after five bytes.
    QByteArray image("\xE9\x02\x02\x20\x04\x00\x10\x40", 8);
    image.append(QByteArray(64 * 1024, '\x5a'));
    // The quoted text is the tag served with these bytes. A test that publishes another build
    // gives new bytes and a new tag.
    store.set("/firmware/relay/firmware.bin", test::BlobAnswer::file(image, "\"relay-1\""));
    entry.folder = "ESP8266 relay board";
    entry.chip = "ESP8266";
    entry.version = "2.3";
    entry.files = {
        {"firmware.bin", store.url("/firmware/relay/firmware.bin"), std::nullopt, std::nullopt}};
    fake.set({{"chip", "ESP8266"}, {"step_ms", 2}});
    // Eight ports with a MAC each let records be matched to boards. Tests that set one of these
    // ports again and then look for its MAC pass the MAC again.
    for (int i = 0; i < 8; ++i) fake.set_port(port(i), {{"mac", mac(i)}});
  }

  // The board jobs write with this build; the boards on `ports` carry `chip`.
  jobs::BoardsInput input(const QList<int>& ports, int at_once, const QString& chip = "ESP8266") {
    // Starts with no erase, no board memory and no shared write limit. Tests that need one of
    // these set the field on the returned input before running the job.
    jobs::BoardsInput in{entry, {}, false, at_once, nullptr, nullptr};
    for (int i : ports) in.boards.append({port(i), chip});
    return in;
  }

  // The write runs of each port, by port.
  QHash<QString, int> writes() const {
    // Detect runs lack "write-flash" and are not counted, so a port that was only read has no
    // entry. Comparing the whole hash therefore also proves that no other port was written.
    QHash<QString, int> n;
    for (const QStringList& args : fake.run_args())
      if (args.contains("write-flash")) ++n[args[args.indexOf("--port") + 1]];
    return n;
  }

  // The block that holds a port's section, as it reached the log.
  static QList<jobs::LogLine> section(const RecordingReporter& r, const QString& head) {
    // Matches the heading exactly and returns the first such block. A missing section comes back
    // as an empty list, which is why several tests assert on its size before looking at its lines.
    for (const auto& block : r.blocks())
      if (!block.isEmpty() && block[0].message == head) return block;
    return {};
  }
  static QStringList texts(const QList<jobs::LogLine>& block) {
    QStringList out;
    for (const jobs::LogLine& l : block) out << l.message;
    return out;
  }

  test::BlobStore store;
  test::FakeEsptool fake;
  firmware::FirmwareEntry entry;
};

// ---- The detect pass ----------------------------------------------------------------------

TEST_F(BoardJobs, DetectPassNamesEachPortsChipInItsOwnSection) {
  // One pass meets all the cases: ports 0 and 3 answer with the default chip, port 1 with another
  // chip, and port 2 gives no serial data.
  fake.set_port(port(1), {{"chip", "ESP32"}});
  fake.set_port(port(2), {{"mode", "no_serial"}});
  RecordingReporter r;
  const jobs::DetectResult result =
      jobs::detect_boards({{port(0), port(1), port(2), port(3)}, 4, false, nullptr}, r);

  const struct {
    int port;
    Verdict status;
    std::optional<QString> chip;
    QString last_line;  // of its section
  } want[] = {
      {0, Verdict::Ok, "ESP8266", "Detected ESP8266 on /dev/ttyUSB0."},
      {1, Verdict::Ok, "ESP32", "Detected ESP32 on /dev/ttyUSB1."},
      {2, Verdict::Failed, std::nullopt,
       "  Could not connect: A fatal error occurred: Failed to connect to Espressif device: No "
       "serial data received."},
      {3, Verdict::Ok, "ESP8266", "Detected ESP8266 on /dev/ttyUSB3."},
  };
  ASSERT_EQ(result.boards.size(), 4);
  for (const auto& w : want) {
    SCOPED_TRACE(w.port);
    // Indexed by position: the boards come back in the order the ports were given, though four are
    // read at once and may finish in another order.
    const jobs::DetectedBoard& b = result.boards[w.port];
    EXPECT_EQ(b.port, port(w.port));
    EXPECT_EQ(b.status, w.status);
    EXPECT_EQ(b.chip, w.chip);
    const auto block = section(
        r, "\nConnecting to " + port(w.port) + ". If the board has a BOOT button, hold it now.");
    // A section has at least a heading, some tool output and a closing line. The checks below
    // index the second line and the last, so a shorter block has to stop the test here.
    ASSERT_GE(block.size(), 3);
    EXPECT_EQ(block[1].message, "    esptool v5.0.2");
    // Everything between the heading and the closing line is the tool's own output and stays dim.
    // Only the closing line carries the verdict's colour.
    for (int i = 1; i < block.size() - 1; ++i) EXPECT_EQ(block[i].kind, "dim");
    EXPECT_EQ(block.last().message, w.last_line);
    EXPECT_EQ(block.last().kind, w.status == Verdict::Ok ? "success" : "error");
    EXPECT_EQ(r.last_rows().value(port(w.port)), jobs::phase_of(w.status));
  }
  // The chip found is the model of each board's result, which no record keeps.
  for (const Outcome& o : r.results()) {
    // Port 1 was set to another chip, and port 2 never answered, so its model is empty rather than
    // a guess.
    EXPECT_EQ(o.model, o.device == port(1) ? "ESP32" : o.device == port(2) ? "" : "ESP8266");
    EXPECT_FALSE(o.recorded);
  }
  // The notes that follow every pass, once each.
  const Lines lines = r.lines();
  EXPECT_EQ(lines.mid(lines.size() - 2),
            Lines({{jobs::DOWNLOAD_MODE_NOTE, "dim"}, {jobs::CONNECT_HELP, "error"}}));
}

// ---- Several boards written at once ---------------------------------------------------------

TEST_F(BoardJobs, FourBoardsAtFourAreEachWrittenOnceWithTheirOwnSections) {
  RecordingReporter r;
  const jobs::BoardsResult result = jobs::flash_boards(input({0, 1, 2, 3}, 4), r);
  EXPECT_EQ(result.flashed, 4);
  EXPECT_EQ(result.total, 4);
  EXPECT_EQ(result.label, "Done. 4 of 4 flashed.");
  // Exact counts catch a board written twice as well as one missed.
  const QHash<QString, int> once{{port(0), 1}, {port(1), 1}, {port(2), 1}, {port(3), 1}};
  EXPECT_EQ(writes(), once);

  // The download is said once, before any board.
  const Lines lines = r.lines();
  // Fixed positions matter here: the heading and the download line come before any board's
  // section, however the four writes interleave.
  EXPECT_EQ(lines[0], Line("\nFlashing ESP8266 relay board onto the ESP8266.", "info"));
  EXPECT_EQ(lines[1], Line("  Ready: firmware.bin (checked)", "dim"));
  EXPECT_EQ(lines.last(), Line("Flashed 4 of 4 board(s).", "success"));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto block = section(r, "-- ESP8266 [" + port(i) + "] --");
    ASSERT_GE(block.size(), 3);
    EXPECT_EQ(block[0].kind, "info");
    EXPECT_EQ(block.last().message, "  Flashed");
    EXPECT_EQ(block.last().kind, "success");
    const QStringList mine = texts(block);
    EXPECT_TRUE(mine.contains("    Connected to ESP8266 on " + port(i) + ":"));
    EXPECT_TRUE(mine.contains("    MAC:                " + mac(i)));
    EXPECT_FALSE(mine.join('\n').contains("Writing at"));  // the redraws move the bar only
    // The boards write at the same time, so their output could get mixed. No section may mention
    // another board's port.
    for (int j = 0; j < 4; ++j)
      if (j != i) {
        EXPECT_FALSE(mine.join('\n').contains(port(j)));
      }
  }
  // Each board's record names it by its MAC and the build it got.
  QStringList recorded;
  for (const Outcome& o : r.results()) {
    EXPECT_EQ(o.status, Verdict::Ok);
    EXPECT_EQ(o.model, "ESP8266");
    EXPECT_EQ(o.subject, "ESP8266 relay board 2.3");
    recorded << o.device;
  }
  // Outcomes arrive as boards finish, an order that changes from run to run, so the names are
  // sorted before they are compared.
  recorded.sort();
  EXPECT_EQ(recorded, QStringList({mac(0), mac(1), mac(2), mac(3)}));

  // The bar covers the whole job and the label counts the boards; each row counts its write.
  QStringList labels;
  double last = 0;
  for (const auto& [fraction, label] : r.progress_reports()) {
    labels << label;
    if (label.startsWith("Writing ")) {
      // The first half of the bar belongs to what comes before the writes, so no "Writing" label
      // may appear below 0.5.
      EXPECT_GE(fraction, 0.5);
      last = fraction;
    }
  }
  EXPECT_EQ(last, 1.0);
  EXPECT_TRUE(labels.contains("Writing 4 board(s)... 0 of 4 done."));
  // The first number counts the boards still to finish and the second those done: with 3 of 4
  // done, 1 is left.
  EXPECT_TRUE(labels.contains("Writing 1 board(s)... 3 of 4 done."));
  EXPECT_EQ(r.percents().value(port(2)).last(), 100);
  EXPECT_EQ(r.last_rows().value(port(2)), Phase::Ok);
}

TEST_F(BoardJobs, AFailingBoardAndOneUnpluggedMidWriteAreNamedInPanelOrder) {
  // Two different ways to fail in one run: port 3's tool reports an error at 50, and port 1
  // disappears at 30. Ports 0 and 2 must finish regardless.
  fake.set_port(port(3), {{"mode", "fail_write"}, {"fail_at", 50}, {"mac", mac(3)}});
  fake.set_port(port(1), {{"unplug_at", 30}, {"mac", mac(1)}});
  RecordingReporter r;
  const jobs::BoardsResult result = jobs::flash_boards(input({0, 1, 2, 3}, 4), r);
  EXPECT_EQ(result.flashed, 2);
  EXPECT_EQ(result.label, "Done. 2 of 4 flashed.");
  // The failed ports are listed in the order the boards were given, 1 before 3, and not in the
  // order they failed.
  EXPECT_EQ(r.lines().mid(r.lines().size() - 2),
            Lines({{"Flashed 2 of 4 board(s).", "warn"},
                   {"Failed on: /dev/ttyUSB1, /dev/ttyUSB3", "warn"}}));
  EXPECT_EQ(section(r, "-- ESP8266 [" + port(1) + "] --").last().message, "  Failed: " + UNPLUGGED);
  EXPECT_EQ(section(r, "-- ESP8266 [" + port(3) + "] --").last().message,
            "  Failed: A fatal error occurred: The chip stopped responding.");
  for (const Outcome& o : r.results()) {
    // Failed boards are still named by MAC, because both failures came during the write, after the
    // chip had been read.
    const bool bad = o.device == mac(1) || o.device == mac(3);
    EXPECT_EQ(o.status, bad ? Verdict::Failed : Verdict::Ok) << o.device.toStdString();
    if (o.device == mac(1)) {
      EXPECT_EQ(o.reason, UNPLUGGED);
    }
  }
  EXPECT_EQ(r.last_rows().value(port(1)), Phase::Failed);
  EXPECT_EQ(r.last_rows().value(port(0)), Phase::Ok);
}

// A build that cannot be had touches no board: each reads "Not started" with what kept the
// build, on the boards bench and on the one-board page alike.
TEST_F(BoardJobs, ABuildThatCannotBeHadLeavesEveryBoardNotStartedWithItsCause) {
  store.set("/firmware/relay/firmware.bin", test::BlobAnswer::error(404));
  // The cause is nested: the job's own label, then the file's name, then the address with the
  // server's status. The store's url is used because the address is only known at run time.
  const QString why = "Download failed. Could not download firmware.bin. Could not download " +
                      store.url("/firmware/relay/firmware.bin") +
                      ": the server answered with status 404.";

  RecordingReporter r;
  const jobs::BoardsResult result = jobs::flash_boards(input({0, 1}, 4), r);
  EXPECT_EQ(result.flashed, 0);
  EXPECT_EQ(result.label, "Download failed.");
  EXPECT_TRUE(writes().isEmpty());
  EXPECT_EQ(r.lines().last(), Line("Flashed 0 of 2 board(s).", "warn"));
  // Without this count an empty list would pass the loop below unchecked.
  ASSERT_EQ(r.results().size(), 2);
  for (const Outcome& o : r.results()) {
    EXPECT_EQ(o.status, Verdict::NotStarted) << o.device.toStdString();
    EXPECT_EQ(o.reason, why);
  }
  EXPECT_EQ(r.last_rows().value(port(0)), Phase::NotStarted);
  EXPECT_EQ(r.last_rows().value(port(1)), Phase::NotStarted);

  RecordingReporter one;
  // The one-board job must give the same status and the same reason text as the bench, so both are
  // compared with one string.
  const jobs::FlashResult alone = jobs::flash_board({entry, "ESP8266", port(2)}, one);
  EXPECT_EQ(alone.label, "Download failed.");
  ASSERT_EQ(one.results().size(), 1);
  EXPECT_EQ(one.results()[0].status, Verdict::NotStarted);
  EXPECT_EQ(one.results()[0].reason, why);
  EXPECT_TRUE(writes().isEmpty());
}

// Stop ends every esptool under way at once, whole; boards never started are counted.
TEST_F(BoardJobs, StopMidWriteEndsEveryEsptoolWithinASecond) {
  // At four, every board is in its write when Stop comes: 4 stopped, 0 not started. At two, the
  // other two are still waiting for their turn: 2 stopped, 2 not started.
  for (int at_once : {4, 2}) {
    SCOPED_TRACE(at_once);
    // The fake's run log is cleared so that the second pass is judged by its own processes and not
    // by those of the first.
    QFile::remove(fake.path("runs.jsonl"));
    const QString hold = fake.touch("hold_write");
    // While the hold file exists a write stalls at 40, so Stop is sure to land in the middle of it
    // however fast the machine is.
    fake.set({{"chip", "ESP8266"}, {"hold_write", hold}, {"hold_at", 40}});
    RecordingReporter r;
    QElapsedTimer pressed;
    // flash_boards blocks its caller, so Stop has to come from another thread. It waits until as
    // many ports as may run at once have reported a percent, which means each of them is really
    // writing.
    std::thread press([&] {
      test::wait_until([&] { return r.percents().size() == at_once; }, 10000);
      pressed.start();
      r.stop = true;
    });
    const jobs::BoardsResult result = jobs::flash_boards(input({0, 1, 2, 3}, at_once), r);
    // Joined before the timer is read, since the other thread starts it. The time covers
    // everything from the press to the job's return.
    press.join();
    EXPECT_LT(pressed.elapsed(), 1000);
    EXPECT_EQ(result.label, "Stopped.");
    for (qint64 pid : fake.pids())
      EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(pid); }, 1000)) << pid;
    // The hold is lifted only after the processes are gone, which proves that Stop ended them and
    // not the end of the hold.
    QFile::remove(hold);

    int stopped = 0, not_started = 0;
    for (const Outcome& o : r.results()) {
      // Each comparison adds 1 when true and 0 when false.
      stopped += o.status == Verdict::Stopped;
      not_started += o.status == Verdict::NotStarted;
    }
    EXPECT_EQ(stopped, at_once);
    EXPECT_EQ(not_started, 4 - at_once);
    const auto block = section(r, "-- ESP8266 [" + port(0) + "] --");
    ASSERT_FALSE(block.isEmpty());
    EXPECT_EQ(block.last().message, "  Stopped: flash this board again before use.");
    EXPECT_EQ(block.last().kind, "warn");
    EXPECT_EQ(r.last_rows().value(port(0)), Phase::Stopped);
    const Lines lines = r.lines();
    // The line that counts boards not started appears only when there are some, so the pass at
    // four has nothing to check here.
    if (at_once == 2) {
      EXPECT_EQ(lines[lines.size() - 2], Line("Stopped: 2 board(s) not started.", "warn"));
      EXPECT_EQ(r.last_rows().value(port(3)), Phase::NotStarted);
    }
    EXPECT_EQ(lines.last(), Line("Flashed 0 of 4 board(s).", "warn"));  // no "Failed on:"
  }
}

// A build published while a board is written: another job fetches it into the cache, and the
// board still gets the very bytes it was checked against.
TEST_F(BoardJobs, ABuildPublishedDuringAWriteChangesNothingWritten) {
  // Builds the same header and size as the fixture's image with a chosen fill. Filled with 0x5a it
  // equals the served build byte for byte, so its digest stands for the old build and 0x3c for the
  // new one.
  const auto image = [](char fill) {
    QByteArray bytes("\xE9\x02\x02\x20\x04\x00\x10\x40", 8);
    return bytes + QByteArray(64 * 1024, fill);
  };
  const auto digest = [](const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  };
  const QString hold = fake.touch("hold_write");
  // Only port 0 is held. Port 1 can finish its whole job while port 0 waits in mid-write.
  fake.set_port(port(0), {{"mac", mac(0)}, {"hold_write", hold}});
  RecordingReporter writing;
  std::thread first([&] { jobs::flash_boards(input({0}, 1), writing); });
  // A first percent means port 0 has its build and is writing it. Publishing the new build sooner
  // could let port 0 fetch that one, and the test would prove nothing.
  ASSERT_TRUE(test::wait_until([&] { return !writing.percents().isEmpty(); }, 10000));
  store.set("/firmware/relay/firmware.bin", test::BlobAnswer::file(image('\x3c'), "\"relay-2\""));
  RecordingReporter fetching;
  const jobs::BoardsResult second = jobs::flash_boards(input({1}, 1), fetching);
  // Released only after the second job has fetched and written the new build, so the cache changes
  // while port 0 is still writing.
  QFile::remove(hold);
  first.join();
  EXPECT_EQ(second.flashed, 1);
  QHash<QString, QString> written;
  // The fake reports a digest of the bytes each port received, so the comparison is with what
  // reached the board and not with what the job says it sent.
  for (const auto& [board, sha] : fake.written()) written.insert(board, sha);
  EXPECT_EQ(written.value(port(0)), digest(image('\x5a')));
  EXPECT_EQ(written.value(port(1)), digest(image('\x3c')));
}

TEST_F(BoardJobs, ABoardOfAnotherChipIsLeftOut) {
  jobs::BoardsInput in = input({0, 1, 2}, 4);
  in.boards[1].chip = "ESP32";
  // Which ports would be written is known before the job runs, and must agree with what it then
  // does.
  EXPECT_EQ(jobs::ports_written(in), QStringList({port(0), port(2)}));
  RecordingReporter r;
  const jobs::BoardsResult result = jobs::flash_boards(in, r);
  EXPECT_EQ(r.lines().value(0), Line("Left out: /dev/ttyUSB1 is an ESP32.", "warn"));
  EXPECT_EQ(result.flashed, 2);
  // A board left out for its chip is not part of the total: three were given, but the result reads
  // 2 of 2.
  EXPECT_EQ(result.total, 2);
  EXPECT_EQ(r.lines().last(), Line("Flashed 2 of 2 board(s).", "success"));
  EXPECT_FALSE(writes().contains(port(1)));
  EXPECT_EQ(r.last_rows().value(port(1)), Phase::NotStarted);
  // The left-out board was never read, so it goes by its port. The two written boards go by their
  // MACs. The map turns either name back into the port the outcome must carry.
  const QHash<QString, QString> by_name{{port(1), port(1)}, {mac(0), port(0)}, {mac(2), port(2)}};
  for (const Outcome& o : r.results()) {
    EXPECT_EQ(o.port, by_name.value(o.device)) << o.device.toStdString();  // each keeps its port
    if (o.device == port(1)) {
      EXPECT_EQ(o.status, Verdict::NotStarted);
    }
  }
}

// ---- The bench and a board flashed as it is plugged in ------------------------------------

TEST(BoardBench, FollowsPortsAndForgetsTheChipOfABoardPulledOut) {
  firmware::BoardBench bench;
  // follow returns the ports that are new since the last list. The first list is only the starting
  // point, so boards already plugged in do not count as arrivals.
  EXPECT_TRUE(bench.follow({{"COM4", QString("CP2102")}, {"COM7", std::nullopt}}).isEmpty());
  // A port with no description still gets a readable label.
  EXPECT_EQ(bench.boards().value(1).label, "COM7 - Unknown Device");
  EXPECT_FALSE(bench.first_chip());
  bench.set_chip("COM7", QString("ESP32"));
  bench.set_chip("COM4", QString("ESP8266"));
  bench.set_chip("COM9", QString("ESP8266"));  // gone before its answer came
  EXPECT_FALSE(bench.has("COM9"));
  EXPECT_EQ(bench.first_chip(), QString("ESP8266"));  // the first in list order

  // COM4 is missing from this list, so its chip goes with it, and COM7's ESP32 becomes the first
  // one known.
  EXPECT_EQ(bench.follow({{"COM7", std::nullopt}, {"COM9", std::nullopt}}), QStringList{"COM9"});
  EXPECT_EQ(bench.first_chip(), QString("ESP32"));
  EXPECT_EQ(bench.follow({{"COM4", std::nullopt}, {"COM7", std::nullopt}}), QStringList{"COM4"});
  EXPECT_FALSE(bench.chip("COM4"));  // plugged in again: a board not yet detected
  EXPECT_EQ(bench.chip("COM7"), QString("ESP32"));

  // COM4 is ticked but has no chip since it came back, so only COM7 is picked.
  const QList<firmware::Board> picked = firmware::detected_boards(bench.boards(), {"COM4", "COM7"});
  ASSERT_EQ(picked.size(), 1);
  EXPECT_EQ(picked[0].port, "COM7");
}

TEST_F(BoardJobs, ANewBoardIsFlashedOnItsOwnOnlyWhileAsked) {
  firmware::BoardBench bench;
  // Port 0 is there from the start and so never appears as new.
  bench.follow({{port(0), std::nullopt}});
  // Takes the full list of ports now present, not just the added one, and returns those that
  // appeared.
  const auto plug = [&](const QList<int>& ports) {
    QList<firmware::PortRecord> list;
    for (int i : ports) list.append({port(i), std::nullopt});
    return bench.follow(list);
  };
  // Not asked: a board plugged in is only listed.
  QStringList appeared = plug({0, 1});
  // The first flag is whether flashing on arrival was asked for, the second whether a build is
  // chosen. A port is returned only if both hold and it is both new and ticked.
  EXPECT_TRUE(firmware::flash_on_arrival(appeared, {port(0), port(1)}, false, true).isEmpty());
  // Asked, but no build chosen; asked with a build, but the port was unticked before.
  appeared = plug({0, 1, 2});
  EXPECT_TRUE(firmware::flash_on_arrival(appeared, {port(2)}, true, false).isEmpty());
  EXPECT_TRUE(firmware::flash_on_arrival(appeared, {port(0)}, true, true).isEmpty());
  // The decision alone starts no tool. Not even a detect has run up to this point.
  EXPECT_TRUE(fake.runs().isEmpty());

  // Asked: the board is detected and written in a section and record of its own.
  appeared = plug({0, 1, 2, 3});
  const QStringList go = firmware::flash_on_arrival(appeared, {port(3)}, true, true);
  ASSERT_EQ(go, QStringList{port(3)});
  RecordingReporter r;
  const jobs::ArrivalResult result = jobs::flash_arrival({entry, go[0], true, nullptr, nullptr}, r);
  EXPECT_EQ(result.detected.chip, QString("ESP8266"));
  ASSERT_TRUE(result.flashed);
  EXPECT_EQ(result.flashed->flashed, 1);
  EXPECT_EQ(writes(), (QHash<QString, int>{{port(3), 1}}));
  // The write comes after the detect, so it is the last run logged. The erase asked for in the
  // input must reach its command line.
  EXPECT_TRUE(fake.run_args().last().contains("--erase-all"));
  const auto block = section(r, "-- ESP8266 [" + port(3) + "] --");
  ASSERT_FALSE(block.isEmpty());
  EXPECT_EQ(block.last().message, "  Flashed");
  ASSERT_EQ(r.results().size(), 2);  // the detect's, then the write's
  EXPECT_EQ(r.results()[1].device, mac(3));
  EXPECT_EQ(r.results()[1].status, Verdict::Ok);
  QList<Phase> phases;
  for (const auto& row : r.rows()) phases << row.phase;
  // The same row goes through waiting, working and ok twice: once for the detect and once for the
  // write.
  EXPECT_EQ(phases, (QList<Phase>{Phase::Waiting, Phase::Working, Phase::Ok, Phase::Waiting,
                                  Phase::Working, Phase::Ok}));

  // A board of another chip is detected and left alone.
  fake.set_port(port(4), {{"chip", "ESP32"}});
  RecordingReporter other;
  const jobs::ArrivalResult left =
      jobs::flash_arrival({entry, port(4), true, nullptr, nullptr}, other);
  EXPECT_EQ(left.detected.chip, QString("ESP32"));
  // Holds no result at all, rather than one counting zero boards, because no write was attempted.
  EXPECT_FALSE(left.flashed);
  EXPECT_EQ(other.lines().last(), Line("Left out: /dev/ttyUSB4 is an ESP32.", "warn"));
  EXPECT_FALSE(writes().contains(port(4)));
}

}  // namespace

// ---- Each board written once, the page's limit, every ticked board named ------------------

namespace {

// A clock the test moves by hand.
struct HandClock {
  // Shared, so a clock already handed to a memory sees later changes. It is atomic because jobs
  // may read the time from other threads.
  std::shared_ptr<std::atomic<qint64>> ms = std::make_shared<std::atomic<qint64>>(0);
  firmware::BoardMemory::Clock clock() const {
    // The lambda holds its own reference to the counter, so it stays valid even if it outlives
    // this struct.
    return [ms = ms] { return ms->load(); };
  }
};

}  // namespace

TEST(BoardMemory, RemembersAWrittenBoardWhilePluggedAndThirtySecondsAfter) {
  HandClock t;
  firmware::BoardMemory memory(t.clock());
  memory.written(port(0), mac(0), "relay 2.3");
  EXPECT_EQ(memory.mac_on(port(0)), mac(0));
  EXPECT_EQ(memory.written_build(mac(0)), "relay 2.3");
  // After a write the chip is taken to have been reset out of its loader. The next connection must
  // then reset it again before talking to it.
  EXPECT_TRUE(memory.left_loader(mac(0)));
  *t.ms = 600000;  // plugged in all along
  EXPECT_EQ(memory.written_build(mac(0)), "relay 2.3");

  // Pulled (or re-enumerating): remembered for 30 s from the list that no longer has it.
  memory.follow({});
  // The link from port to board ends as soon as the port is gone, while what was written to the
  // board is still kept.
  EXPECT_FALSE(memory.mac_on(port(0)));
  *t.ms += firmware::BoardMemory::KEEP_MS - 1;
  // One millisecond short of the limit, the board is still remembered.
  EXPECT_EQ(memory.written_build(mac(0)), "relay 2.3");
  // Back, and read by a detect: plugged in again, so kept; the detect left it in its loader.
  memory.follow({port(0)});
  // The board turns up on port 1 although it was last known on port 0: memory follows the MAC, and
  // the port it is on is updated.
  memory.seen(port(1), mac(0));
  EXPECT_FALSE(memory.left_loader(mac(0)));
  *t.ms += 5 * firmware::BoardMemory::KEEP_MS;
  // Five times the limit passes with the board plugged in. The time only runs while it is away.
  EXPECT_EQ(memory.written_build(mac(0)), "relay 2.3");
  EXPECT_EQ(memory.mac_on(port(1)), mac(0));

  // Pulled for 30 s: forgotten.
  memory.follow({});
  *t.ms += firmware::BoardMemory::KEEP_MS;
  // The limit itself already counts as too long: kept at KEEP_MS - 1, forgotten at KEEP_MS.
  EXPECT_FALSE(memory.written_build(mac(0)));
  EXPECT_FALSE(memory.left_loader(mac(0)));
}

TEST(BoardBench, TheBuildsAreForTheChipMostTickedDetectedBoardsCarry) {
  const auto board = [](int i, std::optional<QString> chip) {
    return firmware::Board{port(i), port(i), std::move(chip)};
  };
  // The list order is the panel order, which settles ties. Port 3 has no chip yet.
  const QList<firmware::Board> bench{board(0, "ESP32"), board(1, "ESP8266"), board(2, "ESP8266"),
                                     board(3, std::nullopt), board(4, "ESP32")};
  // In the first case one ESP32 stands against two ESP8266, so ESP8266 wins and port 0 is named as
  // left out. Port 3 neither votes nor is left out, since its chip is unknown. With only port 3
  // ticked there is no chip to choose.
  const struct {
    QStringList ticked;
    std::optional<QString> chip;
    QStringList left_out;
  } cases[] = {
      {{port(0), port(1), port(2), port(3)}, "ESP8266", {port(0) + " (ESP32)"}},
      {{port(0), port(1)}, "ESP32", {port(1) + " (ESP8266)"}},  // a tie: panel order
      {{port(1), port(2), port(3)}, "ESP8266", {}},             // the odd one unticked
      {{port(0), port(1), port(4)}, "ESP32", {port(1) + " (ESP8266)"}},
      {{port(3)}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticked.join(' ').toStdString());
    const firmware::ListChip got = firmware::list_chip(bench, c.ticked);
    EXPECT_EQ(got.chip, c.chip);
    EXPECT_EQ(got.left_out, c.left_out);
  }
}

TEST(WriteMeter, ThreeFilesMakeOnePassWeightedByTheirSizes) {
  // The sizes add up to 8000, so the files are worth 1/8, 3/8 and 4/8 of the bar.
  jobs::WriteMeter meter({1000, 3000, 4000});
  QList<double> seen;
  // feed gets only the fraction within the current file. A fall from 1.0 back to 0.0 marks the
  // next file, and the whole must stay level there instead of dropping.
  for (int file = 0; file < 3; ++file)
    for (double f : {0.0, 0.25, 0.5, 0.93, 1.0}) seen << meter.feed(f);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Five readings per file: index 4 is the end of the first file, 0.125, and index 7 is the middle
  // of the second, 2500 / 8000 = 0.3125.
  EXPECT_DOUBLE_EQ(seen[4], 1000.0 / 8000);  // the first file done
  EXPECT_DOUBLE_EQ(seen[7], (1000 + 1500) / 8000.0);
  EXPECT_DOUBLE_EQ(seen.last(), 1.0);
}

TEST_F(BoardJobs, ARetryWritesOnlyTheFailedBoardAndNamesTheOthersFlashed) {
  // After a write the fake chip runs its firmware, so a later connection that expected it to be in
  // the loader would fail.
  fake.set({{"chip", "ESP8266"}, {"step_ms", 2}, {"runs_after_write", true}});
  for (int i = 0; i < 3; ++i) fake.set_port(port(i), {{"mac", mac(i)}});
  fake.set_port(port(1), {{"mac", mac(1)}, {"mode", "fail_write"}});
  jobs::BoardsInput in = input({0, 1, 2}, 3);
  // Both runs use this same memory, which is how the second one knows what ports 0 and 2 already
  // carry.
  in.memory = std::make_shared<firmware::BoardMemory>();
  in.limit = std::make_shared<jobs::WriteSlots>(3);
  RecordingReporter first;
  EXPECT_EQ(jobs::flash_boards(in, first).flashed, 2);

  // Setting the port again without the mode ends the failure, so the retry can succeed.
  fake.set_port(port(1), {{"mac", mac(1)}});
  RecordingReporter again;
  const jobs::BoardsResult result = jobs::flash_boards(in, again);
  // Counts both runs. Port 1's failed attempt is a write run too, so it reads 2, while the others
  // stay at 1.
  EXPECT_EQ(writes(), (QHash<QString, int>{{port(0), 1}, {port(1), 2}, {port(2), 1}}));
  // Boards that already carry the build count as flashed: one written now and two remembered make
  // 3.
  EXPECT_EQ(result.flashed, 3);
  EXPECT_EQ(result.label, "Done. 3 of 3 flashed.");
  EXPECT_EQ(again.lines().last(), Line("Flashed 3 of 3 board(s).", "success"));
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    // The section is just the heading and the notice. Any tool output here would mean the board
    // had been touched.
    EXPECT_EQ(texts(section(again, "-- ESP8266 [" + port(i) + "] --")),
              QStringList({"-- ESP8266 [" + port(i) + "] --",
                           "  Already flashed with ESP8266 relay board."}));
    EXPECT_EQ(section(again, "-- ESP8266 [" + port(i) + "] --").last().kind, "success");
    EXPECT_EQ(again.last_rows().value(port(i)), Phase::Ok);
  }
  // Only the board written now gets a record; the others' first records stand.
  QStringList recorded;
  for (const Outcome& o : again.results())
    if (o.recorded) recorded << o.device + " " + jobs::status_text(o.status);
  EXPECT_EQ(recorded, QStringList{mac(1) + " ok"});

  // Another build on boards whose chips already run their firmware: reset into the loader
  // first, never a failure to connect.
  in.entry.version = "2.4";
  RecordingReporter other;
  EXPECT_EQ(jobs::flash_boards(in, other).flashed, 3);
  // The last three runs are this job's, one per board.
  for (const QStringList& args : fake.run_args().mid(fake.run_args().size() - 3))
    EXPECT_EQ(args[args.indexOf("--before") + 1], "default-reset");
}

TEST_F(BoardJobs, ABoardThatReEnumeratesAfterItsWriteIsNotWrittenAgain) {
  fake.set({{"chip", "ESP8266"}, {"step_ms", 2}, {"runs_after_write", true}});
  fake.set_port(port(0), {{"mac", mac(0)}});
  HandClock t;
  auto memory = std::make_shared<firmware::BoardMemory>(t.clock());
  // One input serves all three arrivals, so the memory and the limit carry over between them.
  const jobs::ArrivalInput in{entry, port(0), false, memory, std::make_shared<jobs::WriteSlots>(2)};
  RecordingReporter first;
  ASSERT_TRUE(jobs::flash_arrival(in, first).flashed);
  // Its port drops for two seconds after the reset, and comes back.
  memory->follow({});
  *t.ms += 2000;
  memory->follow({port(0)});
  RecordingReporter back;
  const jobs::ArrivalResult result = jobs::flash_arrival(in, back);
  ASSERT_TRUE(result.flashed);
  // The arrival reports the board as flashed although nothing was written this time. The count of
  // write runs below shows the difference.
  EXPECT_EQ(result.flashed->flashed, 1);
  EXPECT_EQ(writes().value(port(0)), 1);
  EXPECT_TRUE(back.lines().contains(Line("Flashed 1 of 1 board(s).", "success")));
  EXPECT_EQ(texts(section(back, "-- ESP8266 [" + port(0) + "] --")).last(),
            "  Already flashed with ESP8266 relay board.");
  // Neither the new detect nor the skipped write adds a record, so the one from the first write
  // stands alone.
  for (const Outcome& o : back.results()) EXPECT_FALSE(o.recorded);

  // Plugged in again after more than 30 s away: written again.
  memory->follow({});
  *t.ms += firmware::BoardMemory::KEEP_MS;
  // The board is back only after the full limit, so it counts as a different visit and the build
  // is written once more.
  memory->follow({port(0)});
  RecordingReporter later;
  jobs::flash_arrival(in, later);
  EXPECT_EQ(writes().value(port(0)), 2);
}

TEST_F(BoardJobs, FourArrivalsWithTheLimitAtTwoNeverWriteMoreThanTwoAtOnce) {
  const QString hold = fake.touch("hold_write");
  fake.set({{"chip", "ESP8266"}, {"step_ms", 2}, {"hold_write", hold}});
  for (int i = 0; i < 4; ++i) fake.set_port(port(i), {{"mac", mac(i)}});
  auto memory = std::make_shared<firmware::BoardMemory>();
  // Each arrival is a job of its own, so only this shared object can keep the four together from
  // writing too many at once.
  auto limit = std::make_shared<jobs::WriteSlots>(2);
  // Each thread gets its own reporter, so the jobs do not share recorded state.
  std::array<RecordingReporter, 4> reporters;
  std::vector<std::thread> arrivals;
  // The index is captured by value because the loop changes it while the threads run. The rest is
  // shared by reference and outlives them.
  for (int i = 0; i < 4; ++i)
    arrivals.emplace_back([&, i] {
      jobs::flash_arrival({entry, port(i), false, memory, limit}, reporters[i]);
    });
  // Counts the write commands started, finished or not, so it shows at once if a third one gets
  // through.
  const auto write_runs = [&] {
    int n = 0;
    for (const QStringList& args : fake.run_args()) n += args.contains("write-flash");
    return n;
  };
  ASSERT_TRUE(test::wait_until([&] { return write_runs() == 2; }));
  // The two writes are held, so the count can only rise if the limit fails. The pause gives a
  // third write time to show itself.
  QThread::msleep(500);
  EXPECT_EQ(write_runs(), 2);
  EXPECT_EQ(limit->in_use(), 2);
  // The hold has to go before the joins: the two held writes would otherwise keep their slots and
  // the other two arrivals would never get one.
  QFile::remove(hold);
  for (std::thread& a : arrivals) a.join();
  EXPECT_EQ(writes(),
            (QHash<QString, int>{{port(0), 1}, {port(1), 1}, {port(2), 1}, {port(3), 1}}));
  EXPECT_EQ(limit->in_use(), 0);
}

TEST_F(BoardJobs, TickedBoardsNotYetDetectedAreDetectedFirstAndNoneGoesUnnamed) {
  fake.set_port(port(2), {{"mode", "no_serial"}});
  jobs::BoardsInput in = input({0}, 4);
  // An empty chip means the board is ticked but not yet detected. Port 1 will answer and port 2
  // will not.
  in.boards.append({port(1), QString()});
  in.boards.append({port(2), QString()});
  RecordingReporter r;
  const jobs::BoardsResult result = jobs::flash_boards(in, r);
  EXPECT_EQ(writes(), (QHash<QString, int>{{port(0), 1}, {port(1), 1}}));
  EXPECT_EQ(result.flashed, 2);
  // Unlike a board left out for its chip, one that could not be detected counts in the total and
  // is named as failed.
  EXPECT_EQ(result.total, 3);
  EXPECT_TRUE(r.lines().contains(Line("Detected ESP8266 on /dev/ttyUSB1.", "success")));
  // The heading has no chip name, since none was found for this board.
  EXPECT_EQ(texts(section(r, "-- [" + port(2) + "] --")).last(),
            "  Not written: the board was not detected.");
  EXPECT_EQ(r.lines().mid(r.lines().size() - 2),
            Lines({{"Flashed 2 of 3 board(s).", "warn"}, {"Failed on: /dev/ttyUSB2", "warn"}}));
  EXPECT_EQ(r.last_rows().value(port(2)), Phase::Failed);
}

TEST_F(BoardJobs, AThreeFileBuildsRowCountsOnceFromZeroToAHundred) {
  // Seven bytes are given with their length because of the zero among them. The eighth is appended
  // from the argument.
  const auto image = [](quint8 entry_hi) {
    QByteArray b("\xE9\x03\x02\x20\x00\x10\x08", 7);
    b.append(char(entry_hi));
    return b + QByteArray(40 * 1024, '\x11');
  };
  QByteArray table = QByteArray("\xAA\x50\x01\x02", 4) + QByteArray(28, '\0');
  // 4 + 28 bytes come first, then filler up to 0xC00, which is 3072 bytes in all. That makes this
  // file much smaller than the two images.
  table += QByteArray(0xC00 - table.size(), '\xff');
  store.set("/esp32/bootloader.bin", test::BlobAnswer::file(image(0x40), "\"b\""));
  store.set("/esp32/partitions.bin", test::BlobAnswer::file(table, "\"p\""));
  // Two images end to end, so this file has twice the bootloader's size and the three files weigh
  // differently on the bar.
  store.set("/esp32/firmware.bin", test::BlobAnswer::file(image(0x40) + image(0x40), "\"f\""));
  entry.folder = "esp32-relay";
  entry.chip = "ESP32";
  entry.files.clear();
  for (const char* name : {"bootloader.bin", "partitions.bin", "firmware.bin"})
    entry.files.append(
        {name, store.url(QStringLiteral("/esp32/") + name), std::nullopt, std::nullopt});
  fake.set({{"chip", "ESP32"}, {"step_ms", 1}});
  RecordingReporter r;
  EXPECT_EQ(jobs::flash_boards(input({0, 1}, 2, "ESP32"), r).flashed, 2);
  for (int i : {0, 1}) {
    const QList<int> seen = r.percents().value(port(i));
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << i;
    EXPECT_EQ(seen.last(), 100);
    // A count that restarted with each file would reach 100 three times and would also break the
    // sorted order checked above.
    EXPECT_EQ(seen.count(100), 1);
  }
}

// A board plugged in gets its record whatever became of it, as a press's board does.
TEST_F(BoardJobs, EveryBoardAnArrivalReportsOnGetsOneRecord) {
  fake.set_port(port(4), {{"chip", "ESP32"}, {"mac", mac(4)}});
  fake.set_port(port(5), {{"mode", "no_serial"}});
  // Three ways an arrival ends without a write. The board goes by its MAC if it was read,
  // otherwise by its port, and the model is filled only if a chip was found.
  const struct {
    const char* what;
    int port;
    bool stopped;
    QString device;
    QString model;
    Verdict status;
    QString reason;
  } cases[] = {
      {"another chip", 4, false, mac(4), "ESP32", Verdict::NotStarted,
       "Left out: /dev/ttyUSB4 is an ESP32."},
      {"a board that cannot be reached", 5, false, port(5), "", Verdict::Failed,
       "Not detected: A fatal error occurred: Failed to connect to Espressif device: No serial "
       "data received."},
      {"stopped before its detect", 6, true, port(6), "", Verdict::NotStarted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingReporter r;
    // In the last case Stop is set before the call, so the board is recorded as not started, with
    // no reason to give.
    r.stop = c.stopped;
    const jobs::ArrivalResult result =
        jobs::flash_arrival({entry, port(c.port), true, std::make_shared<firmware::BoardMemory>(),
                             std::make_shared<jobs::WriteSlots>(1)},
                            r);
    EXPECT_FALSE(result.flashed);
    QList<Outcome> recorded;
    // A detect also leaves an outcome that is not meant for the records. Only those marked as
    // recorded are counted.
    for (const Outcome& o : r.results())
      if (o.recorded) recorded << o;
    ASSERT_EQ(recorded.size(), 1);
    EXPECT_EQ(recorded[0].device, c.device);
    EXPECT_EQ(recorded[0].port, port(c.port));
    EXPECT_EQ(recorded[0].model, c.model);
    EXPECT_EQ(recorded[0].subject, "ESP8266 relay board 2.3");
    EXPECT_EQ(recorded[0].status, c.status);
    EXPECT_EQ(recorded[0].reason, c.reason);
  }
  EXPECT_TRUE(writes().isEmpty());
}

TEST_F(BoardJobs, ARememberedBoardIsErasedAndWrittenWhenAPressAsksForTheErase) {
  fake.set({{"chip", "ESP8266"}, {"step_ms", 2}, {"runs_after_write", true}});
  // All three boards already carry the build. Only a press with the erase writes again. An arrival
  // does not, even with the erase ticked, or a board coming back from its own reset would be
  // written over and over.
  const struct {
    const char* what;
    int port;
    bool erase;
    bool arrival;
    bool written;
  } cases[] = {
      {"a press with the erase", 0, true, false, true},
      {"a press without it", 1, false, false, false},
      {"the board back after its reset, erase ticked", 2, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jobs::BoardsInput in = input({c.port}, 1);
    // New for each case, so what one case wrote cannot affect the next. The two runs within a case
    // share it.
    in.memory = std::make_shared<firmware::BoardMemory>();
    in.limit = std::make_shared<jobs::WriteSlots>(1);
    RecordingReporter first;
    // The first write is made without the erase, as input sets it, and puts the board into the
    // memory.
    ASSERT_EQ(jobs::flash_boards(in, first).flashed, 1);

    in.erase = c.erase;
    RecordingReporter again;
    // An arrival holds a result only if it got as far as the write step. The default result stands
    // in when there is none, so the check below fails cleanly instead of reading an empty value.
    const int flashed =
        c.arrival ? jobs::flash_arrival({entry, port(c.port), c.erase, in.memory, in.limit}, again)
                        .flashed.value_or(jobs::BoardsResult{})
                        .flashed
                  : jobs::flash_boards(in, again).flashed;
    EXPECT_EQ(flashed, 1);
    // The total includes the first write: 2 means written again, 1 means left as it was.
    EXPECT_EQ(writes().value(port(c.port)), c.written ? 2 : 1);
    const QStringList mine = texts(section(again, "-- ESP8266 [" + port(c.port) + "] --"));
    ASSERT_FALSE(mine.isEmpty());
    EXPECT_EQ(mine.last(), c.written ? "  Flashed" : "  Already flashed with ESP8266 relay board.");
    int records = 0;
    for (const Outcome& o : again.results()) records += o.recorded;
    EXPECT_EQ(records, c.written ? 1 : 0);
    if (c.written) {
      const QStringList args = fake.run_args().last();
      EXPECT_TRUE(args.contains("--erase-all"));
      EXPECT_EQ(args[args.indexOf("--before") + 1], "default-reset");  // it runs its firmware
    }
  }
}

// esptool 5 prints a small file's progress as one line at 100 %: the file is still begun.
TEST(WriteMeter, AFileIsBegunByItsFirstProgressLineWhateverItShows) {
  // Prints the percent with one decimal, padded to five characters. The drawn bar is the same in
  // every line, so only the address and the percent tell lines apart.
  const auto at = [](const char* address, double percent) {
    return QStringLiteral("Writing at 0x%1 [==============>               ] %2% 10/20 bytes...")
        .arg(QLatin1String(address))
        .arg(percent, 5, 'f', 1);
  };
  // The three sizes add up to 1,077,648 bytes. The app is about 97 % of that, so the two small
  // files barely move the bar.
  const qint64 boot = 26000, table = 3072, app = 1048576;
  const double total = boot + table + app;
  // Lines without progress must give no value. At the end of the first file the value is 26000 /
  // 1077648, about 0.024. The table then starts at 100 straight after another 100, so the percent
  // never falls and cannot mark the new file by itself.
  const struct {
    QString line;
    std::optional<double> whole;
  } lines[] = {
      {"Configuring flash size...", std::nullopt},
      {"Compressed 26000 bytes to 16000...", std::nullopt},
      {at("00001000", 0), 0.0},
      {at("00004000", 50), boot / 2 / total},
      {at("00007000", 100), boot / total},
      {"Wrote 26000 bytes (16000 compressed) at 0x00001000 in 0.4 seconds.", std::nullopt},
      {"Hash of data verified.", std::nullopt},
      {"Compressed 3072 bytes to 103...", std::nullopt},
      {at("00008000", 100), (boot + table) / total},  // its only line
      {"Wrote 3072 bytes (103 compressed) at 0x00008000 in 0.0 seconds.", std::nullopt},
      {"Compressed 1048576 bytes to 600000...", std::nullopt},
      {at("00010000", 0), (boot + table) / total},
      {at("00090000", 50), (boot + table + app / 2) / total},
      {"Writing at 0x00090000... (49 %)", (boot + table + app / 2) / total},  // never back
      {at("00110000", 100), 1.0},
      {"Wrote 1048576 bytes (600000 compressed) at 0x00010000 in 9.1 seconds.", std::nullopt},
      {"Hard resetting via RTS pin...", std::nullopt},
  };
  jobs::WriteMeter meter({boot, table, app});
  for (const auto& l : lines) {
    SCOPED_TRACE(l.line.toStdString());
    const std::optional<double> got = meter.read(l.line);
    // Both must agree on whether the line is progress at all. Only then are the values compared.
    ASSERT_EQ(got.has_value(), l.whole.has_value());
    if (got) {
      EXPECT_NEAR(*got, *l.whole, 1e-9);
    }
  }
  // Half of the 1 MB image written reads as about half of the whole write.
  EXPECT_GT((boot + table + app / 2) / total, 0.5);
}

namespace {

// Throws as a board's write begins: the second time its row turns to working (the first is its
// turn in the job, the second the write slot it waited for).
class ThrowingReporter : public RecordingReporter {
 public:
  void row(const QString& device, Phase phase, const QString& reason) override {
    // The base class records the row first, so the row is kept even when the throw follows.
    RecordingReporter::row(device, phase, reason);
    // The count rises only on a working row, and the throw comes exactly at the second one. A
    // third would pass.
    if (phase == Phase::Working && ++working_ == 2) throw std::runtime_error("no room left");
  }

 private:
  std::atomic<int> working_{0};
};

}  // namespace

TEST_F(BoardJobs, AWriteThatThrowsGivesItsSlotBackAndTheNextBoardStarts) {
  // With a single slot, one that was lost would block every later write, so the second job shows
  // whether it came back.
  auto limit = std::make_shared<jobs::WriteSlots>(1);
  jobs::BoardsInput first = input({0}, 1);
  first.limit = limit;
  ThrowingReporter throwing;
  // The error has to come out of flash_boards to its caller, and the slot must be free by then, as
  // the next check shows.
  EXPECT_THROW(jobs::flash_boards(first, throwing), std::runtime_error);
  EXPECT_EQ(limit->in_use(), 0);

  jobs::BoardsInput next = input({1}, 1);
  next.limit = limit;
  RecordingReporter r;
  std::atomic<bool> done{false};
  std::thread second([&] {
    jobs::flash_boards(next, r);
    done = true;
  });
  // The wait is bounded and its result is kept for later, so the thread can be stopped and joined
  // before the test is judged.
  const bool started = test::wait_until([&] { return done.load(); }, 15000);
  r.stop = true;  // a slot never given back would hold it for ever
  second.join();
  EXPECT_TRUE(started);
  // Port 0 has no write run: the throw came before its tool was started.
  EXPECT_EQ(writes(), (QHash<QString, int>{{port(1), 1}}));
  EXPECT_EQ(limit->in_use(), 0);
}
