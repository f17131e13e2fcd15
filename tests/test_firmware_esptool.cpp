/*
 * Exercises the esptool driver at three levels: functions that parse esptool's text or build its
 * argument lists, run_esptool with a runner lambda in the same process, and run_esptool against a
 * fake child process. Printed text goes through ESPStream, which cuts it into lines for the
 * callback; the joined lines become the Result's value on success or its detail on failure, and
 * one sentence is picked from them as the error. The lookup tests build temporary folders and hand
 * them to the finders. The program, the search and the silence limit are set through free
 * functions and outlive the call, so order and cleanup matter where they change.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "fakes/fake_esptool_state.h"
#include "firmware/esptool.h"
#include "paths.h"

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

using namespace vek::firmware;
using vek::fail;
using vek::Result;
using vek::Status;
using vek::stopped_error;

namespace {

// Catches std::invalid_argument alone; another exception type escapes to gtest. The fallback text
// matches no expected message, so a call that wrongly succeeds fails its comparison with a
// readable value.
QString message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("(no error)");
}

}  // namespace

// ---- Why a connect or a flash failed ---------------------------------------------------------

TEST(FailureReasons, ConnectExplanation) {
  // Comes last in two rows, so picking the last line blindly would return this pointer instead of
  // the reason.
  const QString troubleshooting =
      "For troubleshooting steps visit: "
      "https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html";
  // The rows fix how the sentence is chosen. A fatal error line wins over whatever follows it;
  // without one, the last useful line is taken; if only the banner, the port line, numbered
  // retries and blanks are there, the fixed "gave no reason" text is used. The pySerial row puts
  // the pointer in capitals, so noise must be matched without regard to case.
  const struct {
    const char* name;
    QString output;
    QString reason;
  } cases[] = {
      {"nothing", QString(), "esptool gave no reason."},
      {"only noise",
       "esptool v5.0.2\n  Serial port /dev/ttyUSB0:\n(1) retrying\n\n(2) retrying\r\n",
       "esptool gave no reason."},
      {"esptool 5 fatal error",
       "esptool v5.0.2\nSerial port /dev/ttyUSB0:\nConnecting......\n\nA fatal error occurred: "
       "Failed to connect to Espressif device: No serial data received.\n" +
           troubleshooting,
       "A fatal error occurred: Failed to connect to Espressif device: No serial data received."},
      {"pySerial failure",
       "esptool v5.0.2\nSerial port COM9:\n\nA fatal error occurred: Could not open COM9, the "
       "port is busy or doesn't exist.\n(could not open port 'COM9')\n\nNOTE: THIS ERROR "
       "ORIGINATES FROM PYSERIAL. It is likely not a problem with esptool, but with the hardware "
       "connection or drivers.\n" +
           troubleshooting.toUpper(),
       "A fatal error occurred: Could not open COM9, the port is busy or doesn't exist."},
      {"last useful line", "esptool v5.0.2\nConnected to something\nStaying in bootloader.\n",
       "Staying in bootloader."},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_failure_message(c.output), c.reason) << c.name;
}

TEST(FailureReasons, OldEsptoolIsNamedWithTheFix) {
  // An older esptool rejects the hyphenated no-reset while parsing its arguments, so it may print
  // no version at all, only this usage text.
  const QString usage =
      "usage: esptool [-h] [--chip {auto,esp8266,esp32}] [--port PORT] [--baud BAUD]\n"
      "esptool: error: argument --after/-a: invalid choice: 'no-reset' (choose from "
      "'hard_reset', 'soft_reset', 'no_reset', 'no_reset_stub')\n";
  const QString with_banner = "esptool.py v4.7.0\n" + usage;
  EXPECT_TRUE(esptool_too_old(with_banner));
  // Without a banner, the rejected argument alone must be enough to tell.
  EXPECT_TRUE(esptool_too_old(usage));
  EXPECT_TRUE(esptool_too_old("esptool.py v3.0\nSerial port COM3\nA fatal error occurred: x"));
  EXPECT_FALSE(esptool_too_old("esptool v5.0.2\nA fatal error occurred: x"));
  // The major version has to be compared as a number: as text, "10" would sort before "5" and this
  // one would count as too old.
  EXPECT_FALSE(esptool_too_old("esptool v10.1.0\n"));

  // The banner's version is quoted in the message; the usage text alone has none to quote, so the
  // next case drops the parenthesis.
  EXPECT_EQ(connect_failure_message(with_banner),
            "This tool needs esptool 5 or newer (this computer has esptool.py v4.7.0); update it "
            "with pip install --upgrade esptool.");
  EXPECT_EQ(connect_failure_message(usage),
            "This tool needs esptool 5 or newer; update it with pip install --upgrade esptool.");
}

TEST(FailureReasons, FlashFailureLineSkipsEsptoolsPointers) {
  // The fatal error sits between a progress line and the pointer, so neither the first nor the
  // last line would do.
  EXPECT_EQ(failure_line("Writing at 0x00010000 [==>  ]  45.2%\n\nA fatal error occurred: The chip "
                         "stopped responding.\nFor troubleshooting steps visit: https://x\n"),
            QString("A fatal error occurred: The chip stopped responding."));
  EXPECT_EQ(failure_line("a\nb\n"), QString("b"));
  // A port that cannot be opened mid-flash: esptool's sentence, not the system's detail.
  EXPECT_EQ(failure_line("Serial port /dev/ttyUSB0:\n"
                         "A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy "
                         "or doesn't exist.\n"
                         "([Errno 2] could not open port /dev/ttyUSB0: [Errno 2] No such file or "
                         "directory: '/dev/ttyUSB0')\n"
                         "Note: This error originates from pySerial. It is likely not a problem "
                         "with esptool, but with the hardware connection or drivers.\n"),
            QString("A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or "
                    "doesn't exist."));
  // When every line is a detail in parentheses, a pointer or blank, there is no value at all. The
  // fixed fallback sentence is added by the callers, as the NO_REASON case of run_esptool shows.
  EXPECT_FALSE(failure_line("(only a detail)"));
  EXPECT_FALSE(failure_line(""));
  EXPECT_FALSE(failure_line("For troubleshooting steps visit: https://x"));
}

// ---- Flasher driver ------------------------------------------------------------------------

TEST(Driver, ChipNamedInOutput) {
  // Variants are reduced to their family name: an ESP32-S3 is reported as ESP32.
  EXPECT_EQ(detect_chip("Chip is ESP32-S3 (QFN56)"), QString("ESP32"));
  EXPECT_EQ(detect_chip("Chip type: esp8266ex"), QString("ESP8266"));
  // With both names in the text ESP8266 wins, although ESP32 comes first in it.
  EXPECT_EQ(detect_chip("ESP32 said hello to ESP8266"), QString("ESP8266"));
  EXPECT_FALSE(detect_chip("Failed to connect to Espressif device"));
  EXPECT_FALSE(detect_chip(QString()));
}

TEST(Driver, ArgumentLists) {
  // The no-reset after detection leaves the chip in its bootloader, and flash_args passes --before
  // no-reset to carry on from there. Changing one side without the other breaks the handover
  // between the two runs.
  EXPECT_EQ(detect_args("COM3"),
            (QStringList{"--port", "COM3", "--baud", "115200", "--after", "no-reset", "flash-id"}));
  // The chip name is trimmed and its case ignored before it is looked up.
  EXPECT_EQ(required_files(" esp32 "),
            (QStringList{"bootloader.bin", "partitions.bin", "firmware.bin"}));
  EXPECT_EQ(required_files("ESP8266"), QStringList{"firmware.bin"});
  EXPECT_EQ(message_of([] { required_files("ESP32-C3"); }), "Unknown chip: ESP32-C3");
  // The error quotes the name exactly as passed, spaces included, not the trimmed form used for
  // the lookup.
  EXPECT_EQ(message_of([] { required_files(" c3 "); }), "Unknown chip:  c3 ");

  const QMap<QString, QString> one{{"firmware.bin", "/c/fw.bin"}};
  // Ten fixed arguments come first, from --chip to -z, with the chip name in lower case. The
  // optional --erase-all follows, then one offset and path pair for each file.
  EXPECT_EQ(
      flash_args("Esp8266", "/dev/ttyUSB0", one, true),
      (QStringList{"--chip", "esp8266", "--port", "/dev/ttyUSB0", "--baud", "460800", "--before",
                   "no-reset", "write-flash", "-z", "--erase-all", "0x0", "/c/fw.bin"}));
  // Ten fixed arguments plus one pair make 12; --erase-all would make it 13.
  EXPECT_EQ(flash_args("ESP8266", "COM3", one, false).size(), 12);
  EXPECT_FALSE(flash_args("ESP8266", "COM3", one, false).contains("--erase-all"));

  const QMap<QString, QString> three{
      {"firmware.bin", "f"}, {"partitions.bin", "p"}, {"bootloader.bin", "b"}};
  // mid(10) skips the fixed arguments. The pairs run in order of offset, whereas QMap iterates by
  // key and would put firmware.bin before partitions.bin, so the order cannot come from walking
  // the map.
  EXPECT_EQ(flash_args("esp32", "COM3", three, false).mid(10),
            (QStringList{"0x1000", "b", "0x8000", "p", "0x10000", "f"}));
  QMap<QString, QString> no_table = three;
  // An empty path counts as missing, just like the absent key tested below. This message uses the
  // cleaned name, so " esp32" appears as ESP32.
  no_table["partitions.bin"] = "";
  EXPECT_EQ(message_of([&] { flash_args(" esp32", "COM3", no_table, true); }),
            "Missing partitions.bin for ESP32");
  no_table.remove("partitions.bin");
  EXPECT_EQ(message_of([&] { flash_args("ESP32", "COM3", no_table, true); }),
            "Missing partitions.bin for ESP32");
  // Variants are refused here although detect_chip folds them into the family: only the family
  // names themselves are accepted.
  EXPECT_EQ(message_of([&] { flash_args("esp32-s3", "COM3", three, true); }),
            "Unknown chip: esp32-s3");
}

TEST(Driver, ProgressInALine) {
  // Two forms count as progress: whole digits in parentheses, and a number with optional decimals
  // after the bar's closing bracket. A bare "45%" matches neither, and four digits in parentheses
  // are refused, but a bar reading 250% is capped at 100. When both forms appear, as in the last
  // row, the parentheses win and give 3.
  const struct {
    QString line;
    std::optional<double> fraction;
    // Decimals are cut off, not rounded: 57.8 gives 57. The 29 row guards against deriving this
    // from the fraction, because 0.29 * 100 is slightly under 29 in floating point and would be
    // cut to 28.
    std::optional<int> percent;
  } cases[] = {
      {"Writing at 0x00008000... (7 %)", 0.07, 7},
      {"Writing at 0x00010000 [=====>     ]  45.2% 81920/181248 bytes...", 0.452, 45},
      {"(50%)", 0.5, 50},
      {"Writing [=====] 57.8%", 0.578, 57},
      {"(29 %)", 0.29, 29},
      {"(100 %)", 1.0, 100},
      {"[====] 250%", 1.0, 100},
      {"(1000 %)", std::nullopt, std::nullopt},
      {"45%", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"(3 %) and then ] 90%", 0.03, 3},
  };
  for (const auto& c : cases) {
    const auto f = extract_flash_percent(c.line);
    // Stops the test on a mismatch, since the comparison below dereferences both optionals.
    ASSERT_EQ(f.has_value(), c.fraction.has_value()) << c.line.toStdString();
    if (f) {
      EXPECT_DOUBLE_EQ(*f, *c.fraction) << c.line.toStdString();
    }
    EXPECT_EQ(printed_percent(c.line), c.percent) << c.line.toStdString();
  }
}

TEST(Driver, LineSplitter) {
  QStringList seen;
  ESPStream s([&](const QString& line) { seen << line; });
  // The return value counts the characters taken in, line ends included: 3 + 1 + 3 + 2 = 9. A lone
  // carriage return ends a line, which is how redrawn progress gets through, and "\r\n" yields no
  // empty line.
  EXPECT_EQ(s.write("abc\rdef\r\n"), 9);
  EXPECT_EQ(seen, (QStringList{"abc", "def"}));
  // Escape sequences are removed before trimming, so the second line is left blank and dropped.
  // "Writing 12" has no line end yet and is held back.
  s.write("\x1b[1;32m  green  \x1b[0m\n\x1b[2K\x1b[?25l   \nWriting 12");
  EXPECT_EQ(seen, (QStringList{"abc", "def", "green"}));
  s.flush();
  EXPECT_EQ(seen.last(), "Writing 12");
  s.write("% more\n");  // a later continuation becomes a line of its own
  // Nothing is pending at this point, so flushing again must not add an empty line.
  s.flush();
  EXPECT_EQ(seen, (QStringList{"abc", "def", "green", "Writing 12", "% more"}));
  EXPECT_EQ(s.text(), "abc\ndef\ngreen\nWriting 12\n% more");
}

TEST(Driver, RunResultsThroughTheRunner) {
  // Builds a runner that prints the given text and returns the given status; a default Status
  // means success.
  const auto printing = [](const QString& text, Status status) {
    return [=](const QStringList&, ESPStream& out) {
      out.write(text);
      return status;
    };
  };
  // The last line has no line end, so run_esptool must flush the stream itself for "b" to be in
  // the result.
  const Result<QString> clean = run_esptool({}, {}, printing("a\nb", {}));
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(*clean, "a\nb");

  // The runner's words follow esptool's lines; the explaining line is the failure's message.
  const struct {
    QString printed;
    Status status;
    QString message;
    // The printed lines, a newline, then the runner's trimmed words. With nothing printed, " boom
    // " becomes "\nboom"; an empty text adds nothing, not even the newline.
    QString detail;
  } failures[] = {
      {"", fail(" boom "), "boom", "\nboom"},
      {"a\nA fatal error occurred: gone", fail(""), "A fatal error occurred: gone",
       "a\nA fatal error occurred: gone"},
      {"For troubleshooting steps visit: x", fail(""), NO_REASON,
       "For troubleshooting steps visit: x"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.printed.toStdString());
    const Result<QString> run = run_esptool({}, {}, printing(f.printed, f.status));
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), f.message);
    EXPECT_EQ(run.detail(), f.detail);
    EXPECT_FALSE(run.stopped());
  }
  // The stopped mark survives run_esptool, which lets a caller tell a requested stop from the
  // failures above.
  EXPECT_TRUE(run_esptool({}, {}, printing("x", stopped_error("Stopped"))).stopped());

  QStringList seen;
  QStringList passed;
  // An exception from the runner becomes a failed Result instead of reaching the caller, and the
  // unfinished "two" is still flushed to the callback first.
  const Result<QString> thrown = run_esptool(
      {"flash-id"}, [&](const QString& l) { seen << l; },
      [&](const QStringList& args, ESPStream& out) -> Status {
        passed = args;
        out.write("one\ntwo");
        throw std::runtime_error("port vanished");
      });
  EXPECT_EQ(thrown.error(), "port vanished");
  EXPECT_EQ(thrown.detail(), "one\ntwo\nport vanished");
  EXPECT_EQ(seen, (QStringList{"one", "two"}));  // the message is not a printed line
  EXPECT_EQ(passed, QStringList{"flash-id"});
}

// ---- esptool as a child process ------------------------------------------------------------

class EsptoolProcess : public ::testing::Test {
 protected:
  // gtest constructs the fixture anew for each test, so settings and recorded runs do not mix.
  // set() chooses how the next child behaves; runs() and run_args() tell what was started.
  vek::test::FakeEsptool fake;
};

TEST_F(EsptoolProcess, DetectPassReadsTheChipAndKeepsTheOrder) {
  fake.set({{"chip", "ESP32"}});
  const Result<QString> run = run_esptool(detect_args("/dev/ttyUSB0"));
  ASSERT_TRUE(run.ok()) << run.detail().toStdString();
  const QString& text = *run;
  const QStringList lines = text.split('\n');
  // Guards the indexing below, which would be out of range on a shorter output.
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[0], "esptool v5.0.2");
  EXPECT_EQ(lines[1], "Serial port /dev/ttyUSB0:");
  EXPECT_TRUE(lines.contains("Connected to ESP32 on /dev/ttyUSB0:"));
  EXPECT_EQ(lines.last(), "Staying in bootloader.");
  EXPECT_EQ(detect_chip(text), QString("ESP32"));
  ASSERT_EQ(fake.runs().size(), 1);
  EXPECT_EQ(fake.run_args()[0], detect_args("/dev/ttyUSB0"));
  EXPECT_EQ(fake.runs()[0].value("no_color").toString(), "1");
}

TEST_F(EsptoolProcess, FatalErrorIsTheReasonAndIsNotRepeated) {
  for (const char* mode : {"no_serial", "pyserial"}) {
    fake.set({{"mode", mode}});
    const Result<QString> run = run_esptool(detect_args("/dev/ttyUSB0"));
    ASSERT_FALSE(run.ok()) << mode;
    const QString text = run.detail();
    // The sentence is already among the printed lines; adding it again as the runner's words would
    // make the count 2.
    EXPECT_EQ(text.count("A fatal error occurred"), 1) << mode;
    EXPECT_TRUE(text.endsWith("troubleshooting.html")) << mode;  // stderr kept in its place
    EXPECT_EQ(connect_failure_message(text),
              QString(mode) == "no_serial"
                  ? "A fatal error occurred: Failed to connect to Espressif device: No serial "
                    "data received."
                  : "A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or "
                    "doesn't exist.")
        << mode;
  }
}

TEST_F(EsptoolProcess, ProgressReachesTheCallbackWhileTheWriteRuns) {
  QTemporaryDir dir;
  const QString image = dir.filePath("firmware.bin");
  QFile f(image);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(4096, 'x'));
  // QFile buffers its writes, so the image has to be closed before a child can count on reading
  // all 4096 bytes.
  f.close();
  // The fake waits after its first redraw, which has no line end, until the callback has it.
  const QString hold = fake.touch("hold_write");
  fake.set({{"hold_write", hold}, {"mode", "fail_write"}, {"fail_at", 60}});
  QList<double> progress;
  const Result<QString> run =
      run_esptool(flash_args("ESP8266", "/dev/ttyUSB0", {{"firmware.bin", image}}, true),
                  [&](const QString& line) {
                    // Lines without a percentage, such as the banner, give no value and leave the
                    // hold file in place. The first percentage removes it, which lets the fake go
                    // on.
                    if (auto p = extract_flash_percent(line)) {
                      progress << *p;
                      QFile::remove(hold);
                    }
                  });
  ASSERT_FALSE(run.ok());
  // If lines reached the callback only once the child had ended, or only at a newline, the hold
  // would run out and the fake would print this.
  EXPECT_FALSE(run.detail().contains("(hold expired)"));
  ASSERT_GE(progress.size(), 5);
  EXPECT_DOUBLE_EQ(progress.first(), 0.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // The fake is told to fail at 60, so the last percentage seen lies from 60 up to, but not
  // including, 70.
  EXPECT_GE(progress.last(), 0.6);
  EXPECT_LT(progress.last(), 0.7);
  EXPECT_EQ(run.error(), "A fatal error occurred: The chip stopped responding.");
}

TEST_F(EsptoolProcess, FailuresWithoutWords) {
  fake.set({{"mode", "silent"}});
  const Result<QString> silent = run_esptool(detect_args("COM3"));
  EXPECT_EQ(silent.error(), "2");  // the exit status is all there is to say
  // Same layout as in the runner cases: no printed lines, a newline, then the words, here just the
  // exit status.
  EXPECT_EQ(silent.detail(), "\n2");

  fake.set({{"mode", "v4"}});
  const Result<QString> old = run_esptool(detect_args("COM3"));
  ASSERT_FALSE(old.ok());
  EXPECT_TRUE(old.detail().startsWith("esptool.py v4.7.0\n"));
  // The detail keeps the banner, so the version can still be judged from a failed run.
  EXPECT_TRUE(esptool_too_old(old.detail()));

  // Points at a file that does not exist, so no process starts. That too comes back as a failed
  // Result, and only the start of the text is compared because the rest is the system's wording.
  set_esptool_program(fake.path("no-such-esptool"));
  const Result<QString> missing = run_esptool(detect_args("COM3"));
  EXPECT_TRUE(missing.error().startsWith("Could not start esptool: "))
      << missing.error().toStdString();
  EXPECT_TRUE(missing.detail().startsWith("\nCould not start esptool: "));
}

TEST_F(EsptoolProcess, HungEsptoolIsStopped) {
  fake.set({{"hold", fake.touch("hold")}});  // answers its first lines, then says nothing
  set_esptool_silence_limit_ms(300);
  const Result<QString> run = run_esptool(detect_args("/dev/ttyUSB0"));
  // Comes before the first ASSERT, which could leave the test early and let the 300 ms limit carry
  // over into later ones.
  set_esptool_silence_limit_ms(0);
  ASSERT_FALSE(run.ok());
  EXPECT_FALSE(run.stopped());  // the silence limit is a failure, not the technician's Stop
  const QString text = run.detail();
  EXPECT_TRUE(text.startsWith("esptool v5.0.2\n")) << text.toStdString();
  EXPECT_FALSE(text.contains("(hold expired)"));  // stopped, not waited out
  // The limit is given in whole seconds, and 300 ms reads as 1 s rather than 0 s.
  EXPECT_TRUE(text.endsWith("\nesptool printed nothing for 1 s and was stopped."))
      << text.toStdString();
}

TEST(EsptoolLookup, PathThenOlderName) {
  QTemporaryDir a, b;
  const auto exe = [](const QString& path) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\n");
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
  };
  exe(b.filePath("esptool.py"));
  const QString path = a.path() + QDir::listSeparator() + b.path();
  // The first folder is still empty, so the search has to go on to the second folder and the older
  // name.
  EXPECT_EQ(find_esptool(path), b.filePath("esptool.py"));
  exe(a.filePath("esptool"));
  EXPECT_EQ(find_esptool(path), a.filePath("esptool"));
  EXPECT_EQ(find_esptool(""), "");
}

TEST(EsptoolLookup, PipScriptFoldersOfEachSystemNewestFirst) {
  QTemporaryDir tmp;
  const QDir t(tmp.path());
  const QString home = t.filePath("home"), root = t.filePath("root"), appdata = t.filePath("roam");
  // Two folders are there to be left out: Python311 has no Scripts folder, and Python27 belongs to
  // Python 2.
  for (const char* dir :
       {"roam/Python/Python39/Scripts", "roam/Python/Python312/Scripts", "roam/Python/Python311",
        "roam/Python/Python27/Scripts", "home/Library/Python/3.9/bin",
        "home/Library/Python/3.12/bin", "home/.local/bin", "root/opt/homebrew/bin",
        "root/usr/local/bin", "root/Library/Frameworks/Python.framework/Versions/3.11/bin"})
    ASSERT_TRUE(t.mkpath(dir));
  QProcessEnvironment env;
  env.insert("APPDATA", appdata);
  using vek::paths::Os;
  // Versions are ordered by number: 3.12 comes before 3.9, although as text "39" would sort above
  // "312".
  EXPECT_EQ(pip_script_dirs(Os::Windows, env, home, root),
            QStringList({t.filePath("roam/Python/Python312/Scripts"),
                         t.filePath("roam/Python/Python39/Scripts")}));
  // Without APPDATA there is no base folder to look in, so the list is empty.
  EXPECT_EQ(pip_script_dirs(Os::Windows, QProcessEnvironment(), home, root), QStringList());
  EXPECT_EQ(
      pip_script_dirs(Os::MacOS, env, home, root),
      QStringList({t.filePath("home/Library/Python/3.12/bin"),
                   t.filePath("home/Library/Python/3.9/bin"), t.filePath("home/.local/bin"),
                   t.filePath("root/opt/homebrew/bin"), t.filePath("root/usr/local/bin"),
                   t.filePath("root/Library/Frameworks/Python.framework/Versions/3.11/bin")}));
  // The macOS folders exist under the same home and root, yet only these two are used on other
  // systems.
  EXPECT_EQ(pip_script_dirs(Os::Other, env, home, root),
            QStringList({t.filePath("home/.local/bin"), t.filePath("root/usr/local/bin")}));
}

TEST(EsptoolLookup, PathThenPipFoldersThenAPythonModule) {
  QTemporaryDir on_path, pip_dir;
  const auto exe = [](const QString& path) {
    QFile f(path);
    // A failed ASSERT returns from this lambda only, not from the test, and it compiles because
    // the lambda returns void.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
  };
  QStringList probed;
  bool has_module = true;
  // Stands in for starting a Python. It records the file name and leading arguments, for example
  // "py -3", and reads has_module by reference, so a later change alters its answer.
  const Probe probe = [&](const QString& program, const QStringList& lead) {
    probed << QFileInfo(program).fileName() + (lead.isEmpty() ? "" : " " + lead.join(' '));
    return has_module;
  };
  using vek::paths::Os;
  const QString path = on_path.path();
  const QStringList pip{pip_dir.path()};

  // A Python on PATH with the module, when no script is found anywhere.
  exe(on_path.filePath("python3"));
  auto found = find_esptool_command(Os::MacOS, path, pip, probe);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, on_path.filePath("python3"));
  // These arguments go ahead of esptool's own, so the command reads python3 -m esptool and then
  // the rest.
  EXPECT_EQ(found->prefix, QStringList({"-m", "esptool"}));

  // The launcher is asked on Windows only, after python3.
  exe(on_path.filePath("py"));
  // When each Python says no, the search runs through all its candidates and probed shows their
  // full order.
  has_module = false;
  probed.clear();
  EXPECT_FALSE(find_esptool_command(Os::MacOS, path, pip, probe));
  EXPECT_EQ(probed, QStringList{"python3"});
  probed.clear();
  EXPECT_FALSE(find_esptool_command(Os::Windows, path, pip, probe));
  EXPECT_EQ(probed, QStringList({"python3", "py -3"}));

  // A script in a pip folder wins over the module and asks no Python.
  exe(pip_dir.filePath("esptool.py"));
  probed.clear();
  found = find_esptool_command(Os::Windows, path, pip, probe);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, pip_dir.filePath("esptool.py"));
  EXPECT_TRUE(found->prefix.isEmpty());
  EXPECT_TRUE(probed.isEmpty());

  // And one on PATH wins over both.
  exe(on_path.filePath("esptool"));
  found = find_esptool_command(Os::MacOS, path, pip, probe);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, on_path.filePath("esptool"));

  // An empty PATH with nothing in the folders: nothing found, no Python started.
  probed.clear();
  // Both scripts still exist on disk, so this also shows that only the folders passed in are
  // searched.
  EXPECT_FALSE(find_esptool_command(Os::MacOS, "", {}, probe));
  EXPECT_TRUE(probed.isEmpty());
}

// A search that asks a slow Python holds nobody else: the quick check answers at once, and a
// program set meanwhile is the one kept.
TEST(EsptoolLookup, ASlowSearchHoldsNoOtherCaller) {
  std::atomic<bool> searching{false}, release{false};
  set_esptool_search([&] {
    searching = true;
    // Waits for release, but for 500 * 10 ms = 5 s at most, so a failure elsewhere cannot block
    // join() forever.
    for (int i = 0; i < 500 && !release; ++i) QThread::msleep(10);
    return EsptoolCommand{QStringLiteral("/found/by/the/search"), {}};
  });
  QString seen;
  std::thread asker([&] { seen = esptool_program(); });
  while (!searching) QThread::msleep(1);
  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(esptool_found_quickly());
  // Set while the search is still running, so its late answer must not overwrite this one.
  set_esptool_program(QStringLiteral("/set/meanwhile"));
  EXPECT_EQ(esptool_program(), "/set/meanwhile");
  // release is still false here. A call that waited for the search would need its full 5 s, well
  // over this limit.
  EXPECT_LT(clock.elapsed(), 1000);
  release = true;
  // seen is a plain QString written by the other thread, so it may be read only after the join.
  asker.join();
  EXPECT_EQ(seen, "/set/meanwhile");
  // The search lambda refers to this test's local variables, so it must be dropped before they go
  // out of scope.
  set_esptool_search({});
  set_esptool_program(QString());
}
