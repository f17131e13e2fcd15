/*
 * Turns the bench's board list and each job's phases into the rows and row states of the base
 * panel, with the serial port as the row's id throughout.
 */
#include "board_panel.h"

#include <algorithm>

namespace vek {

namespace {
const PhaseWords WRITE_WORDS{QStringLiteral("Writing... 0%"), QStringLiteral("Flashed")};
}

BoardPanel::BoardPanel(QWidget* parent)
    : TargetPanel(parent, {TITLE, QString(), EMPTY_TEXT, QStringLiteral("%1 board(s) connected")},
                  true) {
  setObjectName(QStringLiteral("board_panel"));
}

void BoardPanel::show_boards(const QList<firmware::Board>& boards) {
  QList<Row> now;
  for (const firmware::Board& b : boards) now.append({b.port, b.label, true});
  // Order counts: the same boards listed in another order are a change and get redrawn.
  const bool same = std::equal(now.begin(), now.end(), rows().begin(), rows().end(),
                               [](const Row& a, const Row& b) {
                                 return a.id == b.id && a.text == b.text && a.ready == b.ready;
                               });
  // An empty first list equals rows that are still empty; listed_ lets that first call through to
  // show_rows anyway.
  if (same && listed_) return;
  listed_ = true;
  show_rows(now, false);
}

void BoardPanel::show_detect(const QString& port, jobs::Phase phase, const QString& reason,
                             const QString& chip) {
  switch (phase) {
    case jobs::Phase::Working:
      set_state(port, QStringLiteral("Detecting..."), "info");
      return;
    case jobs::Phase::Ok:
      set_state(port, chip, "success");
      return;
    case jobs::Phase::Failed:
      set_state(port, QStringLiteral("No board"), "danger", reason);
      return;
    default:
      // Working, Ok and Failed have returned above, so a detect shares only the remaining phases
      // with a write.
      show_phase(this, port, phase, reason, WRITE_WORDS);
  }
}

void BoardPanel::show_flash(const QString& port, jobs::Phase phase, const QString& reason) {
  show_phase(this, port, phase, reason, WRITE_WORDS);
}

// Overwrites the row's state on each call, so 42 reads "Writing... 42%".
void BoardPanel::show_percent(const QString& port, int percent) {
  set_state(port, QStringLiteral("Writing... %1%").arg(percent), "info");
}

}  // namespace vek
