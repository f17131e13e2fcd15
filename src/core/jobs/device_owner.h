#pragma once

#include <QList>

#include "adb.h"
#include "config.h"
#include "jobs/runner.h"

// Making the tablet app the device owner of each chosen tablet.
namespace vek::jobs {

struct DeviceOwnerInput {
  QList<adb::DeviceRecord> devices;
  config::Product product;
  int at_once = 1;
  // Non-empty while adb is not running ("adb is not running: {reason}"): every tablet fails
  // with it.
  QString adb_down = {};
};

// Logged (kind success) for a tablet whose device owner already is the app; the step counts as
// done, with this text (trimmed) as its record's reason.
inline const QString ALREADY_OWNER = QStringLiteral("  Device Owner already set");

struct DeviceOwnerResult {
  int activated = 0;
  int total = 0;
};

DeviceOwnerResult make_device_owners(const DeviceOwnerInput& input, Reporter& reporter);

}  // namespace vek::jobs
