/*
 * Lists serial ports and turns them into menu labels and back. list_ports asks the replaceable
 * lister, or Qt when none is set; port_labels joins device and description, and clean_port
 * recovers the device from such a label. The lister is shared state guarded by a mutex.
 */
#include "firmware/serial_ports.h"

#include <QMutex>
#include <QSerialPortInfo>
#include <algorithm>

namespace vek::firmware {

namespace {

// The lister seam, built on first use so that no load order can reach it unmade.
struct ListerSeam {
  QMutex mutex;
  PortLister lister;
};
ListerSeam& lister_seam() {
  static ListerSeam s;
  return s;
}

}  // namespace

QStringList port_labels(const QList<PortRecord>& ports) {
  if (ports.isEmpty()) return {PORT_PLACEHOLDER};
  QStringList labels;
  for (const PortRecord& p : ports) {
    QString description = p.description.value_or(QString()).trimmed();
    // A missing description has become an empty string by now, which the list also holds, so COM3
    // without one reads "COM3 - Unknown Device".
    if (NO_DESCRIPTION.contains(description.toLower())) description = UNKNOWN_DESCRIPTION;
    labels << p.device + LABEL_SEP + description;
  }
  return labels;
}

std::optional<QString> clean_port(const QString& label) {
  const QString trimmed = label.trimmed();
  if (trimmed.isEmpty() || trimmed == PORT_PLACEHOLDER) return std::nullopt;
  // The first separator counts, so "COM3 - USB - Serial" gives COM3; a bare device name passes
  // unchanged.
  const qsizetype cut = trimmed.indexOf(LABEL_SEP);
  const QString device = (cut < 0 ? trimmed : trimmed.left(cut)).trimmed();
  if (device.isEmpty()) return std::nullopt;
  return device;
}

bool port_present(const QList<PortRecord>& ports, const QString& device) {
  return std::any_of(ports.begin(), ports.end(),
                     [&](const PortRecord& p) { return p.device == device; });
}

QList<PortRecord> system_ports() {
  QList<PortRecord> out;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    PortRecord r;
#ifdef Q_OS_WIN
    r.device = info.portName();
#else
    r.device = info.systemLocation();
#endif
    if (!info.description().isEmpty()) r.description = info.description();
    out << r;
  }
  return out;
}

QList<PortRecord> list_ports() {
  PortLister lister;
  {
    // The lister is copied under the lock and called after it is released, so a slow one does not
    // block set_port_lister, and one that calls it does not deadlock.
    QMutexLocker lock(&lister_seam().mutex);
    lister = lister_seam().lister;
  }
  return lister ? lister() : system_ports();
}

void set_port_lister(PortLister lister) {
  QMutexLocker lock(&lister_seam().mutex);
  lister_seam().lister = std::move(lister);
}

}  // namespace vek::firmware
