#include "jobs/install.h"

#include <QMutex>

#include "cloner.h"
#include "downloads.h"
#include "installs.h"
#include "manifest.h"

namespace vek::jobs {

QString section_head(const adb::DeviceRecord& device) {
  return QStringLiteral("\n-- %1 --").arg(adb::device_name(device));
}

void report_not_started(const QList<bool>& started, const QList<adb::DeviceRecord>& devices,
                        const QString& subject, Reporter& reporter) {
  for (qsizetype i = 0; i < started.size(); ++i)
    if (!started[i])
      reporter.result(
          {devices[i].serial, devices[i].model, subject, Outcome::Status::NotStarted, {}});
  if (!reporter.stop_requested()) return;
  reporter.log(QStringLiteral("Stopped: %1 device(s) not started.").arg(started.count(false)),
               QStringLiteral("warn"));
}

void report_failed(const QList<adb::DeviceRecord>& devices, const QList<bool>& failed,
                   Reporter& reporter) {
  QStringList names;
  for (qsizetype i = 0; i < devices.size(); ++i)
    if (failed.value(i)) names << adb::device_name(devices[i]);
  if (!names.isEmpty())
    reporter.log(QStringLiteral("Failed on: ") + names.join(QStringLiteral(", ")),
                 QStringLiteral("warn"));
}

InstallResult install_app(const InstallInput& input, Reporter& reporter) {
  InstallResult result;
  result.total = static_cast<int>(input.devices.size());
  reporter.progress(0.0, QStringLiteral("Checking for the latest APK..."));
  const std::optional<manifest::ReleaseEntry> entry =
      manifest::fetch_entry(input.manifest_url, input.product.slug);
  const std::optional<QString> url = installs::resolve_apk_url(entry);
  // A job that ends before any tablet is reached still records why each got nothing.
  const auto none_installed = [&](const QString& reason, Outcome::Status status) {
    for (const adb::DeviceRecord& d : input.devices)
      reporter.result({d.serial, d.model, input.product.package, status, reason});
  };
  if (!url) {
    const QString why = QStringLiteral(
        "Could not find the Ombrel APK in the release manifest. Check the internet connection, "
        "then try again.");
    reporter.log(why, QStringLiteral("error"));
    none_installed(why, Outcome::Status::Failed);
    result.label = QStringLiteral("Could not find an APK to install.");
    return result;
  }

  const Result<QString> apk = downloads::download_file(
      *url, input.cache_dir, input.product.apk_filename,
      [&reporter](double fraction, const QString& message) {
        reporter.progress(fraction, message);
      },
      [&reporter] { return reporter.stop_requested(); }, entry->size_bytes);
  if (reporter.stop_requested()) {
    // Stopped before any tablet was started: none is touched, and the summary still counts
    // every chosen tablet.
    report_not_started(QList<bool>(result.total, false), input.devices, input.product.package,
                       reporter);
    reporter.log(QStringLiteral("\nInstalled on 0 of %1 device(s).").arg(result.total),
                 result.total == 0 ? QStringLiteral("success") : QStringLiteral("warn"));
    result.label = QStringLiteral("Stopped.");
    return result;
  }
  if (!apk) {
    const QString why = QStringLiteral("Download failed. The APK was not installed.");
    reporter.log(why, QStringLiteral("error"));
    reporter.log(QStringLiteral("  ") + apk.error(), QStringLiteral("dim"));
    none_installed(why + QLatin1Char(' ') + apk.error(), Outcome::Status::Failed);
    result.label = QStringLiteral("Download failed.");
    return result;
  }
  reporter.milestone(APK_READY);
  reporter.log(QStringLiteral("%1 is ready to install.").arg(input.product.name),
               QStringLiteral("success"));

  const QString subject = entry ? QStringLiteral("%1 %2").arg(input.product.package, entry->version)
                                : input.product.package;
  const QStringList install_command = cloner::install_args({*apk});  // "install -r {apk}"
  QMutex mutex;
  int under_way = 0;
  QList<bool> failed(result.total, false);
  const QList<bool> started =
      for_each_item(result.total, input.at_once, reporter, [&](int i, Reporter& section) {
        const adb::DeviceRecord& d = input.devices[i];
        section.log(section_head(d), QStringLiteral("info"));
        {
          QMutexLocker lock(&mutex);
          ++under_way;
          section.progress(1.0, under_way > 1
                                    ? QStringLiteral("Installing on %1 device(s)...").arg(under_way)
                                    : QStringLiteral("Installing on %1...").arg(d.model));
        }
        const adb::AdbResult r = adb::run_adb(install_command, d.serial, INSTALL_TIMEOUT);
        const installs::InstallOutcome outcome = installs::classify_install(r.code, r.out, r.err);
        Outcome o{d.serial, d.model, subject, Outcome::Status::Ok, {}};
        if (outcome.ok) {
          section.log(QStringLiteral("  Installed"), QStringLiteral("success"));
        } else {
          section.log(QStringLiteral("  Failed: ") + outcome.message, QStringLiteral("error"));
          o.status = Outcome::Status::Failed;
          o.reason = outcome.message;
        }
        QMutexLocker lock(&mutex);
        --under_way;
        if (outcome.ok) ++result.installed;
        failed[i] = !outcome.ok;
        section.result(o);
      });

  report_not_started(started, input.devices, subject, reporter);
  reporter.log(
      QStringLiteral("\nInstalled on %1 of %2 device(s).").arg(result.installed).arg(result.total),
      result.installed == result.total ? QStringLiteral("success") : QStringLiteral("warn"));
  report_failed(input.devices, failed, reporter);
  result.label =
      reporter.stop_requested()
          ? QStringLiteral("Stopped.")
          : QStringLiteral("Done. %1 of %2 installed.").arg(result.installed).arg(result.total);
  return result;
}

}  // namespace vek::jobs
