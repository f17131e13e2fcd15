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
  // Non-empty while adb is not running ("adb is not running: {reason}"): every tablet fails
  // with it.
  QString adb_down = {};
};

struct InstallResult {
  int installed = 0;
  int total = 0;
  QString label;  // the progress label's final text
};

InstallResult install_app(const InstallInput& input, Reporter& reporter);

}  // namespace vek::jobs
