/*
 * Tests how child processes are run: their bytes are cut into lines and decoded, and each run
 * reports how it ended as a process::End value. The LineSplitter, Decode and ThreadToResume tests
 * pass plain values and start no process, while the Run tests launch short /bin/sh scripts. There,
 * run_captured gives the output as whole strings and run_streamed hands it line by line to a
 * callback, with limits and the stop check carried in the Command. Scripts that leave a background
 * child write its process id to a file, so that the test can see it die as well.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "core_helpers.h"
#include "fakes/fake_adb_state.h"
#include "process_runner.h"

namespace process = vek::process;

namespace {

// Uses a new splitter for each call, so nothing carries over between cases. The tail reads
// "(none)" when finish() returns nothing, which keeps that apart from an empty tail.
QList<QByteArray> split_in_chunks(const QList<QByteArray>& chunks, QByteArray* tail) {
  process::LineSplitter splitter;
  QList<QByteArray> lines;
  for (const QByteArray& chunk : chunks) lines += splitter.feed(chunk);
  const auto rest = splitter.finish();
  *tail = rest.value_or("(none)");
  return lines;
}

// The script travels as one argument after -c, so only the shell itself interprets its quotes and
// spaces.
process::Command shell(const QString& script) {
  process::Command command;
  command.program = QStringLiteral("/bin/sh");
  command.args = QStringList{QStringLiteral("-c"), script};
  return command;
}

}  // namespace

// Every way of cutting the same bytes into reads must give the same lines: a CR at the end of
// one read and its LF at the start of the next still end one line.
TEST(LineSplitter, SameLinesHoweverTheBytesArrive) {
  struct Case {
    QByteArray bytes;
    QList<QByteArray> lines;
    QByteArray tail;
  };
  // A lone CR ends a line too, so progress that rewrites itself arrives as separate lines. In
  // "\n\r\r\n" the ends are LF, CR and CR LF, hence three empty lines. The last case gives its
  // lengths because a plain literal would stop at the NUL.
  const QList<Case> cases{
      {"a\nb\n", {"a", "b"}, "(none)"},
      {"one\r\ntwo\r\n", {"one", "two"}, "(none)"},
      {"[ 5%]\r[10%]\rdone\n", {"[ 5%]", "[10%]", "done"}, "(none)"},
      {"a\r\n\r\nb", {"a", ""}, "b"},  // an empty line between; the tail waits
      {"\n\r\r\n", {"", "", ""}, "(none)"},
      {"x\n\ry", {"x", ""}, "y"},  // LF then CR is two line ends
      {"no end", {}, "no end"},
      {"", {}, "(none)"},
      {QByteArray("nul\0in\xff\r\n", 9), {QByteArray("nul\0in\xff", 7)}, "(none)"},
  };
  for (const Case& c : cases) {
    // Hex, since the raw bytes hold line ends and a NUL that would garble the failure message.
    const std::string name = c.bytes.toHex().toStdString();
    QByteArray tail;
    EXPECT_EQ(split_in_chunks({c.bytes}, &tail), c.lines) << name;
    EXPECT_EQ(tail, c.tail) << name;
    QList<QByteArray> bytewise;
    for (char b : c.bytes) bytewise << QByteArray(1, b);
    EXPECT_EQ(split_in_chunks(bytewise, &tail), c.lines) << name << " byte by byte";
    EXPECT_EQ(tail, c.tail) << name;
    // Both outer cuts are included, so one of the two reads is empty and must change nothing:
    // "a\nb\n" has 4 bytes and gets 5 cuts.
    for (qsizetype cut = 0; cut <= c.bytes.size(); ++cut) {
      EXPECT_EQ(split_in_chunks({c.bytes.left(cut), c.bytes.mid(cut)}, &tail), c.lines)
          << name << " cut at " << cut;
      EXPECT_EQ(tail, c.tail) << name << " cut at " << cut;
    }
  }
}

// Once finish() has given out a partial line, the rest counts as a new one: "% more" comes alone,
// not as "Writing 12% more".
TEST(LineSplitter, FinishHandsOnTheTailAndStartsAfresh) {
  process::LineSplitter s;
  EXPECT_TRUE(s.feed("Writing 12").isEmpty());
  EXPECT_TRUE(s.has_tail());
  EXPECT_EQ(s.finish(), QByteArray("Writing 12"));
  EXPECT_FALSE(s.has_tail());
  EXPECT_EQ(s.feed("% more\n"), QList<QByteArray>{"% more"});
  EXPECT_EQ(s.finish(), std::nullopt);
}

TEST(Decode, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(process::decode("caf\xc3\xa9"), QStringLiteral("caf\u00e9"));
  // The underscore ends the hex escape; an A straight after \xff would be read as another of its
  // digits.
  EXPECT_EQ(process::decode("Tab\xff_A"), QStringLiteral("Tab\ufffd_A"));
  EXPECT_EQ(process::decode("\xe2\x82"), QStringLiteral("\ufffd\ufffd"));  // one per byte
}

// A child created suspended is resumed only through the main thread its create call handed back,
// and only when that call made this very child and the system names the child as the thread's
// owner; anything else leaves it unresumed, to be ended.
TEST(ThreadToResume, OnlyTheMainThreadOfThisChild) {
  // Any nonzero number will do, as the rule only compares values and the owner is passed in.
  const quintptr main = 0x1f4;
  const process::SuspendedChild made{4242, main};
  struct Case {
    const char* name;
    std::optional<process::SuspendedChild> created;
    qint64 child_pid;
    qint64 owner;
    std::optional<quintptr> thread;
  };
  // An owner of 0 means the system gave no answer. In the last case all three ids are 0 and so
  // agree with each other, which shows that equality alone isn't enough to resume a thread.
  const QList<Case> cases{
      {"this child's main thread", made, 4242, 4242, main},
      {"created without the suspending modifier", std::nullopt, 4242, 4242, std::nullopt},
      {"no thread handed back", process::SuspendedChild{4242, 0}, 4242, 0, std::nullopt},
      {"handed back for another process", process::SuspendedChild{17, main}, 4242, 4242,
       std::nullopt},
      {"the thread belongs to another process", made, 4242, 17, std::nullopt},
      {"the owner could not be asked", made, 4242, 0, std::nullopt},
      {"the child has no process id", process::SuspendedChild{0, main}, 0, 0, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(process::thread_to_resume(c.created, c.child_pid, c.owner), c.thread) << c.name;
}

TEST(Run, CapturedChannelsExitCodesAndCrashes) {
  // The shell's printf turns \377 into the single byte 0xff, which is not valid UTF-8 and so comes
  // out as one replacement character.
  const auto both =
      process::run_captured(shell("echo one; echo two >&2; printf 'a\\377b'; exit 3"));
  EXPECT_EQ(both.end, process::End::Exited);
  EXPECT_EQ(both.exit_code, 3);
  EXPECT_EQ(both.out, QStringLiteral("one\na\ufffdb"));
  EXPECT_EQ(both.err, "two\n");

  // The shell kills itself with a signal, so there is no exit code of its own and the run counts
  // as crashed.
  const auto crashed = process::run_captured(shell("kill -9 $$"));
  EXPECT_EQ(crashed.end, process::End::Crashed);

  process::Command absent;
  absent.program = QStringLiteral("/nonexistent/prog");
  const auto missing = process::run_captured(absent);
  EXPECT_EQ(missing.end, process::End::NotStarted);
  EXPECT_FALSE(missing.start_error.isEmpty());
  EXPECT_FALSE(process::program_found("/nonexistent/prog"));
  EXPECT_TRUE(process::program_found("sh"));
}

TEST(Run, MergedChannelsKeepTheOrderWritten) {
  process::Command command = shell("echo 1; echo 2 >&2; echo 3; echo 4 >&2; printf 5 >&2");
  // Read as two separate channels, the lines would carry nothing to tell which was written first.
  command.merged = true;
  QStringList lines;
  const auto streamed = process::run_streamed(command, [&](const QString& l) { lines << l; });
  EXPECT_EQ(streamed.end, process::End::Exited);
  EXPECT_EQ(lines, (QStringList{"1", "2", "3", "4", "5"}));  // the unended last line too
  // Captured, the merged text all lands in out, and no line end is added after the 5.
  const auto captured = process::run_captured(command);
  EXPECT_EQ(captured.out, "1\n2\n3\n4\n5");
  EXPECT_EQ(captured.err, "");
}

TEST(Run, EnvironmentIsAddedToOurs) {
  // HOME must still expand to our value, which would fail if env replaced the inherited
  // environment.
  process::Command command = shell("echo \"$VEK_PROCESS_TEST:$HOME\"");
  command.env = {{QStringLiteral("VEK_PROCESS_TEST"), QStringLiteral("x y")}};
  EXPECT_EQ(process::run_captured(command).out.trimmed(), "x y:" + qEnvironmentVariable("HOME"));
}

TEST(Run, TimeLimitEndsTheRunEvenWhileItPrints) {
  process::Command command = shell("while :; do echo tick; sleep 0.05; done");
  command.time_limit_ms = 400;
  // A tick every 50 ms keeps this limit from being reached, so only the 400 ms time limit can end
  // the run.
  command.silence_limit_ms = 5000;
  QElapsedTimer t;
  t.start();
  int ticks = 0;
  const auto outcome = process::run_streamed(command, [&](const QString&) { ++ticks; });
  EXPECT_EQ(outcome.end, process::End::TimedOut);
  EXPECT_GE(ticks, 2);
  EXPECT_LT(t.elapsed(), 3000);
}

// A silent child whose own child holds the pipe: the limit must end both, or the grandchild
// would live on after the run.
TEST(Run, SilenceLimitEndsTheWholeTree) {
  QTemporaryDir dir;
  const QString pid_file = dir.filePath("sleep.pid");
  // The background sleep inherits the shell's output pipe and keeps it open after the shell is
  // gone; wait keeps the shell itself alive and silent.
  process::Command command =
      shell(QStringLiteral("echo started; sleep 30 & echo $! > '%1'; wait").arg(pid_file));
  command.silence_limit_ms = 500;
  QStringList lines;
  QElapsedTimer t;
  t.start();
  const auto outcome = process::run_streamed(command, [&](const QString& l) { lines << l; });
  EXPECT_EQ(outcome.end, process::End::Silent);
  // Far below the 30 seconds of the sleep, so a run that waited for the pipe to close would fail
  // here.
  EXPECT_LT(t.elapsed(), 5000);
  EXPECT_EQ(lines, QStringList{"started"});

  QFile f(pid_file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const qint64 sleep_pid = f.readAll().trimmed().toLongLong();
  ASSERT_GT(sleep_pid, 0);
  EXPECT_TRUE(vek::test::wait_until([&] { return !vek::test::process_alive(sleep_pid); }, 5000));
}

TEST(Run, OutputKeepsTheSilenceLimitAway) {
  process::Command command = shell("for i in 1 2 3 4 5 6; do echo $i; sleep 0.1; done");
  // The script takes about 600 ms, longer than this limit, but is never quiet for much over 100
  // ms. It reaches its end only if each output starts the silence count again.
  command.silence_limit_ms = 400;
  QStringList lines;
  const auto outcome = process::run_streamed(command, [&](const QString& l) { lines << l; });
  EXPECT_EQ(outcome.end, process::End::Exited);
  EXPECT_EQ(lines.size(), 6);
}

TEST(Run, UnendedLineIsHandedOnAfterAQuietSpell) {
  process::Command command = shell("printf '[ 50%%]'; sleep 1; printf ' done\\n'");
  // The child pauses for a second after its unended text, so 50 ms of quiet passes long before "
  // done" is written, and the two parts arrive as two lines.
  command.flush_tail_after_ms = 50;
  QElapsedTimer t;
  t.start();
  QList<std::pair<QString, qint64>> seen;
  process::run_streamed(command, [&](const QString& l) { seen.append({l, t.elapsed()}); });
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[0].first, "[ 50%]");
  EXPECT_LT(seen[0].second, 800);  // while the child still runs
  EXPECT_EQ(seen[1].first, " done");
}

// Stop ends the whole tree within a poll, whether the child is silent (its own child holding
// the pipe) or never stops printing; a stop asked before the start starts nothing.
TEST(Run, StopEndsTheWholeTreeAtOnce) {
  // The first script goes silent and the second floods the pipe, so the stop has to be noticed
  // both without output and in the midst of it.
  for (const char* script : {"sleep 30 & echo $! > '%1'; wait", "sleep 30 & echo $! > '%1'; yes"}) {
    QTemporaryDir dir;
    const QString pid_file = dir.filePath("sleep.pid");
    process::Command command = shell(QString::fromLatin1(script).arg(pid_file));
    std::atomic<bool> stop{false};
    command.stop = [&] { return stop.load(); };
    QElapsedTimer pressed;
    std::thread press([&] {
      // Stop is pressed only once the process id is in the file; earlier, the background sleep
      // might not exist yet and there would be no id to check.
      vek::test::wait_until([&] { return QFileInfo(pid_file).size() > 0; }, 5000);
      pressed.start();
      stop = true;
    });
    const auto outcome = process::run_streamed(command, {});
    // Joined before the timer is read, since the other thread starts it.
    press.join();
    EXPECT_EQ(outcome.end, process::End::Stopped) << script;
    EXPECT_LT(pressed.elapsed(), 1000) << script;
    QFile f(pid_file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const qint64 sleep_pid = f.readAll().trimmed().toLongLong();
    ASSERT_GT(sleep_pid, 0);
    EXPECT_TRUE(vek::test::wait_until([&] { return !vek::test::process_alive(sleep_pid); }, 1000));
  }
  process::Command never = shell("echo started");
  never.stop = [] { return true; };
  const auto outcome = process::run_captured(never);
  EXPECT_EQ(outcome.end, process::End::Stopped);
  EXPECT_TRUE(outcome.out.isEmpty());
}
