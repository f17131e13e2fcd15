#pragma once

#include <QList>
#include <QString>

#include "firmware/boards.h"
#include "jobs/runner.h"
#include "target_panel.h"

namespace vek {

// The card in which the ESP Flasher lists the serial ports, one board each, and the technician
// ticks the boards to work on. Each row's state shows its board's detect or write.
class BoardPanel : public TargetPanel {
  Q_OBJECT
 public:
  static inline const QString TITLE = QStringLiteral("Connected Boards");
  static inline const QString EMPTY_TEXT =
      QStringLiteral("No boards found. Plug a board in over USB.");

  explicit BoardPanel(QWidget* parent);

  // Shows the bench's boards; ticks follow what the technician set. A list that changes
  // nothing redraws nothing.
  void show_boards(const QList<firmware::Board>& boards);

  // A row during a detect: "Detecting...", then the chip found, or "No board" with the reason
  // as its tooltip.
  void show_detect(const QString& port, jobs::Phase phase, const QString& reason,
                   const QString& chip);
  // A row during a write: "Writing... {p}%", then "Flashed", "Failed", "Stopped", "Not
  // started".
  void show_flash(const QString& port, jobs::Phase phase, const QString& reason);
  void show_percent(const QString& port, int percent);

 private:
  bool listed_ = false;  // a list has been shown
};

}  // namespace vek
