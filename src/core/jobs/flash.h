#pragma once

#include <QMap>
#include <QString>
#include <optional>

#include "firmware/catalogue.h"
#include "jobs/runner.h"

// Flashing one board: download and check the build's files, then write them with esptool.
namespace vek::jobs {

// Share of the progress bar given to downloading; writing has the rest.
inline constexpr double DOWNLOAD_SHARE = 0.5;

struct FlashInput {
  firmware::FirmwareEntry entry;
  QString chip;
  QString port;
  bool erase = false;
};

struct FlashResult {
  bool ok = false;
  QString label;  // the progress label's final text
};

FlashResult flash_board(const FlashInput& input, Reporter& reporter);

// The files of `entry` that a flash of `chip` writes, downloaded into the build's cache folder
// and checked; nothing when one is missing, cannot be had or fails its check (logged).
std::optional<QMap<QString, QString>> download_build(const firmware::FirmwareEntry& entry,
                                                     const QString& chip, Reporter& reporter);

struct Progress {
  double fraction;
  QString label;
};
// What one line of esptool's write output shows on the bar and its label, if anything.
std::optional<Progress> write_progress(const QString& line);

// The board's MAC address as esptool prints it ("MAC: aa:bb:..."), or nothing.
std::optional<QString> read_mac(const QString& output);

}  // namespace vek::jobs
