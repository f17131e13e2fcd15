#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

#include "jobs/runner.h"

class QAbstractButton;
class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vek {

namespace test {
struct Probe;  // tests read state that no widget shows through it
}

// The card in which a page lists what it can work on (tablets, boards) and the technician
// ticks targets: one row per target, each with the state of the page's job at its right.
//
// What the technician chose survives the bench: a target unticked by hand comes back unticked
// whenever it leaves the list and returns, for the whole run; one never seen before comes
// ticked. Targets that are not ready are listed after the ready ones, without a tick.
class TargetPanel : public QFrame {
  Q_OBJECT
 public:
  struct Texts {
    QString title;  // "Connected Devices"
    QString empty;  // shown in place of the rows when there are none (empty: nothing shown)
    QString zero;   // the count line with nothing ready, "0 devices connected"
    QString count;  // the count line, with %1 for the number ready: "%1 device(s) connected"
  };
  struct Row {
    QString id;    // what ticks and states are kept by
    QString text;  // the row's label
    bool ready = true;

    friend bool operator==(const Row&, const Row&) = default;
  };

  // multi: a check box per ready row; otherwise one shared choice (radio buttons).
  TargetPanel(QWidget* parent, Texts texts, bool multi);

  // Shows `rows`. tick_all: every ready row ticked and every untick forgotten (in single-choice
  // mode the first row chosen); otherwise ticks follow what the technician set.
  void show_rows(const QList<Row>& rows, bool tick_all);
  // Shows `text` in place of the rows (tone: a theme tone name, e.g. "muted" or "danger"); the
  // rows and ticks are kept for when rows come back.
  void show_message(const QString& text, const char* tone);

  // The ids of the ticked ready rows, in list order, also while a message is shown.
  QStringList selected_ids() const;
  // The rows last given.
  const QList<Row>& rows() const { return rows_; }

  // How long a row's state outlives its row: a target back within it (a blink, a cable seated
  // again) shows its state again. Then the state goes, unless a job still holds the target, so
  // that a bench that sees hundreds of tablets a day keeps no more than it shows.
  static constexpr qint64 STATE_KEPT_MS = 30000;

  // A row's state at its right; kept while the row comes and goes (see STATE_KEPT_MS), until
  // clear_states.
  void set_state(const QString& id, const QString& text, const char* tone,
                 const QString& tooltip = {});
  void clear_states();
  // Forgets one row's state: the row shows none.
  void clear_state(const QString& id);
  // The state text shown for a row, or an empty text.
  QString state_text(const QString& id) const;

  // The header's button row, for the button a panel adds (Refresh).
  void add_header_button(QPushButton* button);
  // Keeps at least this many rows in view: the card is never made lower than that, and a page
  // too low for it scrolls instead.
  void show_at_least(int rows);
  // The label under the rows.
  QLabel* count_label() const { return status_label_; }

  const bool multi;

 signals:
  // The technician ticked or unticked a row (or chose another).
  void ticks_changed();

 protected:
  friend struct test::Probe;

 private:
  struct State {
    QString text;
    QString tone;
    QString tooltip;
  };
  static constexpr int ROW_SPACING = 4;
  // The height of one row.
  static int row_height();
  // Removes every row's widgets.
  void clear_rows();
  // Builds a row's widgets (its line, tick or label, and state).
  QWidget* make_row(const Row& r);
  // Drops the states of targets that left STATE_KEPT_MS ago or more and that no job holds;
  // `rows` is the list about to be shown.
  void forget_departed(const QList<Row>& rows);
  void render();
  void apply_state(QLabel* label, const State& state) const;
  // A row is read out as its text and its state: "Tab 01 [R01], Installed".
  void name_row(const QString& id);

  Texts texts_;
  QList<Row> rows_;
  QSet<QString> unticked_;         // ids the technician unticked (multi)
  std::optional<QString> chosen_;  // the chosen id (single choice)
  QHash<QString, State> states_;
  QHash<QString, qint64> gone_;  // targets with a state that are not listed, and since when
  QElapsedTimer clock_;
  std::optional<std::pair<QString, QString>> message_;  // text and tone, in place of the rows
  bool building_ = false;  // ticks set while rows are built are not the technician's

  QHBoxLayout* header_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* list_layout_ = nullptr;
  QLabel* status_label_ = nullptr;
  QButtonGroup* choice_ = nullptr;
  // What a row's widgets were built for, so that a row that stays as it was keeps them.
  struct Shown {
    QWidget* line = nullptr;
    QString text;
    bool ready = true;
  };
  QHash<QString, Shown> shown_;
  QList<QWidget*> row_widgets_;  // in list order
  QHash<QString, QLabel*> state_labels_;
  QHash<QString, QWidget*> row_targets_;  // the check box (or the label) of each row shown
  QWidget* empty_ = nullptr;
};

// The words a page's rows use for its job's states: "Installing..." while working and
// "Installed" when done, for instance.
struct PhaseWords {
  QString working;
  QString done;
};
// Shows a job's report on a row: Waiting, {working}, {done}, Failed (the reason as tooltip),
// Stopped, Not started, each in its tone.
void show_phase(TargetPanel* panel, const QString& id, jobs::Phase phase, const QString& reason,
                const PhaseWords& words);

}  // namespace vek
