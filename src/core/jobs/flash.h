#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "firmware/boards.h"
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
  bool reset_first = false;  // the chip left its loader after an earlier write of this page
};

struct FlashResult {
  bool ok = false;
  QString label;  // the progress label's final text
};

// One board, as the page for one board at a time flashes it.
FlashResult flash_board(const FlashInput& input, Reporter& reporter);

// A ticked board: its port and the chip found on it (empty: not detected yet).
struct BoardOnPort {
  QString port;
  QString chip;
};

// How many boards a page writes at once, whatever started the writes (the flash button, boards
// plugged in): each write holds a slot from its start to its end. Safe from any thread.
class WriteSlots {
 public:
  explicit WriteSlots(int limit = 1) : limit_(qMax(1, limit)) {}
  void set_limit(int limit);

  // A slot taken: given back when this goes, however the write that holds it ends (a throw
  // included), so no board waits for a slot nobody holds. The slots must outlive it.
  class Held {
   public:
    Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class WriteSlots;
    explicit Held(WriteSlots* owner) : slots_(owner) {}  // not "slots": Qt defines it away
    WriteSlots* slots_;
  };

  // Waits for a free slot; nothing when a stop came first.
  std::optional<Held> take(const StopFlag& stop);
  int in_use() const;

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int limit_;
  int used_ = 0;
};

// One pass over a board's write: esptool counts each file from 0 % again; this gives the whole
// write's fraction, each file weighted by its size, never going back.
class WriteMeter {
 public:
  explicit WriteMeter(QList<qint64> sizes);  // the files' sizes, in write order
  // One line of the write's output: the whole write's fraction when the line carries progress.
  // A file counts as begun with its first progress line, whatever percentage it shows (a small
  // partition table may show nothing but its 100 %): esptool prints other lines between files
  // ("Wrote ...", "Compressed ...").
  std::optional<double> read(const QString& line);
  // A progress value of the file under way, where nothing else marks where files begin: a
  // fraction lower than the last one begins the next file.
  double feed(double file_fraction);

 private:
  void next_file();

  QList<qint64> sizes_;
  qint64 total_ = 0;
  qint64 before_ = 0;  // the sizes of the files already written
  int file_ = 0;
  double last_ = 0;
  double shown_ = 0;
  bool begun_ = false;    // a file's progress has been read
  bool between_ = false;  // other lines came after the last progress line
};
// The meter for writing `paths` (file name to local path) to `chip`.
WriteMeter write_meter(const QString& chip, const QMap<QString, QString>& paths);

struct BoardsInput {
  firmware::FirmwareEntry entry;
  QList<BoardOnPort> boards;  // ticked, in panel order
  bool erase = false;
  int at_once = 1;
  // Shared by the page's jobs: the boards already written, and the limit on writes at once.
  std::shared_ptr<firmware::BoardMemory> memory = {};
  std::shared_ptr<WriteSlots> limit = {};
  // Boards plugged in, not a press: a board the memory says has this build is never written
  // again, erase or not (it may only be back from its own reset).
  bool on_arrival = false;
};

struct BoardsResult {
  int flashed = 0;
  int total = 0;  // boards of the build's chip
  QString label;  // the progress label's final text
};

// The ports a flash of `input` works on: its boards of the build's chip and those not yet
// detected.
QStringList ports_written(const BoardsInput& input);

// Detects the boards not yet detected, then writes the build to every board of its chip, at
// most `at_once` at a time (and within the shared slots), after one download and check. Boards
// of another chip are left out with "Left out: {port} is an {chip}." and a row and result "not
// started". Each board's section is "-- {chip} [{port}] --", esptool's lines, then "  Flashed"
// or "  Failed: {reason}"; a board stopped during its write gets "  Stopped: flash this board
// again before use."; a board that this build was written on a moment ago gets "  Already
// flashed with {folder}." and no second record, unless a press asks for the erase; a board
// that no detect reached gets "  Not written: the board was not detected." and fails. Ends with
// "Flashed {n} of {m} board(s)." and "Failed on: {port}, ...". Each board's result names it by
// its MAC address when esptool printed one or a detect read it on its port, else by its port,
// and carries its port.
BoardsResult flash_boards(const BoardsInput& input, Reporter& reporter);

struct ArrivalInput {
  firmware::FirmwareEntry entry;
  QString port;
  bool erase = false;
  std::shared_ptr<firmware::BoardMemory> memory = {};
  std::shared_ptr<WriteSlots> limit = {};
};

struct ArrivalResult {
  DetectedBoard detected;
  std::optional<BoardsResult> flashed;  // when the board carries the build's chip
};

// A board just plugged in: its chip is detected and, when it is the build's, the board is
// flashed; the port stays this job's from the detect to the end of its write. Every board it
// reports on gets its record, as a press's would: a board of another chip "not started" with
// "Left out: {port} is an {chip}.", a board that could not be reached "failed" with "Not
// detected: {reason}", one stopped before its write "not started".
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
