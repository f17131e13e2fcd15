/*
 * Runs the product's device owner command on each tablet through adb and counts the tablets that
 * end with the app as owner. A step first judges the command's own answer; only when that says an
 * owner is already set does it ask the tablet who the owner is. A stop during either adb call ends
 * the step as stopped, not failed.
 */
#include "jobs/device_owner.h"

#include <QRegularExpression>

#include "dpc.h"
#include "jobs/targets.h"
#include "output.h"

namespace vek::jobs {

DeviceOwnerResult make_device_owners(const DeviceOwnerInput& input, Reporter& reporter) {
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  // The command is cut at whitespace into separate adb arguments: "dpm set-device-owner a/b"
  // becomes shell, dpm, set-device-owner, a/b. Empty parts from leading or trailing spaces are
  // dropped.
  const QStringList words = QStringList{QStringLiteral("shell")} +
                            input.product.dpc_command.split(spaces, Qt::SkipEmptyParts);
  const QString component = dpc::component_of(input.product.dpc_command);
  DeviceOwnerResult result;
  result.total = static_cast<int>(input.devices.size());
  TargetRun run(reporter, tablet_targets(input.devices));
  run.owe({input.product.package});
  if (!input.adb_down.isEmpty()) run.set_unreachable(input.adb_down);
  const QList<Outcome::Status> statuses = run.run(
      input.at_once, input.product.package,
      [&](int i, Reporter& section) -> StepEnd {
        const Result<adb::Output> r =
            adb::run_adb_on(input.devices[i], words, adb::DEFAULT_TIMEOUT, section.stop_flag());
        if (r.stopped()) return StepEnd::stopped();
        const QString output = dpc::answer_text(r);
        if (r && dpc::activated(r->code, output)) {
          section.log(QStringLiteral("  Device Owner activated"), QStringLiteral("success"));
          return StepEnd::ok();
        }
        if (r && dpc::owner_already_set(output)) {
          // The tablet may already be as the technician wants it (prepared before, or by
          // another job a moment ago): only another app as the owner is a failure.
          const Result<adb::Output> dump = adb::run_adb_on(
              input.devices[i],
              {QStringLiteral("shell"), QStringLiteral("dumpsys"), QStringLiteral("device_policy")},
              adb::DEFAULT_TIMEOUT, section.stop_flag());
          if (dump.stopped()) return StepEnd::stopped();
          // A dump that failed or exited non-zero names no owner, so the step falls through to the
          // failure below instead of assuming the app is the owner.
          const std::optional<QString> owner =
              dump && dump->code == 0 ? dpc::device_owner(dump->out) : std::nullopt;
          if (owner && dpc::same_component(*owner, component)) {
            section.log(ALREADY_OWNER, QStringLiteral("success"));
            return {Outcome::Status::Ok, ALREADY_OWNER.trimmed(), {}, {}, true};
          }
        }
        // The reason comes from the first command's output, also when the dump was read after it,
        // so the log and the record show why the activation was refused.
        return StepEnd::failed(output::failure_reason(
            output,
            log_cut(section, QStringLiteral("  Failed: "), output, QStringLiteral("error"))));
      },
      {});
  result.activated = run.sum_up(statuses, input.product.package,
                                QStringLiteral("\nDevice Owner activated on %1 of %2 device(s)."));
  return result;
}

}  // namespace vek::jobs
