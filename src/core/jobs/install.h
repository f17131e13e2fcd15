#pragma once

#include <QList>
#include <QString>

#include "adb.h"
#include "config.h"
#include "jobs/runner.h"

// Installing the tablet app: fetch its manifest entry, download it (ETag cache), install it on
// every chosen tablet, judge each answer and sum up.
namespace vek::jobs {

// adb gets this long for one install.
inline constexpr int INSTALL_TIMEOUT = 300;

// Milestone reported once the APK is on disk (the page shows its new size).
inline const QString APK_READY = QStringLiteral("apk-ready");

struct InstallInput {
  QList<adb::DeviceRecord> devices;
  config::Product product;
  QString manifest_url;
  QString cache_dir;
  int at_once = 1;
};

struct InstallResult {
  int installed = 0;
  int total = 0;
  QString label;  // the progress label's final text
};

InstallResult install_app(const InstallInput& input, Reporter& reporter);

// A "not started" result for each tablet never started, then "Stopped: {k} device(s) not
// started." once a stop was asked.
void report_not_started(const QList<bool>& started, const QList<adb::DeviceRecord>& devices,
                        const QString& subject, Reporter& reporter);
// "Failed on: {model} [{serial}], ..." for the failed tablets in list order, else nothing
// (adb::device_name: "[{serial} #{transport_id}]" for a tablet that shares its serial).
void report_failed(const QList<adb::DeviceRecord>& devices, const QList<bool>& failed,
                   Reporter& reporter);
// The section head of one tablet: "\n-- {model} [{serial}] --" (adb::device_name).
QString section_head(const adb::DeviceRecord& device);

}  // namespace vek::jobs
