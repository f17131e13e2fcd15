#include "jobs/device_owner.h"

#include <QMutex>
#include <QRegularExpression>

#include "dpc.h"
#include "jobs/install.h"

namespace vek::jobs {

DeviceOwnerResult make_device_owners(const DeviceOwnerInput& input, Reporter& reporter) {
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  const QStringList words = QStringList{QStringLiteral("shell")} +
                            input.product.dpc_command.split(spaces, Qt::SkipEmptyParts);
  DeviceOwnerResult result;
  result.total = static_cast<int>(input.devices.size());
  QMutex mutex;
  const QList<bool> started =
      for_each_item(result.total, input.at_once, reporter, [&](int i, Reporter& section) {
        const adb::DeviceRecord& d = input.devices[i];
        section.log(section_head(d), QStringLiteral("info"));
        const adb::AdbResult r = adb::run_adb(words, d.serial);
        const QString output = dpc::answer_text(r);
        const bool ok = dpc::activated(r.code, output);
        Outcome o{d.serial, d.model, input.product.package, Outcome::Status::Ok, {}};
        if (ok) {
          section.log(QStringLiteral("  Device Owner activated"), QStringLiteral("success"));
        } else {
          section.log(QStringLiteral("  Failed: ") + output, QStringLiteral("error"));
          o.status = Outcome::Status::Failed;
          o.reason = output;
        }
        QMutexLocker lock(&mutex);
        if (ok) ++result.activated;
        section.result(o);
      });
  report_not_started(started, input.devices, input.product.package, reporter);
  return result;
}

}  // namespace vek::jobs
