/*
 * Asks the board on each port for its chip through esptool and gathers one entry per port. The
 * ports become targets of a TargetRun, whose steps call esptool, log to their own section and fill
 * the entry at their index. The statuses the run returns are copied in once it has ended, and the
 * closing hints are logged after that.
 */
#include "jobs/detect.h"

#include <mutex>

#include "firmware/esptool.h"
#include "jobs/flash.h"
#include "jobs/targets.h"

namespace vek::jobs {

namespace {

const TargetWords DETECT_WORDS{QString(), QStringLiteral("  Stopped"),
                               QStringLiteral("Stopped: %1 board(s) not started.")};

// The model is left empty because the chip is unknown until esptool answers; the step supplies it
// later as found_model.
Target port_target(const QString& port) {
  return {
      port, QString(),
      QStringLiteral("\nConnecting to %1. If the board has a BOOT button, hold it now.").arg(port),
      port};
}

}  // namespace

DetectResult detect_boards(const DetectInput& input, Reporter& reporter) {
  QList<Target> targets;
  for (const QString& port : input.ports) targets.append(port_target(port));
  TargetRun run(reporter, targets, DETECT_WORDS);
  run.set_recorded(false);  // reading a chip changes nothing on the board
  DetectResult result;
  // Entries exist before any step starts, so a step can write by index and a port whose step never
  // ran keeps its place.
  for (const QString& port : input.ports)
    result.boards.append({port, Outcome::Status::NotStarted, std::nullopt, {}, std::nullopt});
  std::mutex mutex;

  const QList<Outcome::Status> statuses = run.run(
      input.at_once, QString(),
      [&](int i, Reporter& section) -> StepEnd {
        const QString& port = input.ports[i];
        QStringList printed;
        const Result<QString> run = firmware::run_esptool(
            firmware::detect_args(port), [&printed](const QString& line) { printed << line; }, {},
            section.stop_flag());
        const bool stopped = run.stopped();
        const QString text = run ? *run : run.detail();
        // A stopped run's closing word is the stop itself, said once by the run.
        for (const QString& line : stopped ? printed : text.split(QLatin1Char('\n'))) {
          const QString trimmed = line.trimmed();
          if (!trimmed.isEmpty())
            section.log(QStringLiteral("    ") + trimmed, QStringLiteral("dim"));
        }
        if (stopped) return StepEnd::stopped();
        // A failed run gives no chip even if its text names one, and the MAC is looked for only
        // once a chip is known.
        const std::optional<QString> chip = run ? firmware::detect_chip(text) : std::nullopt;
        const std::optional<QString> mac = chip ? read_mac(text) : std::nullopt;
        if (mac && input.memory) input.memory->seen(port, *mac);
        // Steps may overlap, and even writes to different entries need the lock, since QList's
        // non-const operator[] can detach the list.
        std::lock_guard lock(mutex);
        if (chip) {
          result.boards[i].mac = mac;
          section.log(QStringLiteral("Detected %1 on %2.").arg(*chip, port),
                      QStringLiteral("success"));
          result.boards[i].chip = chip;
          StepEnd end = StepEnd::ok();
          end.found_model = *chip;
          return end;
        }
        const QString reason = firmware::connect_failure_message(text);
        section.log(QStringLiteral("  Could not connect: ") + reason, QStringLiteral("error"));
        result.boards[i].reason = reason;
        return StepEnd::failed(reason);
      },
      {}, false, input.keep_claims);

  run.not_started(statuses, QString());
  run.say_not_started(count_of(statuses, Outcome::Status::NotStarted));
  for (qsizetype i = 0; i < statuses.size(); ++i) result.boards[i].status = statuses[i];
  // Both hints can apply: with two ports Ok and one Failed, each is logged once, not per port.
  if (count_of(statuses, Outcome::Status::Ok) > 0)
    reporter.log(DOWNLOAD_MODE_NOTE, QStringLiteral("dim"));
  if (count_of(statuses, Outcome::Status::Failed) > 0)
    reporter.log(CONNECT_HELP, QStringLiteral("error"));
  return result;
}

}  // namespace vek::jobs
