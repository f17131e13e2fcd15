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

bool WriteSlots::take(const StopFlag& stop) {
  std::unique_lock lock(mutex_);
  while (used_ >= limit_) {
    if (stop_asked(stop)) return false;
    freed_.wait_for(lock, std::chrono::milliseconds(STOP_POLL_MS));
  }
  if (stop_asked(stop)) return false;
  ++used_;
  return true;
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

double WriteMeter::feed(double file_fraction) {
  const double f = qBound(0.0, file_fraction, 1.0);
  // A fraction lower than the last one is the next file's start.
  if (f < last_ && file_ + 1 < sizes_.size()) before_ += sizes_[file_++];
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

FlashResult flash_board(const FlashInput& input, Reporter& reporter) {
  const FirmwareEntry& entry = input.entry;
  const QString subject = build_subject(entry);
  Outcome outcome{input.port, input.chip, subject, Outcome::Status::Failed, {}};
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
    outcome.reason = QStringLiteral("Download failed.");
    reporter.result(outcome);
    return {false, QStringLiteral("Download failed.")};
  }
  reporter.progress(DOWNLOAD_SHARE, QStringLiteral("Writing firmware to the board..."));
  WriteMeter meter = write_meter(input.chip, *paths);
  const Result<QString> run = firmware::run_esptool(
      firmware::flash_args(input.chip, input.port, *paths, input.erase, input.reset_first),
      [&reporter, &meter](const QString& line) {
        const auto p = firmware::extract_flash_percent(line);
        if (!p) return;
        const double whole = meter.feed(*p);
        reporter.progress(DOWNLOAD_SHARE + whole * (1.0 - DOWNLOAD_SHARE),
                          QStringLiteral("Writing firmware... %1%").arg(percent_of(whole)));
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

BoardsResult flash_boards(const BoardsInput& input, Reporter& reporter) {
  const FirmwareEntry& entry = input.entry;
  const QString chip = firmware::normalized_chip(entry.chip);
  const QString subject = build_subject(entry);
  const auto& memory = input.memory;

  // Ticked boards that were never detected are detected first: one press does all that is
  // ticked, and none of them is left out unnamed.
  QList<BoardOnPort> boards = input.boards;
  QStringList unknown;
  for (const BoardOnPort& b : boards)
    if (b.chip.isEmpty()) unknown << b.port;
  QHash<QString, QString> undetected;  // port to why no chip was read
  if (!unknown.isEmpty()) {
    const DetectResult found =
        detect_boards({unknown, qMax(1, input.at_once), true, memory}, reporter);
    for (const DetectedBoard& d : found.boards)
      for (BoardOnPort& b : boards)
        if (b.port == d.port) {
          if (d.chip)
            b.chip = *d.chip;
          else
            undetected.insert(d.port, d.reason);
        }
  }

  QList<Target> targets;
  for (const BoardOnPort& b : boards) {
    if (b.chip.isEmpty()) {
      targets.append({b.port, QString(), QStringLiteral("-- [%1] --").arg(b.port), b.port});
      continue;
    }
    if (firmware::normalized_chip(b.chip) == chip) {
      targets.append({b.port, chip, QStringLiteral("-- %1 [%2] --").arg(chip, b.port), b.port});
      continue;
    }
    const QString why = QStringLiteral("Left out: %1 is an %2.").arg(b.port, b.chip);
    reporter.log(why, QStringLiteral("warn"));
    reporter.result({b.port, b.chip, subject, Outcome::Status::NotStarted, why});
    reporter.row(b.port, Phase::NotStarted);
  }
  TargetRun run(reporter, targets, BOARD_WORDS);
  run.owe({subject});
  BoardsResult result;
  result.total = run.count();
  const auto finish = [&](const QList<Outcome::Status>& statuses) {
    result.flashed = run.sum_up(statuses, subject, QStringLiteral("Flashed %1 of %2 board(s)."));
    if (result.label.isEmpty())
      result.label = end_label(statuses, QStringLiteral("Done. %1 of %2 flashed."));
    return result;
  };
  const QList<Outcome::Status> none(result.total, Outcome::Status::NotStarted);
  if (result.total == 0 || reporter.stop_requested()) return finish(none);

  reporter.log(QStringLiteral("\nFlashing %1 onto the %2.").arg(entry.folder, chip),
               QStringLiteral("info"));
  const auto paths = download_build(entry, chip, reporter);
  if (paths.stopped()) return finish(none);
  if (!paths) {
    run.all(Outcome::Status::Failed, subject, QStringLiteral("Download failed."));
    result.label = QStringLiteral("Download failed.");
    return finish(QList<Outcome::Status>(result.total, Outcome::Status::Failed));
  }

  // The bar: the download's share, then each board's part of the write; a board that is done
  // fills its part whatever its end.
  std::mutex mutex;
  QList<double> written(result.total, 0.0);
  const auto set_written = [&](int i, double fraction) {
    std::lock_guard lock(mutex);
    written[i] = fraction;
  };
  run.set_fraction([&] {
    std::lock_guard lock(mutex);
    double sum = 0;
    for (double w : written) sum += w;
    return DOWNLOAD_SHARE + (1.0 - DOWNLOAD_SHARE) * sum / result.total;
  });
  const QList<Outcome::Status> statuses = run.run(
      input.at_once, subject,
      [&](int i, Reporter& section) -> StepEnd {
        const QString port = run.targets()[i].id;
        if (undetected.contains(port) || run.targets()[i].model.isEmpty()) {
          set_written(i, 1.0);
          section.log(QStringLiteral("  Not written: the board was not detected."),
                      QStringLiteral("error"));
          const QString why = undetected.value(port);
          return StepEnd::failed(why.isEmpty() ? QStringLiteral("Not detected.")
                                               : QStringLiteral("Not detected: ") + why);
        }
        // A board this build was written on a moment ago (a second press, a board that came
        // back after its reset) is not written again; its first record stands.
        const std::optional<QString> mac = memory ? memory->mac_on(port) : std::nullopt;
        if (mac && memory->written_build(*mac) == subject) {
          set_written(i, 1.0);
          section.log(QStringLiteral("  Already flashed with %1.").arg(entry.folder),
                      QStringLiteral("success"));
          StepEnd end;
          end.record_device = *mac;
          end.recorded = false;
          return end;
        }
        // The page's limit holds across its jobs: the board waits for a free slot.
        if (input.limit) {
          section.row(port, Phase::Waiting);
          if (!input.limit->take(section.stop_flag())) return StepEnd::stopped();
          section.row(port, Phase::Working);
        }
        const bool reset_first = mac && memory->left_loader(*mac);
        WriteMeter meter = write_meter(chip, *paths);
        int shown = -1;  // the last percentage given to the row
        const auto on_line = [&](const QString& line) {
          const auto fraction = firmware::extract_flash_percent(line);
          if (!fraction) {
            section.log(QStringLiteral("    ") + line, QStringLiteral("dim"));
            return;
          }
          const double whole = meter.feed(*fraction);
          set_written(i, whole);
          const int percent = percent_of(whole);
          if (percent != shown) section.row_percent(port, percent);
          shown = percent;
          run.show_progress(section, QStringLiteral("Writing firmware... %1%").arg(percent));
        };
        const Result<QString> run = firmware::run_esptool(
            firmware::flash_args(chip, port, *paths, input.erase, reset_first), on_line, {},
            section.stop_flag());
        if (input.limit) input.limit->give_back();
        set_written(i, 1.0);
        StepEnd end;
        const std::optional<QString> read = read_mac(run ? *run : run.detail());
        end.record_device = read.value_or(QString());
        if (run) {
          if (memory && (read || mac)) memory->written(port, read ? *read : *mac, subject);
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
      },
      [](const Target&) { return QStringLiteral("Writing firmware to the board..."); });
  return finish(statuses);
}

ArrivalResult flash_arrival(const ArrivalInput& input, Reporter& reporter) {
  ArrivalResult result;
  result.detected = detect_boards({{input.port}, 1, true, input.memory}, reporter).boards.value(0);
  const DetectedBoard& board = result.detected;
  if (board.status != Outcome::Status::Ok || !board.chip) return result;
  if (firmware::normalized_chip(*board.chip) != firmware::normalized_chip(input.entry.chip)) {
    reporter.log(QStringLiteral("Left out: %1 is an %2.").arg(input.port, *board.chip),
                 QStringLiteral("warn"));
    return result;
  }
  result.flashed = flash_boards(
      {input.entry, {{input.port, *board.chip}}, input.erase, 1, input.memory, input.limit},
      reporter);
  return result;
}

}  // namespace vek::jobs
