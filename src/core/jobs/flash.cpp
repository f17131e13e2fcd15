#include "jobs/flash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "downloads.h"
#include "firmware/esptool.h"
#include "firmware/image_check.h"
#include "jobs/targets.h"

namespace vek::jobs {

using firmware::FirmwareEntry;
using firmware::FirmwareFile;

namespace {

const QString STOPPED_WRITE = QStringLiteral("  Stopped: flash this board again before use.");
const TargetWords BOARD_WORDS{QStringLiteral("Writing %1 board(s)... %2 of %3 done."),
                              STOPPED_WRITE, QStringLiteral("Stopped: %1 board(s) not started.")};

// One download of a build at a time in this process: two jobs that flash the same build (a
// board plugged in during a flash) would otherwise replace each other's files.
std::timed_mutex g_download_mutex;

// Whole percent, rounded down (57.8 % shows 57).
int percent_of(double fraction) {
  return qBound(0, static_cast<int>(fraction * 100.0 + 1e-9), 100);
}

QString build_subject(const FirmwareEntry& entry) {
  return entry.version ? QStringLiteral("%1 %2").arg(entry.folder, *entry.version) : entry.folder;
}

}  // namespace

void WriteSlots::set_limit(int limit) {
  {
    std::lock_guard lock(mutex_);
    limit_ = qMax(1, limit);
  }
  freed_.notify_all();
}

std::optional<WriteSlots::Held> WriteSlots::take(const StopFlag& stop) {
  std::unique_lock lock(mutex_);
  while (used_ >= limit_) {
    if (stop_asked(stop)) return std::nullopt;
    freed_.wait_for(lock, std::chrono::milliseconds(STOP_POLL_MS));
  }
  if (stop_asked(stop)) return std::nullopt;
  ++used_;
  return Held(this);
}

WriteSlots::Held::~Held() {
  if (slots_) slots_->give_back();
}

void WriteSlots::give_back() {
  {
    std::lock_guard lock(mutex_);
    used_ = qMax(0, used_ - 1);
  }
  freed_.notify_all();
}

int WriteSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

WriteMeter::WriteMeter(QList<qint64> sizes) : sizes_(std::move(sizes)) {
  if (sizes_.isEmpty()) sizes_ = {1};
  for (qint64& size : sizes_) size = qMax<qint64>(1, size);
  for (qint64 size : sizes_) total_ += size;
}

void WriteMeter::next_file() {
  if (file_ + 1 < sizes_.size()) before_ += sizes_[file_++];
  last_ = 0;
}

std::optional<double> WriteMeter::read(const QString& line) {
  const std::optional<double> p = firmware::extract_flash_percent(line);
  if (!p) {
    if (!line.trimmed().isEmpty()) between_ = begun_;
    return std::nullopt;
  }
  if (std::exchange(between_, false)) next_file();
  return feed(*p);
}

double WriteMeter::feed(double file_fraction) {
  const double f = qBound(0.0, file_fraction, 1.0);
  if (begun_ && f < last_) next_file();
  begun_ = true;
  last_ = f;
  shown_ = qMax(shown_, (before_ + f * sizes_[file_]) / double(total_));
  return shown_;
}

WriteMeter write_meter(const QString& chip, const QMap<QString, QString>& paths) {
  QList<qint64> sizes;
  const QString c = firmware::normalized_chip(chip);
  for (const firmware::OffsetRow& row : firmware::OFFSETS)
    if (row.chip == c) sizes << QFileInfo(paths.value(row.file)).size();
  return WriteMeter(sizes);
}

std::optional<QString> read_mac(const QString& output) {
  static const QRegularExpression mac(
      QStringLiteral(R"(\bMAC:\s*((?:[0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2})\b)"));
  const QRegularExpressionMatch m = mac.match(output);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toLower();
}

std::optional<Progress> write_progress(const QString& line) {
  const auto p = firmware::extract_flash_percent(line);
  if (!p) return std::nullopt;
  return Progress{qBound(0.0, DOWNLOAD_SHARE + *p * (1.0 - DOWNLOAD_SHARE), 1.0),
                  QStringLiteral("Writing firmware... %1%").arg(*firmware::printed_percent(line))};
}

Result<CheckedBuild> download_build(const FirmwareEntry& entry, const QString& chip,
                                    Reporter& reporter) {
  const Error stopped = stopped_error(QStringLiteral("Stopped"));
  std::unique_lock turn(g_download_mutex, std::defer_lock);
  while (!turn.try_lock_for(std::chrono::milliseconds(STOP_POLL_MS)))
    if (reporter.stop_requested()) return stopped;
  const QString dir = firmware::download_dir(entry);
  QHash<QString, FirmwareFile> by_name;
  for (const FirmwareFile& f : entry.files) by_name.insert(f.name, f);  // the later one counts
  const QStringList names = firmware::required_files(chip);
  const double n = names.size();
  CheckedBuild paths;
  paths.folder = std::make_shared<QTemporaryDir>();
  const auto refuse = [&reporter](Error error) {
    reporter.log(QStringLiteral("  ") + error.message, QStringLiteral("error"));
    if (!error.detail.isEmpty())
      reporter.log(QStringLiteral("  ") + error.detail, QStringLiteral("dim"));
    return error;
  };
  for (int i = 0; i < names.size(); ++i) {
    const QString& name = names[i];
    if (!by_name.contains(name))
      return refuse(fail(QStringLiteral("%1 is missing %2.").arg(entry.folder, name)));
    const FirmwareFile file = by_name.value(name);
    const Result<QString> local = downloads::download_file(
        file.url, dir, name,
        [&reporter, i, n](double f, const QString& m) {
          reporter.progress(qBound(0.0, DOWNLOAD_SHARE * i / n + f * DOWNLOAD_SHARE / n, 1.0), m);
        },
        reporter.stop_flag());
    if (!local && (local.stopped() || reporter.stop_requested())) return stopped;
    if (!local)
      return refuse(fail(QStringLiteral("Could not download %1.").arg(name), local.error()));
    // The copy is taken while no other download can replace the cached file, and it is the
    // copy that is checked and written.
    const QString copy = paths.folder->filePath(name);
    if (!paths.folder->isValid() || !QFile::copy(*local, copy))
      return refuse(fail(QStringLiteral("Could not download %1.").arg(name),
                         QStringLiteral("Could not copy %1 for the write.")
                             .arg(QDir::toNativeSeparators(*local))));
    const firmware::ImageCheck check = firmware::check_firmware_file(name, copy, chip, file.sha256);
    if (!check.ok())
      return refuse(fail(QStringLiteral("Rejected %1: %2").arg(name, check.reason())));
    reporter.log(QStringLiteral("  Ready: %1 (checked)").arg(name), QStringLiteral("dim"));
    paths.insert(name, copy);
  }
  return paths;
}

namespace {

// A board's reason when the build could not be had: the page's words, then what kept it.
QString download_failure(const Error& error) {
  QString why = QStringLiteral("Download failed. ") + error.message;
  if (!error.detail.isEmpty()) why += QLatin1Char(' ') + error.detail;
  return why;
}

}  // namespace

FlashResult flash_board(const FlashInput& input, Reporter& reporter) {
  const FirmwareEntry& entry = input.entry;
  const QString subject = build_subject(entry);
  Outcome outcome{input.port, input.chip, subject, Outcome::Status::Failed, {}, true, input.port};
  const auto not_started = [&] {
    outcome.status = Outcome::Status::NotStarted;
    reporter.result(outcome);
    reporter.log(BOARD_WORDS.not_started.arg(1), QStringLiteral("warn"));
    return FlashResult{false, QStringLiteral("Stopped.")};
  };
  // Another job of this page may still be writing the board.
  if (const auto claim = reporter.claim();
      claim && !claim->wait_turn(input.port, reporter.stop_flag()))
    return not_started();
  reporter.log(QStringLiteral("\nFlashing %1 onto the %2.").arg(entry.folder, input.chip),
               QStringLiteral("info"));
  // Only chips of the offset table are ever detected; another one is a failure, not a throw.
  const bool known =
      std::any_of(firmware::OFFSETS.begin(), firmware::OFFSETS.end(),
                  [&](const firmware::OffsetRow& r) { return r.chip == input.chip; });
  if (!known) {
    outcome.reason = QStringLiteral("Flash failed: Unknown chip: %1").arg(input.chip);
    reporter.log(outcome.reason, QStringLiteral("error"));
    reporter.result(outcome);
    return {false, QStringLiteral("Flash failed. See the process log.")};
  }
  const auto paths = download_build(entry, input.chip, reporter);
  if (paths.stopped()) return not_started();
  if (!paths) {
    // The board was not touched: not started, with what kept the build.
    outcome.status = Outcome::Status::NotStarted;
    outcome.reason = download_failure(paths.failure());
    reporter.result(outcome);
    return {false, QStringLiteral("Download failed.")};
  }
  reporter.progress(DOWNLOAD_SHARE, QStringLiteral("Writing firmware to the board..."));
  WriteMeter meter = write_meter(input.chip, *paths);
  const Result<QString> run = firmware::run_esptool(
      firmware::flash_args(input.chip, input.port, *paths, input.erase, input.reset_first),
      [&reporter, &meter](const QString& line) {
        const std::optional<double> whole = meter.read(line);
        if (!whole) return;
        reporter.progress(DOWNLOAD_SHARE + *whole * (1.0 - DOWNLOAD_SHARE),
                          QStringLiteral("Writing firmware... %1%").arg(percent_of(*whole)));
      },
      {}, reporter.stop_flag());
  if (const auto mac = read_mac(run ? *run : run.detail())) outcome.device = *mac;
  if (run) {
    reporter.log(QStringLiteral("Firmware flashed successfully."), QStringLiteral("success"));
    outcome.status = Outcome::Status::Ok;
    reporter.result(outcome);
    return {true, QStringLiteral("Flash complete.")};
  }
  if (run.stopped()) {
    reporter.log(STOPPED_WRITE, QStringLiteral("warn"));
    outcome.status = Outcome::Status::Stopped;
    reporter.result(outcome);
    return {false, QStringLiteral("Stopped.")};
  }
  outcome.reason = QStringLiteral("Flash failed: ") + run.error();
  reporter.log(outcome.reason, QStringLiteral("error"));
  reporter.result(outcome);
  return {false, QStringLiteral("Flash failed. See the process log.")};
}

// ---- Several boards ------------------------------------------------------------------------

QStringList ports_written(const BoardsInput& input) {
  const QString chip = firmware::normalized_chip(input.entry.chip);
  QStringList ports;
  for (const BoardOnPort& b : input.boards)
    if (b.chip.isEmpty() || firmware::normalized_chip(b.chip) == chip) ports << b.port;
  return ports;
}

namespace {

const QString FLASHED_SUMMARY = QStringLiteral("Flashed %1 of %2 board(s).");

// The MAC address a detect last read on `port`, while the port has stayed listed; empty when
// none is known.
QString mac_known_on(const firmware::BoardMemory* memory, const QString& port) {
  return memory ? memory->mac_on(port).value_or(QString()) : QString();
}

// The reason a board no detect reached is recorded with.
QString not_detected_reason(const QString& why) {
  return why.isEmpty() ? QStringLiteral("Not detected.") : QStringLiteral("Not detected: ") + why;
}

// A board of another chip than the build's: said in the log, and recorded "not started" under
// `name` (its MAC, or its port when none is known).
void leave_out(Reporter& reporter, const QString& port, const QString& name, const QString& chip,
               const QString& subject) {
  const QString why = QStringLiteral("Left out: %1 is an %2.").arg(port, chip);
  reporter.log(why, QStringLiteral("warn"));
  reporter.result(
      {name.isEmpty() ? port : name, chip, subject, Outcome::Status::NotStarted, why, true, port});
}

// One flash of a build on the ticked boards (or on a board just plugged in), step by step: the
// boards not yet detected are detected, those of another chip left out, the build downloaded
// and checked once, then each board written in a section of its own.
class BoardWrites {
 public:
  BoardWrites(const BoardsInput& input, Reporter& reporter)
      : input_(input),
        reporter_(reporter),
        chip_(firmware::normalized_chip(input.entry.chip)),
        subject_(build_subject(input.entry)),
        boards_(input.boards) {}

  BoardsResult run() {
    detect_unknown();
    TargetRun run(reporter_, targets(), BOARD_WORDS);
    run_ = &run;
    run.owe({subject_});
    result_.total = run.count();
    const QList<Outcome::Status> none(result_.total, Outcome::Status::NotStarted);
    if (result_.total == 0 || reporter_.stop_requested()) return finish(none);
    if (const auto ended = download()) return *ended;
    written_ = QList<double>(result_.total, 0.0);
    run.set_fraction([this] { return fraction(); });
    return finish(run.run(
        input_.at_once, subject_, [this](int i, Reporter& section) { return board(i, section); },
        [](const Target&) { return QStringLiteral("Writing firmware to the board..."); }));
  }

 private:
  // The ticked boards not yet detected are detected first: one press does all that is ticked,
  // and none of them is left out unnamed.
  void detect_unknown() {
    QStringList unknown;
    for (const BoardOnPort& b : boards_)
      if (b.chip.isEmpty()) unknown << b.port;
    if (unknown.isEmpty()) return;
    const DetectResult found =
        detect_boards({unknown, qMax(1, input_.at_once), true, input_.memory}, reporter_);
    for (const DetectedBoard& d : found.boards)
      for (BoardOnPort& b : boards_)
        if (b.port == d.port) {
          if (d.chip)
            b.chip = *d.chip;
          else
            undetected_.insert(d.port, d.reason);
        }
  }

  // The boards to write, in panel order, each known by the MAC a detect read on its port when
  // there is one; a board of another chip is left out with its line, row and record.
  QList<Target> targets() {
    QList<Target> out;
    for (const BoardOnPort& b : boards_) {
      const QString known = mac_known_on(input_.memory.get(), b.port);
      if (b.chip.isEmpty()) {
        out.append(
            {b.port, QString(), QStringLiteral("-- [%1] --").arg(b.port), b.port, b.port, known});
      } else if (firmware::normalized_chip(b.chip) == chip_) {
        out.append({b.port, chip_, QStringLiteral("-- %1 [%2] --").arg(chip_, b.port), b.port,
                    b.port, known});
      } else {
        leave_out(reporter_, b.port, known, b.chip, subject_);
        reporter_.row(b.port, Phase::NotStarted);
      }
    }
    return out;
  }

  // The build, fetched and checked once for every board. When it cannot be had, the job ends
  // with no board touched: each one "not started", on Stop as any stopped job's, else with what
  // kept the build as its reason.
  std::optional<BoardsResult> download() {
    reporter_.log(QStringLiteral("\nFlashing %1 onto the %2.").arg(input_.entry.folder, chip_),
                  QStringLiteral("info"));
    Result<CheckedBuild> build = download_build(input_.entry, chip_, reporter_);
    if (build.stopped())
      return finish(QList<Outcome::Status>(result_.total, Outcome::Status::NotStarted));
    if (!build) {
      result_.label = QStringLiteral("Download failed.");
      run_->all(Outcome::Status::NotStarted, subject_, download_failure(build.failure()));
      reporter_.log(FLASHED_SUMMARY.arg(0).arg(result_.total), QStringLiteral("warn"));
      return result_;
    }
    build_ = std::move(*build);
    return std::nullopt;
  }

  // One board: each step either ends its work or hands it on to the next.
  StepEnd board(int i, Reporter& section) {
    if (auto end = not_detected(i, section)) return *end;
    if (auto end = written_before(i, section)) return *end;
    if (!input_.limit) return write(i, section);
    // The page's limit holds across its jobs: the board waits for a free slot, and holds it
    // until its write has ended, however it ends.
    const QString& port = run_->targets()[i].id;
    section.row(port, Phase::Waiting);
    const std::optional<WriteSlots::Held> slot = input_.limit->take(section.stop_flag());
    if (!slot) return StepEnd::stopped();
    section.row(port, Phase::Working);
    return write(i, section);
  }

  // A board that no detect reached is not written: it fails with the detect's reason.
  std::optional<StepEnd> not_detected(int i, Reporter& section) {
    const Target& target = run_->targets()[i];
    if (!target.model.isEmpty()) return std::nullopt;
    set_written(i, 1.0);
    section.log(QStringLiteral("  Not written: the board was not detected."),
                QStringLiteral("error"));
    return StepEnd::failed(not_detected_reason(undetected_.value(target.id)));
  }

  // A board this build was written on a moment ago (a second press, a board back after its
  // reset) is not written again and its first record stands; but a press with the erase ticked
  // asks for the board to be erased, and it is erased and written like any other.
  std::optional<StepEnd> written_before(int i, Reporter& section) {
    const firmware::BoardMemory* memory = input_.memory.get();
    const QString mac = mac_known_on(memory, run_->targets()[i].id);
    if (mac.isEmpty() || memory->written_build(mac) != subject_) return std::nullopt;
    if (input_.erase && !input_.on_arrival) return std::nullopt;
    set_written(i, 1.0);
    section.log(QStringLiteral("  Already flashed with %1.").arg(input_.entry.folder),
                QStringLiteral("success"));
    StepEnd end;
    end.record_device = mac;
    end.recorded = false;
    return end;
  }

  // esptool writes the checked build to the board; its lines go to the board's section, its
  // progress to the board's row and the bar.
  StepEnd write(int i, Reporter& section) {
    const QString port = run_->targets()[i].id;
    firmware::BoardMemory* memory = input_.memory.get();
    const QString known = mac_known_on(memory, port);
    const bool reset_first = !known.isEmpty() && memory->left_loader(known);
    WriteMeter meter = write_meter(chip_, *build_);
    int shown = -1;  // the last percentage given to the row
    const auto on_line = [&](const QString& line) {
      const std::optional<double> whole = meter.read(line);
      if (!whole) {
        section.log(QStringLiteral("    ") + line, QStringLiteral("dim"));
        return;
      }
      set_written(i, *whole);
      const int percent = percent_of(*whole);
      if (percent != shown) section.row_percent(port, percent);
      shown = percent;
      run_->show_progress(section, QStringLiteral("Writing firmware... %1%").arg(percent));
    };
    const Result<QString> run =
        firmware::run_esptool(firmware::flash_args(chip_, port, *build_, input_.erase, reset_first),
                              on_line, {}, section.stop_flag());
    set_written(i, 1.0);
    StepEnd end;
    const std::optional<QString> read = read_mac(run ? *run : run.detail());
    end.record_device = read.value_or(QString());
    if (run) {
      const QString mac = read.value_or(known);
      if (memory && !mac.isEmpty()) memory->written(port, mac, subject_);
      section.log(QStringLiteral("  Flashed"), QStringLiteral("success"));
      return end;
    }
    if (run.stopped()) {
      end.status = Outcome::Status::Stopped;
      return end;
    }
    end.status = Outcome::Status::Failed;
    end.reason = run.error();
    section.log(QStringLiteral("  Failed: ") + end.reason, QStringLiteral("error"));
    return end;
  }

  BoardsResult finish(const QList<Outcome::Status>& statuses) {
    result_.flashed = run_->sum_up(statuses, subject_, FLASHED_SUMMARY);
    if (result_.label.isEmpty())
      result_.label = end_label(statuses, QStringLiteral("Done. %1 of %2 flashed."));
    return result_;
  }

  // The bar: the download's share, then each board's part of the write; a board that is done
  // fills its part whatever its end.
  void set_written(int i, double fraction) {
    std::lock_guard lock(mutex_);
    written_[i] = fraction;
  }
  double fraction() const {
    std::lock_guard lock(mutex_);
    double sum = 0;
    for (double w : written_) sum += w;
    return DOWNLOAD_SHARE + (1.0 - DOWNLOAD_SHARE) * sum / result_.total;
  }

  const BoardsInput& input_;
  Reporter& reporter_;
  const QString chip_;
  const QString subject_;
  QList<BoardOnPort> boards_;           // the ticked boards, with the chips found by the detect
  QHash<QString, QString> undetected_;  // port to why no chip was read
  TargetRun* run_ = nullptr;            // while run() runs
  std::optional<CheckedBuild> build_;
  mutable std::mutex mutex_;
  QList<double> written_;  // each board's part of the write, under mutex_
  BoardsResult result_;
};

}  // namespace

BoardsResult flash_boards(const BoardsInput& input, Reporter& reporter) {
  return BoardWrites(input, reporter).run();
}

ArrivalResult flash_arrival(const ArrivalInput& input, Reporter& reporter) {
  ArrivalResult result;
  result.detected = detect_boards({{input.port}, 1, true, input.memory}, reporter).boards.value(0);
  const DetectedBoard& board = result.detected;
  const QString subject = build_subject(input.entry);
  const QString name = board.mac.value_or(mac_known_on(input.memory.get(), input.port));
  const auto record = [&](Outcome::Status status, const QString& reason) {
    reporter.result({name.isEmpty() ? input.port : name, board.chip.value_or(QString()), subject,
                     status, reason, true, input.port});
  };
  if (board.status == Outcome::Status::Failed) {
    record(Outcome::Status::Failed, not_detected_reason(board.reason));
    return result;
  }
  if (board.status != Outcome::Status::Ok || !board.chip) {  // stopped before its write
    record(Outcome::Status::NotStarted, {});
    return result;
  }
  if (firmware::normalized_chip(*board.chip) != firmware::normalized_chip(input.entry.chip)) {
    leave_out(reporter, input.port, name, *board.chip, subject);
    return result;
  }
  result.flashed = flash_boards(
      {input.entry, {{input.port, *board.chip}}, input.erase, 1, input.memory, input.limit, true},
      reporter);
  return result;
}

}  // namespace vek::jobs
