#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "adb.h"
#include "device_service.h"
#include "handsfree.h"
#include "jobs/runner.h"

class QCheckBox;
class QVBoxLayout;
class QWidget;

namespace vek {

// The progress label of a page whose box is ticked while none of its work runs.
inline const QString WAITING_FOR_TABLETS = QStringLiteral("Waiting for new tablets...");

// A tablet page's part in the hands-free bench: its box, and its job on one tablet.
class Station {
 public:
  virtual ~Station() = default;
  virtual handsfree::Step step() const = 0;
  // Runs the page's job on one tablet; `done(end)` on the UI thread once it ended, or at once
  // when no job could start.
  virtual void prepare(const adb::DeviceRecord& tablet,
                       std::function<void(handsfree::End)> done) = 0;
  // The tablet does not get the page's step: its row and record say why.
  virtual void pass_over(const adb::DeviceRecord& tablet, const QString& reason) = 0;
  // The tablet waits for its turn with this page's step.
  virtual void show_waiting(const QString& id) = 0;
  // The tablet is left alone; its row says why.
  virtual void note(const QString& id, const QString& reason) = 0;
  // The App Cloner's master, on the page that has one.
  virtual std::optional<adb::DeviceRecord> master() const { return std::nullopt; }
};

// The window's part of the hands-free bench: it hands the line (handsfree::Coordinator) the
// device lists, the boxes, the master, the limit and the close, and has the pages' boxes do
// what the line says. Pages join it as they are built.
class HandsFree : public QObject {
  Q_OBJECT
 public:
  HandsFree(QObject* parent, device_service::DeviceService* devices);

  // The coordinator of the window `widget` is in, or null (a page built on its own).
  static HandsFree* of(const QWidget* widget);

  void join(Station* station);
  void leave(Station* station);
  // A page's box was ticked and confirmed (on), or unticked or stopped (off).
  void ticked_changed(Station* station, bool on);
  // The App Cloner's master changed.
  void master_changed(Station* station);
  // While the window asks whether to close, no further step starts; the tablets due for one go
  // on when the hold is lifted.
  void hold(bool on);
  // The tool ends: every step planned and not begun is recorded as skipped, now.
  void close();
  // The tool did not end after all (an update that did not take over): the line takes new
  // tablets again.
  void reopen();

  const handsfree::Coordinator& line() const { return line_; }

 private:
  void follow(const adb::Bench& bench);
  void apply(const QList<handsfree::Action>& actions);
  void carry_out(const handsfree::Action& action);
  Station* station(handsfree::Step step) const;

  QPointer<device_service::DeviceService> devices_;
  QList<Station*> stations_;
  handsfree::Coordinator line_;
  QElapsedTimer clock_;
  // Actions are carried out in order, one at a time, also when one leads to more.
  QList<handsfree::Action> pending_;
  bool applying_ = false;
};

// What a page hands its box: how its job runs on one tablet, and how its rows show a tablet
// that waits, is passed over or is left alone.
struct StationHooks {
  // Starts the page's job on one tablet; `ended(ok)` runs once it is done.
  std::function<jobs::Job(const adb::DeviceRecord&, std::function<void(bool)> ended)> start;
  std::function<void(const adb::DeviceRecord&, const QString& reason)> pass_over;
  // Shows "Waiting" on a tablet's row.
  std::function<void(const QString& id)> show_waiting;
  // Shows on a tablet's row that the line left it alone, and why.
  std::function<void(const QString& id, const QString& reason)> note;
  // Asked before the box is ticked; empty: ticked at once.
  std::function<bool()> confirm;
  // The box was ticked or unticked, or the page's hands-free work began or ended.
  std::function<void()> changed;
  std::function<std::optional<adb::DeviceRecord>()> master;
};

class LogBox;
class TargetPanel;
struct PhaseWords;

// The row state of a tablet the line leaves alone; the reason is its tooltip.
inline const QString NOT_TAKEN = QStringLiteral("Not taken");

// What every tablet page answers alike: a skipped step is the page's own kind of record on the
// tablet (its section, its "Not started" row with the reason, its record for each subject),
// written at once, also while the tool closes; a tablet waiting for its turn shows "Waiting" on
// the page's panel, and one left alone "Not taken".
void panel_hooks(StationHooks& hooks, LogBox* log, TargetPanel* panel, const QString& record_as,
                 const PhaseWords& words, std::function<QStringList()> subjects);

// A page's check box for the hands-free bench and the jobs it runs from it.
class StationBox : public QObject, public Station {
  Q_OBJECT
 public:
  // `page` is the page itself (already in the window): the coordinator is found through it.
  StationBox(QWidget* page, handsfree::Step step, const QString& text, QVBoxLayout* column,
             StationHooks hooks);
  ~StationBox() override;

  handsfree::Step step() const override { return step_; }
  void prepare(const adb::DeviceRecord& tablet, std::function<void(handsfree::End)> done) override;
  void pass_over(const adb::DeviceRecord& tablet, const QString& reason) override;
  void show_waiting(const QString& id) override;
  void note(const QString& id, const QString& reason) override;
  std::optional<adb::DeviceRecord> master() const override;

  // Whether the box takes part: ticked, and confirmed when it asks first.
  bool ticked() const;
  // Whether a job started from the box runs.
  bool busy() const;
  // Stop: ends every job the box started and unticks it, so nothing starts again by itself.
  void stop();
  // The page's master changed (the App Cloner).
  void master_changed();
  QCheckBox* box() const { return box_; }

 private:
  void toggled(bool on);
  void changed();

  const handsfree::Step step_;
  StationHooks hooks_;
  QCheckBox* box_ = nullptr;
  QPointer<HandsFree> coordinator_;
  QList<jobs::Job> jobs_;
  bool confirmed_ = false;  // the box's question was answered Yes (or it asks none)
};

// Counts a job's results so that its box learns whether the tablet's step worked: every
// result ok, and at least one.
struct StepTally {
  int ok = 0;
  int other = 0;
  bool passed() const { return ok > 0 && other == 0; }
};
void tally_results(jobs::Sinks& sinks, const std::shared_ptr<StepTally>& tally);

}  // namespace vek
