#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "firmware/catalogue.h"
#include "jobs/detect.h"
#include "jobs/runner.h"
#include "result.h"

// Flashing boards: download and check the build's files once, then write them with esptool to
// one board, or to several at once.
namespace vek::jobs {

// Share of the progress bar given to downloading; writing has the rest.
inline constexpr double DOWNLOAD_SHARE = 0.5;

struct FlashInput {
  firmware::FirmwareEntry entry;
  QString chip;
  QString port;
  bool erase = false;
};

struct FlashResult {
  bool ok = false;
  QString label;  // the progress label's final text
};

// One board, as the page for one board at a time flashes it.
FlashResult flash_board(const FlashInput& input, Reporter& reporter);

// A detected board: its port and the chip found on it.
struct BoardOnPort {
  QString port;
  QString chip;
};

struct BoardsInput {
  firmware::FirmwareEntry entry;
  QList<BoardOnPort> boards;  // ticked and detected, in panel order
  bool erase = false;
  int at_once = 1;
};

struct BoardsResult {
  int flashed = 0;
  int total = 0;  // boards of the build's chip
  QString label;  // the progress label's final text
};

// The ports a flash of `input` writes: its boards of the build's chip.
QStringList ports_written(const BoardsInput& input);

// Writes the build to every board of its chip, at most `at_once` at a time, after one download
// and check. Boards of another chip are left out with "Left out: {port} is an {chip}." and a
// row and result "not started". Each board's section is "-- {chip} [{port}] --", esptool's
// lines, then "  Flashed" or "  Failed: {reason}"; a board stopped during its write gets
// "  Stopped: flash this board again before use.". Ends with "Flashed {n} of {m} board(s)."
// and "Failed on: {port}, ...". Each board's result names it by its MAC address when esptool
// printed one, else by its port.
BoardsResult flash_boards(const BoardsInput& input, Reporter& reporter);

struct ArrivalInput {
  firmware::FirmwareEntry entry;
  QString port;
  bool erase = false;
};

struct ArrivalResult {
  DetectedBoard detected;
  std::optional<BoardsResult> flashed;  // when the board carries the build's chip
};

// A board just plugged in: its chip is detected and, when it is the build's, the board is
// flashed; the port stays this job's from the detect to the end of its write.
ArrivalResult flash_arrival(const ArrivalInput& input, Reporter& reporter);

// The files a flash writes (name to local path): copies of the downloaded files in a folder
// of the job's own, checked there, so that another job fetching a newer build into the cache
// cannot change what is written after the check. The folder goes with the last copy of this.
struct CheckedBuild : QMap<QString, QString> {
  std::shared_ptr<QTemporaryDir> folder;
};

// The files of `entry` that a flash of `chip` writes, downloaded into the build's cache folder,
// copied apart and checked. Fails, having logged why, when one is missing, cannot be had or
// fails its check; fails as stopped on Stop.
Result<CheckedBuild> download_build(const firmware::FirmwareEntry& entry, const QString& chip,
                                    Reporter& reporter);

struct Progress {
  double fraction;
  QString label;
};
// What one line of esptool's write output shows on the bar and its label, if anything.
std::optional<Progress> write_progress(const QString& line);

// The board's MAC address as esptool prints it ("MAC: aa:bb:..."), or nothing.
std::optional<QString> read_mac(const QString& output);

}  // namespace vek::jobs
