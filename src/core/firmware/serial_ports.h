#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The serial ports the ESP Flasher offers, and how a menu label leads back to a port.
namespace vek::firmware {

inline const QString PORT_PLACEHOLDER = QStringLiteral("No COM ports found");
inline const QString LABEL_SEP = QStringLiteral(" - ");
inline const QString UNKNOWN_DESCRIPTION = QStringLiteral("Unknown Device");
// Descriptions that say nothing (compared trimmed, in lower case).
inline const QStringList NO_DESCRIPTION{QStringLiteral("n/a"), QString(""), QStringLiteral("none"),
                                        QStringLiteral("unknown")};

// One serial port as the system lists it.
struct PortRecord {
  QString device;                      // COM3 on Windows, a device path elsewhere
  std::optional<QString> description;  // missing when the system gives none
};

QStringList port_labels(const QList<PortRecord>& ports);
// The device name behind a port-menu value, or nothing.
std::optional<QString> clean_port(const QString& label);
bool port_present(const QList<PortRecord>& ports, const QString& device);

// The serial-port lister: the system's ports, replaceable so that tests script them.
using PortLister = std::function<QList<PortRecord>()>;
QList<PortRecord> system_ports();
QList<PortRecord> list_ports();
void set_port_lister(PortLister lister);  // empty restores the system's lister

}  // namespace vek::firmware
