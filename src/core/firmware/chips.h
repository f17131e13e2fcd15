#pragma once

#include <QString>
#include <QStringList>

// The ESP chips the tool knows, shared by the catalogue, the image check and the flasher driver.
namespace vek::firmware {

inline const QString ESP32 = QStringLiteral("ESP32");
inline const QString ESP8266 = QStringLiteral("ESP8266");
// Chips a manifest entry may name.
inline const QStringList CHIPS{QStringLiteral("ESP32"), QStringLiteral("ESP8266")};

// A chip name as every rule compares it: trimmed, in upper case.
inline QString normalized_chip(const QString& chip) {
  return chip.trimmed().toUpper();
}

}  // namespace vek::firmware
