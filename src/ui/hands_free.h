#pragma once

#include <QElapsedTimer>
#include <QHash>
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
  virtual bool ticked() const = 0;
  // Runs the page's job on one tablet; `done(ok)` on the UI thread once it ended.
  virtual void prepare(const adb::DeviceRecord& tablet, std::function<void(bool ok)> done) = 0;
  // The tablet does not get the page's step: its row and record say why.
  virtual void pass_over(const adb::DeviceRecord& tablet, const QString& reason) = 0;
  // The tablet waits for its turn with this page's step, or no longer does.
  virtual void show_waiting(const QString& id, bool waiting) = 0;
  // A tablet that is never new for any page (the App Cloner's master).
  virtual std::optional<QString> excluded() const { return std::nullopt; }
};

// The window's one coordinator of the hands-free bench: it follows the device list, tells the
// new tablets, and gives each the ticked pages' steps in order, as many tablets at once as the
// Bench card allows. Pages join it as they are built.
class HandsFree : public QObject {
  Q_OBJECT
 public:
  HandsFree(QObject* parent, device_service::DeviceService* devices);

  // The coordinator of the window `widget` is in, or null (a page built on its own).
  static HandsFree* of(const QWidget* widget);

  void join(Station* station);
  void leave(Station* station);
  // A page's box was ticked or unticked.
  void ticked_changed(Station* station);
  // While the window asks whether to close (and stops its jobs), no further step starts; the
  // tablets due for one go on when the hold is lifted.
  void hold(bool on);

 private:
  void follow(const adb::Bench& bench);
  void pump();
  void go_on(const QString& id, const handsfree::Line::Next& next);
  Station* station(handsfree::Step step) const;
  adb::DeviceRecord current(const QString& id) const;

  QPointer<device_service::DeviceService> devices_;
  QList<Station*> stations_;
  handsfree::ArrivalWatch watch_;
  handsfree::Line line_;
  QHash<QString, adb::DeviceRecord> tablets_;  // the tablets in the line, as they arrived
  QHash<QString, handsfree::Step> running_;    // the step each tablet is at
  QElapsedTimer clock_;
  bool holding_ = false;
  QList<std::pair<QString, handsfree::Line::Next>> held_;
};

// What a page hands its box: how its job runs on one tablet, and how its rows show a tablet
// that waits or is passed over.
struct StationHooks {
  // Starts the page's job on one tablet; `ended(ok)` runs once it is done.
  std::function<jobs::Job(const adb::DeviceRecord&, std::function<void(bool)> ended)> start;
  std::function<void(const adb::DeviceRecord&, const QString& reason)> pass_over;
  // Shows "Waiting" on a tablet's row, or clears the row.
  std::function<void(const QString& id, bool waiting)> show_waiting;
  // Asked before the box is ticked; empty: ticked at once.
  std::function<bool()> confirm;
  // The box was ticked or unticked, or the page's hands-free work began or ended.
  std::function<void()> changed;
  std::function<std::optional<QString>()> excluded;
};

class LogBox;
class TargetPanel;
struct PhaseWords;

// What every tablet page answers alike: a skipped step is a job of the page's own kind on the
// tablet (its section, its "Not started" row with the reason, its record for each subject), and a
// tablet waiting for its turn shows "Waiting" on the page's panel.
void panel_hooks(StationHooks& hooks, QWidget* page, LogBox* log, TargetPanel* panel,
                 const QString& record_as, const PhaseWords& words,
                 std::function<QStringList()> subjects);

// A page's check box for the hands-free bench and the jobs it runs from it.
class StationBox : public QObject, public Station {
  Q_OBJECT
 public:
  // `page` is the page itself (already in the window): the coordinator is found through it.
  StationBox(QWidget* page, handsfree::Step step, const QString& text, QVBoxLayout* column,
             StationHooks hooks);
  ~StationBox() override;

  handsfree::Step step() const override { return step_; }
  bool ticked() const override;
  void prepare(const adb::DeviceRecord& tablet, std::function<void(bool ok)> done) override;
  void pass_over(const adb::DeviceRecord& tablet, const QString& reason) override;
  void show_waiting(const QString& id, bool waiting) override;
  std::optional<QString> excluded() const override;

  // Whether a job started from the box runs.
  bool busy() const;
  // Stop: ends every job the box started and unticks it, so nothing starts again by itself.
  void stop();
  QCheckBox* box() const { return box_; }

 private:
  void toggled(bool on);

  const handsfree::Step step_;
  StationHooks hooks_;
  QCheckBox* box_ = nullptr;
  QPointer<HandsFree> coordinator_;
  QList<jobs::Job> jobs_;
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
