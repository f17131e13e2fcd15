#include <gtest/gtest.h>

#include <QStringList>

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

TEST(OutputCut, KeepsTheHeadAndCountsWhatIsLeftOut) {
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
  EXPECT_EQ(cut.hidden, 249980);
  EXPECT_EQ(output::hidden_line(cut.hidden), "  ... 249980 more line(s) not shown");
}
