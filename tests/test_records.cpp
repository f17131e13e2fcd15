/*
 * Checks the job records a bench keeps as one CSV file a day: how a field is quoted and kept as
 * text, how rows are appended, and how a day's rows are counted into tablets and boards. The
 * Records tests mostly write through records::append into a temporary folder and read the bytes
 * back with test::csv_rows, or hand ready-made rows straight to records::count_rows. The
 * RecordedJobs tests run device-owner jobs against a fake adb and write to the shared
 * records::folder(), which is therefore emptied around each of them.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <optional>

#include "config.h"
#include "core_helpers.h"
#include "core_probe.h"
#include "csv.h"
#include "fakes/fake_adb_state.h"
#include "jobs/device_owner.h"
#include "jobs/runner.h"
#include "maintenance.h"
#include "paths.h"
#include "records.h"

using namespace vek;

namespace {

// A file that cannot be opened reads as empty, just like an empty file, so a missing record file
// shows up as a wrong row count in the caller.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The values follow the column order, which the tests rely on when they index a parsed row: device
// is 3, result 6, reason 7. The port, column 8, is not set here; a test that needs one assigns it
// afterwards.
records::Row row(const QString& device, const QString& result, const QString& reason = {}) {
  return {QDateTime::currentDateTime(),
          config::VERSION,
          "install",
          device,
          "Tab",
          "com.x 1.0",
          result,
          reason};
}

// First checks quoting on its own, then the round trip through a file, where a mistake in quoting
// would shift fields or split rows.
TEST(Records, FieldsAreQuotedAndReadBackAsWritten) {
  // Holds a comma, quotes, a bare LF and a CR LF at once. It starts with a letter, so no
  // apostrophe is put before it and it must come back unchanged.
  const QString nasty = "adb: failed, \"INSTALL_FAILED\"\nsecond line\r\nthird";
  // Only a comma, a quote or a line break brings quotes around a field, and a quote inside is
  // doubled: say "hi" becomes "say ""hi""". Empty and non-ASCII text stay bare.
  const struct {
    QString field;
    QString written;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"ünïcode ✓", "ünïcode ✓"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(records::quote(c.field), c.written) << c.field.toStdString();

  QTemporaryDir dir;
  ASSERT_TRUE(records::append(row("S1", "failed", nasty), dir.path()).ok());
  ASSERT_TRUE(records::append(row("S2", "ok"), dir.path()).ok());
  const QString file = records::file_for(QDate::currentDate(), dir.path());
  const QList<QStringList> rows = test::csv_rows(read_all(file));
  // The header and two rows. The line breaks inside the first row's reason must not count as row
  // ends, or there would be more than three.
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0], records::COLUMNS);  // one header, however many rows
  EXPECT_EQ(rows[1].size(), records::COLUMNS.size());
  EXPECT_EQ(rows[1][7], nasty);
  EXPECT_EQ(rows[1][3], "S1");
  EXPECT_EQ(rows[2][6], "ok");
  // ISO 8601 with the offset, e.g. 2026-12-15T05:57:35+01:00 (or Z at UTC).
  EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)")
                  .match(rows[1][0])
                  .hasMatch())
      << rows[1][0].toStdString();
  // The last row is closed with CR LF too, so the next append can start on a line of its own.
  EXPECT_TRUE(read_all(file).endsWith("\r\n"));
}

// A spreadsheet takes a cell that begins with =, +, - or @ for a formula; a leading apostrophe
// makes it text. The table fixes the rule on single cells, and the part below shows that append
// applies it to the columns of a row.
TEST(Records, CellsOpenAsTextInASpreadsheet) {
  // Joined on as a QChar because a C string literal would end at the NUL and the rest of the
  // serial would be lost.
  const QChar nul(0);
  // Control characters are dropped before the first character is judged, so \x01\x1b=cmd becomes
  // =cmd and then '=cmd. Tab, CR and LF are kept, since quoting can carry them.
  const struct {
    QString field;
    QString written;
  } cases[] = {
      {"=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"a=b, c-d", "a=b, c-d"},            // only the first character counts
      {"'=kept", "'=kept"},                // already text
      {QString("\x01\x1b=cmd"), "'=cmd"},  // a control character does not hide a formula
      {QString("R5") + nul + "2N" + QChar(0x7f) + QChar(0x85), "R52N"},
      {"tab\tcr\rlf\n", "tab\tcr\rlf\n"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(records::safe_cell(c.field), c.written) << c.field.toStdString();

  QTemporaryDir dir;
  // The device carries a NUL and the reason starts with a dash, as a line of adb output may; the
  // next lines give model, subject and port a formula's first character as well.
  records::Row r = row(QString("R5") + nul + "2N", "failed", "-- adb: error");
  r.model = "=1+2";
  r.subject = "@com.x";
  r.port = "=COM4";
  ASSERT_TRUE(records::append(r, dir.path()).ok());
  const QByteArray bytes = read_all(records::file_for(QDate::currentDate(), dir.path()));
  // Looks at the raw bytes, so the result does not depend on how the parser treats a NUL.
  EXPECT_FALSE(bytes.contains('\0'));
  const QList<QStringList> rows = test::csv_rows(bytes);
  ASSERT_EQ(rows.size(), 2);
  // From column 3 on: device, model, subject, result, reason, port. The plain result "failed" gets
  // no apostrophe.
  EXPECT_EQ(rows[1].mid(3),
            QStringList({"R52N", "'=1+2", "'@com.x", "failed", "'-- adb: error", "'=COM4"}));
}

// The Bench card's count of the day: a tablet once, prepared only when each of its steps (by
// its last row) ended ok; a board once, by its last flash.
TEST(Records, TheDayCountsEachTabletAndBoardOnceByItsLastRows) {
  // Makes rows of eight fields, without a port, so the count also has to accept rows shorter than
  // the header.
  const auto r = [](const char* action, const char* device, const char* subject,
                    const char* result) {
    return QStringList{
        "2026-01-01T10:00:00+01:00", "1.0", action, device, "Tab", subject, result, ""};
  };
  // Worked out: T1 and T3 are prepared, T2 and T4 failed, aa:bb and cc:dd are flashed, and the
  // board on /dev/ttyUSB1 failed, which gives 2, 2, 2, 1. T3 and cc:dd have an earlier failure
  // that their later ok replaces; T4 fails because its notes step ended as stopped, although maps
  // is ok.
  const QList<QStringList> rows{
      records::COLUMNS,
      // Prepared: install, two apps cloned, device owner.
      r("install", "T1", "com.x 1.0", "ok"), r("clone", "T1", "maps", "ok"),
      r("clone", "T1", "notes", "ok"), r("device-owner", "T1", "com.x", "ok"),
      // The install failed and the rest was skipped.
      r("install", "T2", "com.x 1.0", "failed"), r("clone", "T2", "maps", "not started"),
      r("device-owner", "T2", "com.x", "not started"),
      // Failed, then installed again: prepared.
      r("install", "T3", "com.x 1.0", "failed"), r("install", "T3", "com.x 1.0", "ok"),
      // One app of two stopped: failed.
      r("clone", "T4", "maps", "ok"), r("clone", "T4", "notes", "stopped"),
      // Boards: one flashed, one failed, one flashed after a failure.
      r("flash", "aa:bb", "relay", "ok"), r("flash", "/dev/ttyUSB1", "relay", "failed"),
      r("flash", "cc:dd", "relay", "failed"), r("flash", "cc:dd", "relay", "ok"),
      // Neither a tablet's nor a board's, and a short line: not counted.
      r("fetch", "T9", "x", "ok"), QStringList{"2026", "broken"}};
  const records::DayCount count = records::count_rows(rows);
  // The order is tablets prepared, tablets failed, boards flashed, boards failed, as the text
  // below spells out.
  EXPECT_EQ(count, (records::DayCount{2, 2, 2, 1}));
  EXPECT_EQ(records::today_text(count),
            "Today: 2 tablet(s) prepared, 2 failed; 2 board(s) flashed, 1 failed.");
}

// The count by each thing's last rows, whatever earlier rows said: a step named by its
// package whatever version its subject gave, a board first named by its port.
TEST(Records, ALaterRowOfTheSameStepOrBoardSettlesItsCount) {
  // A tablet's row in the nine-field shape, with an empty port.
  const auto t = [](const char* action, const char* device, const char* subject,
                    const char* result) {
    return QStringList{
        "2026-01-01T10:00:00+01:00", "1.0", action, device, "Tab", subject, result, "", ""};
  };
  // A board's row, with the port it was on (the device is the port when no MAC was known).
  const auto b = [](const char* device, const char* port, const char* result) {
    return QStringList{"2026-01-01T10:00:00+01:00",
                       "1.0",
                       "flash",
                       device,
                       "ESP8266",
                       "relay 2.3",
                       result,
                       "",
                       port};
  };
  const char* mac1 = "5c:cf:7f:00:00:01";
  const char* mac2 = "5c:cf:7f:00:00:02";
  // For a tablet the step is what a later row replaces: an install of com.x is the same step as
  // one of com.x 1.1 beta, but cloning maps and cloning notes are two. For a board the order
  // matters: a failure on COM4 under the port's name, followed by a MAC on COM4, is one board,
  // while the same two rows the other way round are two. Without a port field nothing ties a MAC
  // to an earlier port name, so the eight-field case counts one flashed and one failed.
  const struct {
    const char* what;
    QList<QStringList> rows;
    records::DayCount count;
  } cases[] = {
      {"an install that failed at the download, then worked",
       {t("install", "T1", "com.x", "failed"), t("install", "T1", "com.x 1.0", "ok")},
       {1, 0, 0, 0}},
      {"the same install under another version",
       {t("install", "T1", "com.x 1.0", "failed"), t("install", "T1", "com.x 1.1 beta", "ok")},
       {1, 0, 0, 0}},
      {"a worked install, then one that failed",
       {t("install", "T1", "com.x 1.0", "ok"), t("install", "T1", "com.x", "failed")},
       {0, 1, 0, 0}},
      {"a clone of one app does not settle another's",
       {t("clone", "T1", "maps", "failed"), t("clone", "T1", "notes", "ok")},
       {0, 1, 0, 0}},
      {"a skipped device owner, then activated",
       {t("install", "T1", "com.x 1.0", "ok"), t("device-owner", "T1", "com.x", "not started"),
        t("device-owner", "T1", "com.x", "ok")},
       {1, 0, 0, 0}},
      {"a board named by its port, then flashed by its MAC there",
       {b("/dev/ttyUSB1", "/dev/ttyUSB1", "failed"), b(mac1, "/dev/ttyUSB1", "ok")},
       {0, 0, 1, 0}},
      {"a board left out by its port, then flashed",
       {b("COM4", "COM4", "not started"), b("COM4", "COM4", "failed"), b(mac1, "COM4", "ok")},
       {0, 0, 1, 0}},
      {"a board known first by its port whose write failed",
       {b("COM4", "COM4", "failed"), b(mac1, "COM4", "failed")},
       {0, 0, 0, 1}},
      {"a MAC read on another port settles nothing of this one",
       {b("/dev/ttyUSB1", "/dev/ttyUSB1", "failed"), b(mac1, "/dev/ttyUSB2", "ok")},
       {0, 0, 1, 1}},
      {"a port's row after the MAC's is another board's until a MAC names it",
       {b(mac1, "/dev/ttyUSB1", "ok"), b("/dev/ttyUSB1", "/dev/ttyUSB1", "failed")},
       {0, 0, 1, 1}},
      {"two boards on one port, each by its MAC",
       {b(mac1, "/dev/ttyUSB1", "ok"), b(mac2, "/dev/ttyUSB1", "failed"),
        b(mac1, "/dev/ttyUSB3", "ok")},
       {0, 0, 1, 1}},
      {"rows of eight fields, from before the port was kept, each name apart",
       {records::COLUMNS.mid(0, records::FIELDS_BEFORE_PORT),
        b("/dev/ttyUSB1", "", "failed").mid(0, 8), b(mac1, "", "ok").mid(0, 8),
        t("install", "T1", "com.x 1.0", "ok").mid(0, 8)},
       {1, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(records::count_rows(c.rows), c.count);
    // The header must add nothing to the count. In the eight-field case this puts the nine-name
    // header in front of the older one, so both have to be passed over.
    EXPECT_EQ(records::count_rows(QList<QStringList>{records::COLUMNS} + c.rows), c.count);
  }
}

// A file begun before the port was kept keeps its header; its new rows carry the port after
// the eight fields, and the day counts both shapes.
TEST(Records, AFileWithTheOlderHeaderIsAppendedToAndCountedWhole) {
  QTemporaryDir dir;
  const QString file = records::file_for(QDate::currentDate(), dir.path());
  // Only the first eight names, as a file begun before the port column has them.
  const QByteArray old_header = records::COLUMNS.mid(0, 8).join(',').toUtf8() + "\r\n";
  {
    // The inner scope closes the file, which flushes it, before append opens the same path.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(old_header + "t,1.0,flash,/dev/ttyUSB1,ESP8266,relay 2.3,failed,x\r\n" +
            "t,1.0,install,T1,Tab,com.x,failed,Download failed.\r\n");
  }
  // The same port as the older failed row, but named by its MAC, to see whether the two are
  // joined.
  records::Row flashed = row("5c:cf:7f:00:00:01", "ok");
  flashed.action = "flash";
  flashed.port = "/dev/ttyUSB1";
  ASSERT_TRUE(records::append(flashed, dir.path()).ok());
  ASSERT_TRUE(records::append(row("T1", "ok"), dir.path()).ok());
  const QList<QStringList> rows = test::csv_rows(read_all(file));
  // The older header, two older rows and two appended ones; append must neither rewrite the header
  // nor add a second one.
  ASSERT_EQ(rows.size(), 5);
  EXPECT_EQ(rows[0].size(), 8);
  // The device, followed by whatever comes after the eighth field: exactly one more value, the
  // port.
  EXPECT_EQ(rows[3].mid(3, 1) + rows[3].mid(8), QStringList({"5c:cf:7f:00:00:01", "/dev/ttyUSB1"}));
  // value() gives an empty string for an index past the end, so this holds whether the field is
  // empty or absent.
  EXPECT_EQ(rows[4].value(8), "");  // a tablet has no port
  // The port-named row came before the port was kept: it stays a board of its own.
  EXPECT_EQ(records::count_day(QDate::currentDate(), dir.path()), (records::DayCount{1, 0, 1, 1}));
}

// Separates having no records, which is a normal empty day, from records that exist in a form that
// cannot be read. read_day reports the difference, while count_day gives zeros for both.
TEST(Records, RecordsThatCannotBeReadSaySoAndANewBenchCountsNothing) {
  QTemporaryDir dir;
  const QDate today = QDate::currentDate();
  const struct {
    const char* what;
    // Puts the path it is given into the state under test; the path does not exist beforehand.
    std::function<void(const QString& records)> make;
    QString error;  // how the reason begins; empty: read, with nothing counted
  } cases[] = {
      {"no records folder yet", [](const QString&) {}, ""},
      {"no file for today yet", [](const QString& r) { QDir().mkpath(r); }, ""},
      {"the day's file is a folder",
       [&](const QString& r) { QDir().mkpath(records::file_for(today, r)); }, "could not open "},
      {"the records folder is a file",
       [](const QString& r) {
         QFile f(r);
         f.open(QIODevice::WriteOnly);
       },
       " is not a folder"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a path of its own, 0 to 3, so what one case leaves there cannot affect the
    // next.
    const QString folder = dir.filePath(QString::number(n++));
    c.make(folder);
    const Result<records::DayCount> read = records::read_day(today, folder);
    EXPECT_EQ(records::count_day(today, folder), records::DayCount{});
    if (c.error.isEmpty()) {
      ASSERT_TRUE(read.ok()) << read.error().toStdString();
      EXPECT_EQ(*read, records::DayCount{});
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().contains(c.error)) << read.error().toStdString();
      // The reason has to name the folder in the platform's own notation, so that a user can find
      // it.
      EXPECT_TRUE(read.error().contains(QDir::toNativeSeparators(folder)));
    }
  }
}

// The Bench card's line: the count as it always read, or why it cannot be trusted.
TEST(Records, TheDayLineSaysWhatWentWrongWithTheReasonsAsItsTip) {
  const records::DayCount count{2, 1, 3, 0};
  const Result<records::DayCount> unreadable = fail("could not open /r/today.csv: Is a directory");
  const QString normal = "Today: 2 tablet(s) prepared, 1 failed; 3 board(s) flashed, 0 failed.";
  // The four combinations of a readable or unreadable day with a lost row or none. A lost row adds
  // a second line to the text and its reason to the tip; when both went wrong, the reading error
  // comes first in the tip.
  const struct {
    Result<records::DayCount> read;
    std::optional<QString> lost;
    QString text;
    QString tip;
  } cases[] = {
      {count, std::nullopt, normal, ""},
      {unreadable, std::nullopt, "Today: the records could not be read.",
       "could not open /r/today.csv: Is a directory"},
      {count, QString("could not create the folder /r"),
       normal + "\nA record could not be written: see the log.", "could not create the folder /r"},
      {unreadable, QString("could not create the folder /r"),
       "Today: the records could not be read.\nA record could not be written: see the log.",
       "could not open /r/today.csv: Is a directory\ncould not create the folder /r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const records::DayLine line = records::day_line(c.read, c.lost);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.tip, c.tip);
  }
}

TEST(Records, ARowThatCannotBeWrittenIsRememberedForItsDayAndFolder) {
  QTemporaryDir dir;
  const QString blocked = dir.filePath("blocked");
  {
    QFile f(blocked);  // a file where the folder should be
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  // This folder does not exist yet; append has to create it.
  const QString fine = dir.filePath("fine");
  const QDate today = QDate::currentDate();
  ASSERT_TRUE(records::append(row("S1", "ok"), fine).ok());
  EXPECT_FALSE(records::lost_row(today, fine));
  const Status written = records::append(row("S2", "ok"), blocked);
  ASSERT_FALSE(written.ok());
  // lost_row hands back the very error that append returned, and an empty optional would not
  // compare equal to it.
  EXPECT_EQ(records::lost_row(today, blocked), written.error());
  // The loss is kept by day and by folder: neither another folder on the same day nor the day
  // before in the same folder reports it.
  EXPECT_FALSE(records::lost_row(today, fine));
  EXPECT_FALSE(records::lost_row(today.addDays(-1), blocked));
}

TEST(Records, TheDayIsCountedFromTheFileAsWritten) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  EXPECT_EQ(records::count_day(QDate::currentDate(), dir.path()), records::DayCount{});
  // Names with commas, quotes and line breaks are read back whole.
  ASSERT_TRUE(records::append(row("A,\"1\"\nB", "ok"), dir.path()));
  // Stored with an apostrophe before the name, and still counted as one failed tablet.
  ASSERT_TRUE(records::append(row("=evil", "failed", "Failure [X]"), dir.path()));
  ASSERT_TRUE(records::append(row("A,\"1\"\nB", "ok"), dir.path()));
  // The first and third rows are one tablet with the same step, so they count once as prepared;
  // the second is the failed one.
  EXPECT_EQ(records::count_day(QDate::currentDate(), dir.path()), (records::DayCount{1, 1, 0, 0}));
  const QList<QStringList> parsed =
      records::parse(read_all(records::file_for(QDate::currentDate(), dir.path())));
  // The parser used for counting must agree with the tests' own reader on quoted commas, quotes
  // and line breaks.
  EXPECT_EQ(parsed, test::csv_rows(read_all(records::file_for(QDate::currentDate(), dir.path()))));
}

// Without a break in between, the new row's time would run on into the empty last field of the OLD
// row, and both rows would be lost as one.
TEST(Records, ARowIsNeverGluedToALastLineWithoutABreak) {
  QTemporaryDir dir;
  const QString file = records::file_for(QDate::currentDate(), dir.path());
  const QByteArray header = records::COLUMNS.join(',').toUtf8() + "\r\n";
  const struct {
    const char* what;
    QByteArray before;
    QByteArray joint;  // what lies between the old text and the new row
  } cases[] = {
      {"no final line break", header + "t,v,install,OLD,Tab,com.x,ok,", "\r\n"},
      {"a final CR LF", header + "t,v,install,OLD,Tab,com.x,ok,\r\n", ""},
      {"a final LF from another editor", header + "t,v,install,OLD,Tab,com.x,ok,\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QFile f(file);
    // All cases share today's file, so each one starts by emptying what the case before left.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.before);
    f.close();
    // Kept in a variable because row() takes the current time: the line expected below must carry
    // the same time as the one written.
    const records::Row added = row("NEW", "ok");
    ASSERT_TRUE(records::append(added, dir.path()).ok());
    // Compares every byte, so a blank line, a repeated header or a changed old row would show as
    // well.
    EXPECT_EQ(read_all(file), c.before + c.joint + records::row_line(added));
    const QList<QStringList> rows = test::csv_rows(read_all(file));
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[1][3], "OLD");
    EXPECT_EQ(rows[2][3], "NEW");
  }
}

// Runs whole jobs and looks at the records they leave in the default folder. Since that folder is
// shared by the tests, it is removed before and after each one.
class RecordedJobs : public ::testing::Test {
 protected:
  void SetUp() override { QDir(records::folder()).removeRecursively(); }
  void TearDown() override {
    // A job that is still running could write a row after the folder was removed.
    vek::test::CoreProbe::wait_idle();
    // A test may have left a plain file at the folder's path; remove() deletes that, and the next
    // line deletes a real folder.
    QFile::remove(records::folder());
    QDir(records::folder()).removeRecursively();
  }

  // Runs the device-owner job as a page would, with its results recorded; returns its log.
  QStringList run_owner_job(const QList<adb::DeviceRecord>& devices) {
    QObject page;
    QStringList log;
    jobs::Sinks sinks;
    sinks.log = [&](const QList<jobs::LogLine>& lines) {
      for (const jobs::LogLine& l : lines) log << l.kind + ":" + l.message;
    };
    // This text ends up in the action column of every row the job records.
    sinks.record_as = "device-owner";
    bool ended = false;
    jobs::start(
        &page, sinks,
        [devices](jobs::Reporter& r) {
          return jobs::make_device_owners({devices, config::PRODUCT}, r);
        },
        [&](const jobs::DeviceOwnerResult&) { ended = true; });
    // The callbacks refer to log and ended on this stack frame, and page is the job's owner, so
    // the function has to wait for the end before it returns.
    EXPECT_TRUE(test::wait_until([&] { return ended; }, 20000));
    return log;
  }

  // Reads today's file in the folder that append uses when it is given none.
  QList<QStringList> recorded() const {
    return test::csv_rows(read_all(records::file_for(QDate::currentDate(), records::folder())));
  }

  test::FakeAdb fake;
};

TEST_F(RecordedJobs, OneRowPerTabletWithItsResultAndReason) {
  fake.add_device("OK1", QStringLiteral("Tab_A"));
  fake.add_device("REF2", QStringLiteral("Tab_B"));
  fake.add_device("GONE3", QStringLiteral("Tab_C"));
  // This tablet is present but refuses the device owner, which gives a failure with dpm's own
  // exception as the reason.
  fake.set_dpm("REF2", "accounts");
  // Known to the fake first and then gone, as when a cable is pulled after the list was read.
  fake.unplug("GONE3");
  const QList<adb::DeviceRecord> devices{{"OK1", "Tab A"}, {"REF2", "Tab B"}, {"GONE3", "Tab C"}};
  run_owner_job(devices);
  run_owner_job({{"OK1", "Tab A"}});  // a second job the same day: same file, no second header

  const QList<QStringList> rows = recorded();
  // One header, three rows from the first job and one from the second.
  ASSERT_EQ(rows.size(), 5);
  EXPECT_EQ(rows[0], records::COLUMNS);
  const QStringList serials{"OK1", "REF2", "GONE3", "OK1"};
  for (int i = 0; i < 4; ++i) {
    const QStringList& r = rows[i + 1];
    EXPECT_EQ(r[1], config::VERSION);
    EXPECT_EQ(r[2], "device-owner");
    EXPECT_EQ(r[3], serials[i]);
    EXPECT_EQ(r[5], config::PRODUCT.package);
  }
  // The model is the name from the device list, with a space, not the Tab_A that the fake adb
  // reports.
  EXPECT_EQ(rows[1][4], "Tab A");
  EXPECT_EQ(rows[1][6], "ok");
  EXPECT_EQ(rows[1][7], "");
  EXPECT_EQ(rows[2][6], "failed");
  EXPECT_TRUE(rows[2][7].contains("IllegalStateException")) << rows[2][7].toStdString();
  EXPECT_EQ(rows[3][6], "failed");
  EXPECT_EQ(rows[3][7], "error: device 'GONE3' not found");
}

// Losing the records must not cost the work: the job still activates both tablets and mentions the
// problem once, not once per row.
TEST_F(RecordedJobs, AnUnwritableRecordIsOneWarningAndTheJobGoesOn) {
  fake.add_device("S1", QStringLiteral("Tab_A"));
  fake.add_device("S2", QStringLiteral("Tab_B"));
  // A file where the folder should be: nothing can be created inside it.
  QDir().mkpath(QFileInfo(records::folder()).path());
  QFile blocker(records::folder());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();

  const QStringList log = run_owner_job({{"S1", "Tab A"}, {"S2", "Tab B"}});
  QStringList warnings;
  for (const QString& line : log)
    if (line.startsWith("warn:")) warnings << line;
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].startsWith("warn:Could not write the job record: could not create"));
  EXPECT_EQ(log.count("success:  Device Owner activated"), 2);
  // It stands apart, after the summary, not inside the first tablet's section.
  ASSERT_GE(log.size(), 2);
  // The summary is second to last and the warning last. The summary's own message begins with a
  // line break, hence the \n after its kind.
  EXPECT_EQ(log[log.size() - 2], "success:\nDevice Owner activated on 2 of 2 device(s).");
  EXPECT_EQ(log.last(), warnings[0]);
}

TEST_F(RecordedJobs, ClearingTheCachesLeavesTheRecords) {
  ASSERT_TRUE(records::append(row("S1", "ok")).ok());
  QFile cached(QDir(paths::apk_cache_dir()).filePath("some.apk"));
  ASSERT_TRUE(cached.open(QIODevice::WriteOnly));
  cached.close();
  // Only the two cache folders are passed, so this also checks that the records are not kept
  // beneath either of them.
  const maintenance::ClearResult cleared =
      maintenance::clear_folders({paths::apk_cache_dir(), paths::firmware_cache_dir()});
  EXPECT_TRUE(cleared.status.ok()) << cleared.status.error().toStdString();
  EXPECT_FALSE(cached.exists());
  // The header and the one row written above are still there.
  EXPECT_EQ(recorded().size(), 2);
}

}  // namespace
