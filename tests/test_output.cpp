/*
 * Tests how a tool's long output is shortened and how the line that explains a failure is pulled
 * out of it. cut() gives the head of a text and the number of lines left out, and hidden_line()
 * puts that number into words. explaining_line() searches an answer for the line that says why,
 * and failure_reason() sets it before the shortened text. Tables pair literal answers with the
 * expected results, and two small helpers build the inputs of many lines.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <optional>

#include "output.h"

namespace output = vek::output;

namespace {

// Lines "line 1", "line 2", ... each ended by `end`.
QString numbered(int count, const QString& end = QStringLiteral("\n")) {
  QString text;
  for (int i = 1; i <= count; ++i) text += QStringLiteral("line %1").arg(i) + end;
  return text;
}

QString first_lines(int count) {
  return numbered(count).chopped(1);
}

}  // namespace

// Two bounds apply, 20 lines and 4,000 UTF-16 units, and the one reached first decides; CR LF and
// lone CR come out as LF. A line not shown in full counts as hidden. With "head", 5,000 times y
// and "tail", the 5 units of "head\n" leave room for 3,995 y, and the line cut short and "tail"
// make 2 hidden.
TEST(OutputCut, KeepsTheHeadAndCountsWhatIsLeftOut) {
  // 3,999 units leave room for exactly one more, so what follows lands on the bound. The smile
  // needs two, so it is dropped whole, and its line counts as hidden.
  const QString a3999(3999, QLatin1Char('a'));
  const QString smile = QStringLiteral("\U0001F600");  // two UTF-16 units
  const struct {
    const char* what;
    QString text;
    QString shown;
    qsizetype hidden;
  } cases[] = {
      {"nothing", "", "", 0},
      {"one line without a break", "Success", "Success", 0},
      {"a final break starts no line", "Success\n", "Success", 0},
      {"exactly 20 lines", numbered(20), first_lines(20), 0},
      {"exactly 20 lines, the last without a break", numbered(20).chopped(1), first_lines(20), 0},
      {"21 lines", numbered(21), first_lines(20), 1},
      {"21 lines ended by CR LF, as old tablets print", numbered(21, "\r\n"), first_lines(20), 1},
      {"lone CRs end lines too", "a\rb\rc", "a\nb\nc", 0},
      {"empty lines count", "a\n\n\nb\n", "a\n\n\nb", 0},
      {"one line of 10,000 characters", QString(10000, 'x'), QString(4000, 'x'), 1},
      {"one line of exactly 4,000 characters", QString(4000, 'x'), QString(4000, 'x'), 0},
      {"4,000 characters, then a short line", QString(4000, 'x') + "\nok", QString(4000, 'x'), 1},
      {"the bound falls on the line feed", a3999 + "\nb\nc", a3999, 2},
      {"a line cut short counts as not shown", "head\n" + QString(5000, 'y') + "\ntail",
       "head\n" + QString(3995, 'y'), 2},
      {"never half a surrogate pair", a3999 + smile, a3999, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const output::Cut cut = output::cut(c.text);
    EXPECT_EQ(cut.text, c.shown);
    EXPECT_EQ(cut.hidden, c.hidden);
    EXPECT_LE(cut.text.size(), output::MAX_CHARS);
  }
}

// How long it takes is the responsiveness benchmark's to show; here, what it keeps and counts.
TEST(OutputCut, A250000LineAnswerKeepsItsHeadAndCountsTheRest) {
  const QString huge = numbered(250000);
  const output::Cut cut = output::cut(huge);
  EXPECT_EQ(cut.text, first_lines(20));
  // 250,000 lines less the 20 shown: the counting has to go on to the end of the text although
  // nothing more of it is kept.
  EXPECT_EQ(cut.hidden, 249980);
  EXPECT_EQ(output::hidden_line(cut.hidden), "  ... 249980 more line(s) not shown");
}

// The line that explains a tablet's refusal, found wherever it stands in the answer.
TEST(OutputExplains, TheLineThatSaysWhyLeadsTheReason) {
  // Trace lines must not be taken for the explanation, although createExceptionOrNull has the word
  // Exception in it.
  const QString trace =
      "\tat android.os.Parcel.createExceptionOrNull(Parcel.java:2425)\n"
      "\tat com.android.commands.dpm.Dpm.runSetDeviceOwner(Dpm.java:205)\n";
  const QString accounts =
      "Not allowed to set the device owner because there are already some accounts on the "
      "device.";
  // Exception class names in front of the message are stripped, also when one wraps another, while
  // colons inside the message stay. "Error:" goes only where an exception name follows it: "Error:
  // java.lang.SecurityException: Neither user" starts at "Neither", but "Error: Unknown admin" is
  // kept whole. Without a message there is no line at all.
  const struct {
    const char* name;
    QString answer;
    std::optional<QString> line;
  } cases[] = {
      {"an exception on Android 12",
       "Exception occurred while executing 'set-device-owner':\n"
       "java.lang.IllegalStateException: " +
           accounts + "\n" + trace,
       accounts},
      {"an exception behind Error:",
       "Error: java.lang.SecurityException: Neither user 2000 nor current process has "
       "android.permission.MANAGE_DEVICE_ADMINS.",
       "Neither user 2000 nor current process has android.permission.MANAGE_DEVICE_ADMINS."},
      {"a message with colons of its own",
       "java.lang.IllegalArgumentException: Unknown admin: ComponentInfo{com.x/com.x.R}\n" + trace,
       "Unknown admin: ComponentInfo{com.x/com.x.R}"},
      {"one exception wrapped in another",
       "java.lang.RuntimeException: java.lang.IllegalStateException: Trying to set the device "
       "owner, but device owner is already set.\n" +
           trace,
       "Trying to set the device owner, but device owner is already set."},
      {"old Android's line ends",
       "android.os.ServiceSpecificException: No space left (code 28)\r\n" + trace,
       "No space left (code 28)"},
      {"adb's failure line after its progress",
       "Performing Streamed Install\nadb: failed to install /tmp/a.apk: Failure "
       "[INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected]",
       "adb: failed to install /tmp/a.apk: Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade "
       "detected]"},
      {"the first of two", "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\njava.lang.Error: later",
       "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"},
      {"dpm's usage, then its error",
       "usage: dpm [subcommand] [options]\nusage: dpm set-device-owner <COMPONENT>\n\n"
       "Error: Unknown admin: ComponentInfo{com.x/com.x.R}",
       "Error: Unknown admin: ComponentInfo{com.x/com.x.R}"},
      {"a trace without a message", "Caused by: java.lang.NullPointerException\n" + trace,
       std::nullopt},
      {"adb's own sentence", "error: device 'R52N' not found", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The search gets the whole answer and not the shortened one, so an explanation that lies past
    // the cut can still be found.
    const std::optional<QString> line = output::explaining_line(c.answer);
    EXPECT_EQ(line.value_or("(none)").toStdString(), c.line.value_or("(none)").toStdString())
        << c.name;
    // The reason leads with it and keeps the answer as logged; without one, the answer alone.
    const QString logged = output::cut(c.answer).text;
    const QString reason = output::failure_reason(c.answer, logged);
    // If the line is already all that was logged, putting it in front would show it twice, so the
    // logged text alone is expected.
    if (c.line && *c.line != logged)
      EXPECT_EQ(reason.toStdString(), (*c.line + "\n" + logged).toStdString()) << c.name;
    else
      EXPECT_EQ(reason.toStdString(), logged.toStdString()) << c.name;
  }
}
