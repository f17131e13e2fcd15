#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "firmware/boards.h"
#include "jobs/runner.h"

// The detect pass: esptool asks the board on each port which chip it carries.
namespace vek::jobs {

inline const QString CONNECT_HELP = QStringLiteral(
    "Could not connect. Check that:\n"
    "  - the COM port above is the board, not another USB device\n"
    "  - the cable carries data, not charge only\n"
    "  - on a board with a BOOT button, hold it while you press Connect");
inline const QString DOWNLOAD_MODE_NOTE =
    QStringLiteral("The chip is still in download mode, so BOOT need not be held again.");

struct DetectInput {
  QStringList ports;  // in panel order
  int at_once = 1;
  // The ports stay the job's after their detect (a flash follows in the same job).
  bool keep_claims = false;
  // Told which board each detect read (by its MAC), when given.
  std::shared_ptr<firmware::BoardMemory> memory;
};

// What the pass found on one port.
struct DetectedBoard {
  QString port;
  Outcome::Status status = Outcome::Status::NotStarted;
  std::optional<QString> chip;  // when status is Ok
  QString reason;               // why no chip was read, when Failed
  std::optional<QString> mac;   // when esptool printed it
};

struct DetectResult {
  QList<DetectedBoard> boards;  // one per port, in input order
};

// Each port's section is "\nConnecting to {port}. ..." (info), esptool's lines (dim), then
// "Detected {chip} on {port}." (success) or "  Could not connect: {reason}" (error). Each
// port's row shows the pass and its result carries the chip found as its model; nothing is
// recorded.
DetectResult detect_boards(const DetectInput& input, Reporter& reporter);

}  // namespace vek::jobs
