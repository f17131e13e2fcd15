// The hands-free bench's rules: which tablets are new, and what each one gets in which order.
#include <gtest/gtest.h>

#include "handsfree.h"

using namespace vek;
using handsfree::ArrivalWatch;
using handsfree::Line;
using handsfree::Step;

namespace {

QList<adb::DeviceRecord> bench(const QStringList& serials) {
  QList<adb::DeviceRecord> out;
  for (const QString& s : serials) out.append({s, s});
  return out;
}

// One list after another, each at its time, with the box ticked or not; what each found new.
struct Seen {
  qint64 at_ms;
  QStringList ready;
  bool armed;
  QStringList fresh;
};

TEST(ArrivalWatch, NewIsWhatAppearsWhileArmedAndNotABlink) {
  const struct {
    const char* name;
    QList<Seen> lists;
  } cases[] = {
      {"the first list is never new, even armed",
       {{0, {"A", "B"}, true, {}}, {100, {"A", "B", "C"}, true, {"C"}}}},
      {"listed when the box was ticked: left to the button",
       {{0, {"A"}, false, {}},
        {100, {"A", "B"}, false, {}},
        {200, {"A", "B"}, true, {}},
        {300, {"A", "B", "C"}, true, {"C"}}}},
      {"a blink under five seconds is not new",
       {{0, {"A"}, true, {}},
        {100, {"A", "B"}, true, {"B"}},
        {1000, {"A"}, true, {}},
        {2000, {"A", "B"}, true, {}}}},
      {"back after five seconds it is new again",
       {{0, {"A"}, true, {}}, {100, {}, true, {}}, {5200, {"A"}, true, {"A"}}}},
      {"gone while unarmed, back armed within the blink: not new",
       {{0, {"A"}, false, {}}, {100, {}, false, {}}, {1100, {"A"}, true, {}}}},
      {"several at once, in list order",
       {{0, {}, true, {}}, {10, {"C", "A", "B"}, true, {"C", "A", "B"}}}},
  };
  for (const auto& c : cases) {
    ArrivalWatch watch;
    for (const Seen& s : c.lists)
      EXPECT_EQ(watch.follow(bench(s.ready), s.at_ms, s.armed), s.fresh)
          << c.name << " at " << s.at_ms;
  }
}

TEST(ArrivalWatch, ATabletTurningReadyIsNewOnceAndTheMasterNever) {
  ArrivalWatch watch;
  // UNAUTH is listed but not ready: only the ready list counts.
  EXPECT_EQ(watch.follow(bench({"MASTER"}), 0, true, QStringLiteral("MASTER")), QStringList());
  EXPECT_EQ(watch.follow(bench({"MASTER", "UNAUTH"}), 10000, true, QStringLiteral("MASTER")),
            QStringList{"UNAUTH"});
  EXPECT_EQ(watch.follow(bench({"MASTER", "UNAUTH"}), 10100, true, QStringLiteral("MASTER")),
            QStringList());
  // The master replugged after a long while is still the master.
  EXPECT_EQ(watch.follow(bench({"UNAUTH"}), 11000, true, QStringLiteral("MASTER")), QStringList());
  EXPECT_EQ(watch.follow(bench({"UNAUTH", "MASTER"}), 30000, true, QStringLiteral("MASTER")),
            QStringList());
}

TEST(Line, StepsComeInTheFixedOrderAndAFailureSkipsTheRest) {
  Line line;
  line.add("A", {Step::DeviceOwner, Step::Install, Step::Clone});
  ASSERT_EQ(line.admit(4), QStringList{"A"});
  Line::Next next = line.start("A");
  EXPECT_EQ(next.step, Step::Install);
  next = line.after("A", Step::Install, true);
  EXPECT_EQ(next.step, Step::Clone);
  EXPECT_TRUE(next.skipped.isEmpty());
  next = line.after("A", Step::Clone, false);
  EXPECT_FALSE(next.step.has_value());
  EXPECT_EQ(next.skipped, QList<Step>{Step::DeviceOwner});
  EXPECT_EQ(next.reason, "Skipped: the clone failed.");
  EXPECT_FALSE(line.has("A"));

  line.add("B", {Step::Install, Step::DeviceOwner});
  ASSERT_EQ(line.admit(4), QStringList{"B"});
  EXPECT_EQ(line.start("B").step, Step::Install);
  next = line.after("B", Step::Install, false);
  EXPECT_EQ(next.skipped, QList<Step>{Step::DeviceOwner});
  EXPECT_EQ(next.reason, "Skipped: the install failed.");

  // The last step failing skips nothing.
  line.add("C", {Step::Install});
  line.admit(1);
  line.start("C");
  next = line.after("C", Step::Install, false);
  EXPECT_TRUE(next.skipped.isEmpty());
  EXPECT_TRUE(next.reason.isEmpty());
}

TEST(Line, AtMostSoManyTabletsArePreparedAndTheRestWaitInArrivalOrder) {
  Line line;
  for (const char* id : {"A", "B", "C", "D"}) line.add(id, {Step::Install, Step::DeviceOwner});
  line.add("A", {Step::Clone});  // already in the line: ignored
  line.add("E", {});             // nothing ticked: nothing to do
  EXPECT_FALSE(line.has("E"));
  EXPECT_EQ(line.admit(2), QStringList({"A", "B"}));
  EXPECT_EQ(line.admit(2), QStringList());
  EXPECT_EQ(line.waiting(), QStringList({"C", "D"}));
  line.start("A");
  line.start("B");
  // A's install is done but A is still being prepared: nobody else starts.
  EXPECT_EQ(line.after("A", Step::Install, true).step, Step::DeviceOwner);
  EXPECT_EQ(line.admit(2), QStringList());
  EXPECT_FALSE(line.after("A", Step::DeviceOwner, true).step.has_value());
  EXPECT_EQ(line.admit(2), QStringList{"C"});
  EXPECT_EQ(line.preparing(), 2);
}

TEST(Line, AnUntickedStepIsNoLongerGivenToTabletsThatHaveNotBegunIt) {
  Line line;
  line.add("A", {Step::Install, Step::DeviceOwner});
  line.add("B", {Step::Install});
  line.add("C", {Step::Install, Step::Clone});
  ASSERT_EQ(line.admit(1), QStringList{"A"});
  EXPECT_EQ(line.start("A").step, Step::Install);
  // B had only the install: it leaves the line; C keeps its clone.
  EXPECT_EQ(line.drop(Step::Install), QStringList{"B"});
  EXPECT_EQ(line.plan("C"), QList<Step>{Step::Clone});
  EXPECT_EQ(line.after("A", Step::Install, true).step, Step::DeviceOwner);
  EXPECT_FALSE(line.after("A", Step::DeviceOwner, true).step.has_value());
  ASSERT_EQ(line.admit(1), QStringList{"C"});
  EXPECT_EQ(line.start("C").step, Step::Clone);
}

}  // namespace
