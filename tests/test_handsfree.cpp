// The hands-free line's rules, driven with device lists (read through the identity book, as the
// tool reads them), ticks, the master, the limit, the close question and time.
#include <gtest/gtest.h>

#include "handsfree.h"

using namespace vek;
using handsfree::Action;
using handsfree::Coordinator;
using handsfree::End;
using handsfree::Step;

namespace {

// One tablet as `adb devices -l` lists it.
struct Plugged {
  QString serial;
  QString usb;  // "1-1", or empty: adb knows no port (Windows)
  int transport = 0;
  QString state = QStringLiteral("device");
};

// A bench of tablets and the line that follows it, with the time of each list and every action
// the line asked for, as short texts ("Run A install", "Skip A owner: reason").
class Bench {
 public:
  Bench() { adb::forget_identities(); }

  // A list at `at_ms`, through the identity book. Returns the actions it led to.
  QStringList list(qint64 at_ms, const QList<Plugged>& tablets) {
    QString text = QStringLiteral("List of devices attached\n");
    for (const Plugged& t : tablets) {
      text += t.serial + QLatin1Char(' ') + t.state;
      if (!t.usb.isEmpty()) text += QStringLiteral(" usb:") + t.usb;
      text += QStringLiteral(" model:Tab transport_id:%1\n").arg(t.transport);
    }
    const adb::DeviceList listed = adb::read_device_list(text);
    last = {adb::AdbState::Running, {}, listed.ready, listed.not_ready, adb::server_generation()};
    now = at_ms;
    return said(line.follow(last, at_ms));
  }
  // adb restarted: the next list comes through a new server.
  static void restart() { adb::server_restarted(); }

  // The id the book gave the listed tablet on that port (or with that serial).
  QString id(const QString& serial, const QString& usb = {}) const {
    for (const adb::DeviceRecord& d : last.ready)
      if (d.serial == serial && (usb.isEmpty() || d.usb == QStringLiteral("usb:") + usb))
        return adb::device_id(d);
    for (const adb::NotReadyDevice& d : last.not_ready)
      if (d.serial == serial && (usb.isEmpty() || d.usb == QStringLiteral("usb:") + usb))
        return adb::device_id(d);
    return QStringLiteral("(not listed)");
  }
  // The id of the listed ready tablet on that transport.
  QString id_at(int transport) const {
    for (const adb::DeviceRecord& d : last.ready)
      if (d.transport_id == QString::number(transport)) return adb::device_id(d);
    return QStringLiteral("(not listed)");
  }
  adb::DeviceRecord record(const QString& id) const {
    for (const adb::DeviceRecord& d : last.ready)
      if (adb::device_id(d) == id) return d;
    return {};
  }

  QStringList tick(std::initializer_list<Step> steps, bool on = true) {
    QStringList out;
    for (Step s : steps) out += said(line.set_ticked(s, on));
    return out;
  }
  QStringList end(const QString& id, Step step, End how) {
    return said(line.step_ended(id, step, how));
  }

  // Every step a tablet was given to run, in order.
  QStringList runs;

  QStringList said(const QList<Action>& actions) {
    QStringList out;
    for (const Action& a : actions) {
      const QString who = adb::device_id(a.tablet);
      switch (a.kind) {
        case Action::Kind::Run:
          out << QStringLiteral("Run %1 %2").arg(who, name(a.step));
          runs << out.last();
          break;
        case Action::Kind::Skip:
          out << QStringLiteral("Skip %1 %2: %3").arg(who, name(a.step), a.reason);
          break;
        case Action::Kind::Wait:
          out << QStringLiteral("Wait %1 %2").arg(who, name(a.step));
          break;
        case Action::Kind::Note:
          out << QStringLiteral("Note %1 %2: %3").arg(who, name(a.step), a.reason);
          break;
      }
    }
    return out;
  }
  static QString name(Step s) {
    return s == Step::Install ? "install" : s == Step::Clone ? "clone" : "owner";
  }

  Coordinator line;
  adb::Bench last;
  qint64 now = 0;
};

std::string text(const QStringList& l) {
  return l.join(QStringLiteral(" | ")).toStdString();
}

// ---- who is new -------------------------------------------------------------------------------

// One list after another, each at its time, with the install box ticked or not; which tablets
// joined the line.
struct Seen {
  qint64 at_ms;
  QList<Plugged> bench;
  bool ticked;
  QStringList joined;  // serials
  bool restart_before = false;
};

TEST(HandsFreeLine, NewIsWhatTurnsReadyWhileTickedAndWasNotReadySincePluggedIn) {
  const Plugged a{"A", "1-1", 1}, b{"B", "1-2", 2}, c{"C", "1-3", 3};
  const auto unauth = [](Plugged p) {
    p.state = "unauthorized";
    return p;
  };
  const auto offline = [](Plugged p) {
    p.state = "offline";
    return p;
  };
  const auto moved = [](Plugged p, int transport) {
    p.transport = transport;
    return p;
  };
  const struct {
    const char* name;
    QList<Seen> lists;
  } cases[] = {
      {"the first list is never new, even ticked",
       {{0, {a, b}, true, {}}, {100, {a, b, c}, true, {"C"}}}},
      {"listed when the box was ticked: left to the button",
       {{0, {a}, false, {}},
        {100, {a, b}, false, {}},
        {200, {a, b}, true, {}},
        {300, {a, b, c}, true, {"C"}}}},
      {"a blink under five seconds is not new",
       {{0, {a}, true, {}},
        {100, {a, b}, true, {"B"}},
        {1000, {a}, true, {}},
        {2000, {a, moved(b, 9)}, true, {}}}},
      {"back after five seconds it is plugged in anew",
       {{0, {a}, true, {}}, {100, {}, true, {}}, {5200, {moved(a, 7)}, true, {"A"}}}},
      {"gone while unticked, back ticked within the blink: not new",
       {{0, {a}, false, {}}, {100, {}, false, {}}, {1100, {a}, true, {}}}},
      {"several at once, in list order",
       {{0, {}, true, {}}, {10, {c, a, b}, true, {"C", "A", "B"}}}},
      {"waiting for Allow USB debugging since the start: new once it turns ready",
       {{0, {unauth(a)}, true, {}},
        {9000, {a}, true, {"A"}},
        {9500, {offline(a)}, true, {}},
        {30000, {a}, true, {}}}},
      {"offline for long, never away: not new",
       {{0, {a}, true, {}}, {100, {offline(a)}, true, {}}, {60000, {a}, true, {}}}},
      {"an adb restart and 12 s of re-authorization take nobody",
       {{0, {a, b}, true, {}},
        {4000, {}, true, {}, true},
        {9000, {unauth(moved(a, 1)), unauth(moved(b, 2))}, true, {}},
        {21000, {moved(a, 1), moved(b, 2)}, true, {}}}},
      {"listed through a restart, then away five seconds: new when back",
       {{0, {a}, true, {}},
        {4000, {unauth(a)}, true, {}, true},
        {5000, {a}, true, {}},
        {6000, {}, true, {}},
        {12000, {moved(a, 5)}, true, {"A"}}}},
      {"after a restart a tablet plugged in is new",
       {{0, {a}, true, {}}, {4000, {}, true, {}, true}, {9000, {moved(a, 1), c}, true, {"C"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.line.set_limit(8);
    for (const Seen& s : c.lists) {
      if (s.restart_before) Bench::restart();
      bench.tick({Step::Install}, s.ticked);
      QStringList joined;
      for (const QString& said : bench.list(s.at_ms, s.bench))
        if (said.startsWith("Wait ")) joined << said.section(' ', 1, 1);
      EXPECT_EQ(joined, s.joined) << "at " << s.at_ms;
    }
  }
}

// Twins share a serial; adb tells them apart by their USB port, and the book keeps a twin's id
// when it comes back on its port, however long it was away.
TEST(HandsFreeLine, TheMasterAndAPreparedTwinThatBlinkAreNeverTakenAgain) {
  for (const bool ports : {true, false}) {
    SCOPED_TRACE(ports ? "adb lists usb ports" : "adb lists no port (Windows)");
    const QString p1 = ports ? "1-1" : "", p2 = ports ? "1-2" : "", p3 = ports ? "1-3" : "";
    Bench bench;
    bench.line.set_limit(4);
    bench.list(0, {{"S", p1, 1}});
    const QString master = bench.id("S");
    bench.line.set_master(bench.record(master));
    bench.tick({Step::Install, Step::DeviceOwner});

    // A twin of the master arrives and is prepared.
    QStringList said = bench.list(1000, {{"S", p1, 1}, {"S", p2, 2}});
    const QString twin = bench.id_at(2);
    if (ports) {
      EXPECT_EQ(said, QStringList({"Wait " + twin + " install", "Wait " + twin + " owner",
                                   "Run " + twin + " install"}));
      bench.end(twin, Step::Install, End::Ok);
      bench.end(twin, Step::DeviceOwner, End::Ok);
    } else {
      // Without ports it cannot be told from the master coming back: left alone, with why.
      EXPECT_EQ(said, QStringList({"Note " + twin + " install: " + handsfree::TWIN_NOTE,
                                   "Note " + twin + " owner: " + handsfree::TWIN_NOTE}));
    }
    const QStringList before = bench.runs;

    // The master blinks for 1.5 s and comes back on a new transport; later it is away for a
    // minute. The prepared twin blinks too.
    bench.list(2000, {{"S", p2, 2}});
    said = bench.list(3500, {{"S", p2, 2}, {"S", p1, 5}});
    if (ports) {
      EXPECT_EQ(bench.id_at(5), master);
    }
    bench.list(4000, {{"S", p1, 5}});
    said += bench.list(5000, {{"S", p1, 5}, {"S", p2, 6}});
    if (ports) {
      EXPECT_EQ(bench.id_at(6), twin);
    }
    bench.list(6000, {{"S", p2, 6}});
    said += bench.list(66000, {{"S", p2, 6}, {"S", p1, 7}});
    EXPECT_EQ(bench.runs, before) << text(said);
    for (const QString& s : said) EXPECT_FALSE(s.startsWith("Wait")) << s.toStdString();

    // A new tablet with the serial, on a port of its own, long after: prepared when adb tells
    // the ports apart, left alone otherwise while a twin is on the bench.
    said = bench.list(70000, {{"S", p2, 6}, {"S", p1, 7}, {"S", p3, 8}});
    const QString fresh = bench.id_at(8);
    EXPECT_TRUE(said.contains(ports ? "Run " + fresh + " install"
                                    : "Note " + fresh + " install: " + handsfree::TWIN_NOTE))
        << text(said);
  }
}

// ---- what each tablet gets --------------------------------------------------------------------

TEST(HandsFreeLine, StepsComeInOrderOneTabletAtATimeAndAFailureSkipsTheRest) {
  Bench b;
  b.list(0, {});
  // Ticked in another order than the steps run in.
  b.tick({Step::DeviceOwner, Step::Install, Step::Clone});
  EXPECT_EQ(b.list(100, {{"A", "1-1", 1}, {"B", "1-2", 2}}),
            QStringList({"Wait A install", "Wait A clone", "Wait A owner", "Wait B install",
                         "Wait B clone", "Wait B owner", "Run A install"}));
  EXPECT_EQ(b.line.waiting(), QStringList{"B"});
  EXPECT_EQ(b.end("A", Step::Install, End::Ok), QStringList{"Run A clone"});
  EXPECT_EQ(b.end("A", Step::Clone, End::Failed),
            QStringList({"Skip A owner: Skipped: the clone failed.", "Run B install"}));
  EXPECT_EQ(b.end("B", Step::Install, End::Failed),
            QStringList({"Skip B clone: Skipped: the install failed.",
                         "Skip B owner: Skipped: the install failed."}));
  EXPECT_TRUE(b.line.preparing().isEmpty());
  // An end that is not the tablet's running step changes nothing.
  EXPECT_TRUE(b.end("B", Step::Install, End::Ok).isEmpty());
}

TEST(HandsFreeLine, TheMasterChosenWhileWaitingOrWorkingLeavesTheLine) {
  Bench b;
  b.list(0, {});
  b.tick({Step::Install, Step::DeviceOwner});
  b.list(100, {{"A", "1-1", 1}, {"B", "1-2", 2}, {"C", "1-3", 3}});
  ASSERT_EQ(b.runs, QStringList{"Run A install"});
  // B waits: it leaves at once, each planned step said.
  EXPECT_EQ(b.said(b.line.set_master(b.record("B"))),
            QStringList({"Skip B install: " + handsfree::MASTER_REASON,
                         "Skip B owner: " + handsfree::MASTER_REASON}));
  // A works: its install ends as it would, then it leaves; C goes on.
  EXPECT_TRUE(b.said(b.line.set_master(b.record("A"))).isEmpty());
  EXPECT_EQ(b.end("A", Step::Install, End::Ok),
            QStringList({"Skip A owner: " + handsfree::MASTER_REASON, "Run C install"}));
  // Another master chosen: C is not the master, it goes on.
  b.line.set_master(std::nullopt);
  EXPECT_EQ(b.end("C", Step::Install, End::Ok), QStringList{"Run C owner"});
}

TEST(HandsFreeLine, ABoxTakesPartOnlyFromItsYes) {
  // The Device Owner box asks first; a tablet plugged while it asks was on the bench before the
  // Yes. No leaves everything as it was.
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    Bench b;
    b.line.set_limit(4);
    b.list(0, {});
    b.tick({Step::Install});
    // The question is open: the Device Owner box is not ticked for the line yet.
    EXPECT_EQ(b.list(100, {{"A", "1-1", 1}}), QStringList({"Wait A install", "Run A install"}));
    if (yes) b.tick({Step::DeviceOwner});
    EXPECT_TRUE(b.end("A", Step::Install, End::Ok).isEmpty());
    EXPECT_TRUE(b.line.preparing().isEmpty());
    const QStringList next = b.list(200, {{"A", "1-1", 1}, {"B", "1-2", 2}});
    EXPECT_EQ(next.contains("Wait B owner"), yes);
    for (const QString& r : b.runs) EXPECT_FALSE(r.startsWith("Run A owner"));
  }
  // Nothing ticked while the question is open: the tablet is learnt, never new afterwards.
  Bench b;
  b.list(0, {});
  EXPECT_TRUE(b.list(100, {{"A", "1-1", 1}}).isEmpty());
  b.tick({Step::DeviceOwner});
  EXPECT_TRUE(b.list(200, {{"A", "1-1", 1}}).isEmpty());
  EXPECT_TRUE(b.runs.isEmpty());
}

TEST(HandsFreeLine, StopEndsTheStepWhereItReachesAndTabletsPastItGoOn) {
  Bench b;
  b.line.set_limit(2);
  b.list(0, {});
  b.tick({Step::Install, Step::DeviceOwner});
  b.list(100, {{"D", "1-4", 4}});
  b.end("D", Step::Install, End::Ok);  // D is at its device owner step
  b.list(200, {{"D", "1-4", 4}, {"A", "1-1", 1}, {"B", "1-2", 2}, {"C", "1-3", 3}});
  ASSERT_EQ(b.runs, QStringList({"Run D install", "Run D owner", "Run A install"}));

  const QString stopped = QStringLiteral("Skipped: the install was stopped.");
  EXPECT_EQ(stopped, handsfree::stopped_reason(Step::Install));
  EXPECT_EQ(b.tick({Step::Install}, false),
            QStringList({"Skip B install: " + stopped, "Skip B owner: " + stopped,
                         "Skip C install: " + stopped, "Skip C owner: " + stopped}));
  // A's install was stopped by its page: its device owner step is skipped, not given.
  EXPECT_EQ(b.end("A", Step::Install, End::Stopped), QStringList{"Skip A owner: " + stopped});
  EXPECT_TRUE(b.end("D", Step::DeviceOwner, End::Ok).isEmpty());
  EXPECT_EQ(b.runs, QStringList({"Run D install", "Run D owner", "Run A install"}));
  // The box is unticked: a tablet plugged now gets the device owner step alone.
  EXPECT_EQ(b.list(300, {{"D", "1-4", 4}, {"A", "1-1", 1}, {"E", "1-5", 5}}),
            QStringList({"Wait E owner", "Run E owner"}));

  // The clone stopped while a tablet installs: its install goes on, its clone and device owner
  // steps are skipped.
  b.tick({Step::Install, Step::Clone});
  b.list(400, {{"F", "1-6", 6}});
  EXPECT_EQ(b.tick({Step::Clone}, false),
            QStringList({"Skip F clone: Skipped: the clone was stopped.",
                         "Skip F owner: Skipped: the clone was stopped."}));
  EXPECT_TRUE(b.end("F", Step::Install, End::Ok).isEmpty());
}

TEST(HandsFreeLine, ClosingRecordsEveryPlannedStepAndStartsNothingMore) {
  Bench b;
  b.list(0, {});
  b.tick({Step::Install, Step::Clone});
  b.list(100, {{"A", "1-1", 1}, {"B", "1-2", 2}});
  // The close question is open: a tablet plugged meanwhile waits.
  b.line.hold(true);
  b.end("A", Step::Install, End::Ok);
  b.list(200, {{"A", "1-1", 1}, {"B", "1-2", 2}, {"C", "1-3", 3}});
  EXPECT_EQ(b.runs, QStringList{"Run A install"});
  const QString closed = handsfree::CLOSED_REASON;
  EXPECT_EQ(b.said(b.line.close()),
            QStringList({"Skip A clone: " + closed, "Skip B install: " + closed,
                         "Skip B clone: " + closed, "Skip C install: " + closed,
                         "Skip C clone: " + closed}));
  EXPECT_TRUE(b.said(b.line.hold(false)).isEmpty());
  EXPECT_TRUE(b.end("A", Step::Clone, End::Stopped).isEmpty());
  EXPECT_TRUE(b.list(300, {{"D", "1-4", 4}}).isEmpty());
  EXPECT_TRUE(b.tick({Step::DeviceOwner}).isEmpty());
  EXPECT_EQ(b.runs, QStringList{"Run A install"});
  // Opened again (an update that did not take over), it takes what was plugged in meanwhile,
  // with the boxes as they were left while it was closed: one unticked meanwhile gives no step.
  EXPECT_TRUE(b.tick({Step::Install, Step::DeviceOwner}, false).isEmpty());
  b.line.reopen();
  EXPECT_EQ(b.list(400, {{"D", "1-4", 4}}), QStringList({"Wait D clone", "Run D clone"}));

  // A running step's own record is its job's ("stopped"); only what was not begun is here.
  Bench running;
  running.list(0, {});
  running.tick({Step::Install, Step::DeviceOwner});
  running.list(100, {{"A", "1-1", 1}});
  EXPECT_EQ(running.said(running.line.close()), QStringList{"Skip A owner: " + closed});
}

TEST(HandsFreeLine, NothingWaitsForNothing) {
  Bench b;
  b.list(0, {});
  b.tick({Step::Install});
  // The close question answered No: what arrived meanwhile starts.
  b.line.hold(true);
  EXPECT_EQ(b.list(100, {{"A", "1-1", 1}}), QStringList{"Wait A install"});
  EXPECT_EQ(b.said(b.line.hold(false)), QStringList{"Run A install"});
  // A raised limit starts the waiting tablets at once.
  b.list(200, {{"A", "1-1", 1}, {"B", "1-2", 2}, {"C", "1-3", 3}, {"D", "1-4", 4}});
  EXPECT_EQ(b.line.waiting(), QStringList({"B", "C", "D"}));
  EXPECT_EQ(b.said(b.line.set_limit(3)), QStringList({"Run B install", "Run C install"}));
  EXPECT_EQ(b.end("A", Step::Install, End::Ok), QStringList{"Run D install"});
}

// A long day: tablets plugged and pulled in turn leave nothing behind in the line's memory.
TEST(HandsFreeLine, ADayOfTabletsKeepsTheMemoryFlat) {
  Bench b;
  b.line.set_limit(8);
  b.list(0, {});
  b.tick({Step::Install});
  qint64 t = 0;
  int most = 0;
  for (int i = 0; i < 300; ++i) {
    const QString serial = QStringLiteral("T%1").arg(i);
    b.list(t += 100, {{serial, "1-1", i + 1}});
    b.end(serial, Step::Install, End::Ok);
    b.list(t += 6000, {});
    most = std::max(most, b.line.remembered());
  }
  EXPECT_EQ(b.runs.size(), 300);
  EXPECT_LE(most, 2);
}

}  // namespace
