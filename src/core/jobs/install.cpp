#include "jobs/install.h"

#include "cloner.h"
#include "downloads.h"
#include "installs.h"
#include "jobs/targets.h"
#include "manifest.h"
#include "output.h"

namespace vek::jobs {

InstallResult install_app(const InstallInput& input, Reporter& reporter) {
  InstallResult result;
  result.total = static_cast<int>(input.devices.size());
  // The tablets are claimed before anything is fetched, so that a job started on another page
  // after this one (device owner) waits for the app to be on each tablet.
  TargetRun run(reporter, tablet_targets(input.devices));
  run.owe({input.product.package});
  const StopFlag stop = reporter.stop_flag();

  const QString summary = QStringLiteral("\nInstalled on %1 of %2 device(s).");
  const QString done = QStringLiteral("Done. %1 of %2 installed.");
  // Stopped before any tablet was started: none is touched, and the summary still counts
  // every chosen tablet.
  const auto stopped_early = [&] {
    const QList<Outcome::Status> none(result.total, Outcome::Status::NotStarted);
    run.sum_up(none, input.product.package, summary);
    result.label = end_label(none, done);
    return result;
  };

  if (!input.adb_down.isEmpty()) {
    // Nothing is fetched for tablets that cannot be reached.
    run.set_unreachable(input.adb_down);
    const QList<Outcome::Status> statuses = run.run(input.at_once, input.product.package, {}, {});
    run.sum_up(statuses, input.product.package, summary);
    result.label = end_label(statuses, done);
    return result;
  }
  reporter.progress(0.0, QStringLiteral("Checking for the latest APK..."));
  const Result<manifest::ReleaseEntry> entry =
      manifest::fetch_entry(input.manifest_url, input.product.slug, stop);
  if (reporter.stop_requested()) return stopped_early();
  const std::optional<QString> url = entry ? installs::resolve_apk_url(*entry) : std::nullopt;
  if (!url) {
    // A job that ends before any tablet is reached still records why each got nothing: none
    // was touched, so none failed.
    const QString why = QStringLiteral(
        "Could not find the Ombrel APK in the release manifest. Check the internet connection, "
        "then try again.");
    reporter.log(why, QStringLiteral("error"));
    // What kept it: the host not found, a time-out, the server's status.
    if (!entry) reporter.log(QStringLiteral("  ") + entry.error(), QStringLiteral("dim"));
    run.all(Outcome::Status::NotStarted, input.product.package,
            entry ? why : why + QLatin1Char(' ') + entry.error());
    result.label = QStringLiteral("Could not find an APK to install.");
    return result;
  }

  const Result<QString> apk = downloads::download_file(
      *url, input.cache_dir, input.product.apk_filename,
      [&reporter](double fraction, const QString& message) {
        reporter.progress(fraction, message);
      },
      stop, entry->size_bytes);
  if (reporter.stop_requested()) return stopped_early();
  if (!apk) {
    const QString why = QStringLiteral("Download failed. The APK was not installed.");
    reporter.log(why, QStringLiteral("error"));
    reporter.log(QStringLiteral("  ") + apk.error(), QStringLiteral("dim"));
    run.all(Outcome::Status::NotStarted, input.product.package,
            why + QLatin1Char(' ') + apk.error());
    result.label = QStringLiteral("Download failed.");
    return result;
  }
  reporter.milestone(APK_READY);
  reporter.log(QStringLiteral("%1 is ready to install.").arg(input.product.name),
               QStringLiteral("success"));

  const QString subject = entry ? QStringLiteral("%1 %2").arg(input.product.package, entry->version)
                                : input.product.package;
  run.owe({subject});
  const QStringList install_command = cloner::install_args({*apk});  // "install -r {apk}"
  const QList<Outcome::Status> statuses = run.run(
      input.at_once, subject,
      [&](int i, Reporter& section) -> StepEnd {
        const Result<adb::Output> r = adb::run_adb_on(input.devices[i], install_command,
                                                      INSTALL_TIMEOUT, section.stop_flag());
        if (r.stopped()) return StepEnd::stopped();
        const installs::InstallOutcome outcome = installs::classify_install(r);
        if (outcome.ok()) {
          section.log(QStringLiteral("  Installed"), QStringLiteral("success"));
          return StepEnd::ok();
        }
        return StepEnd::failed(output::failure_reason(
            outcome.message(), log_cut(section, QStringLiteral("  Failed: "), outcome.message(),
                                       QStringLiteral("error"))));
      },
      [](const Target& t) { return QStringLiteral("Installing on %1...").arg(t.model); });

  result.installed = run.sum_up(statuses, subject, summary);
  result.label = end_label(statuses, done);
  return result;
}

}  // namespace vek::jobs
