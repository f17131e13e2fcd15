#include "jobs/flash.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>

#include "downloads.h"
#include "firmware/esptool.h"
#include "firmware/image_check.h"

namespace vek::jobs {

using firmware::FirmwareEntry;
using firmware::FirmwareFile;

std::optional<QString> read_mac(const QString& output) {
  static const QRegularExpression mac(
      QStringLiteral(R"(\bMAC:\s*((?:[0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2})\b)"));
  const QRegularExpressionMatch m = mac.match(output);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toLower();
}

std::optional<Progress> write_progress(const QString& line) {
  const auto p = firmware::extract_flash_percent(line);
  if (!p) return std::nullopt;
  return Progress{qBound(0.0, DOWNLOAD_SHARE + *p * (1.0 - DOWNLOAD_SHARE), 1.0),
                  QStringLiteral("Writing firmware... %1%").arg(*firmware::printed_percent(line))};
}

std::optional<QMap<QString, QString>> download_build(const FirmwareEntry& entry,
                                                     const QString& chip, Reporter& reporter) {
  const QString dir = firmware::download_dir(entry);
  QHash<QString, FirmwareFile> by_name;
  for (const FirmwareFile& f : entry.files) by_name.insert(f.name, f);  // the later one counts
  const QStringList names = firmware::required_files(chip);
  const double n = names.size();
  QMap<QString, QString> paths;
  for (int i = 0; i < names.size(); ++i) {
    const QString& name = names[i];
    if (!by_name.contains(name)) {
      reporter.log(QStringLiteral("  %1 is missing %2.").arg(entry.folder, name),
                   QStringLiteral("error"));
      return std::nullopt;
    }
    const FirmwareFile file = by_name.value(name);
    const auto local = downloads::download_file(
        file.url, dir, name,
        [&reporter, i, n](double f, const QString& m) {
          reporter.progress(qBound(0.0, DOWNLOAD_SHARE * i / n + f * DOWNLOAD_SHARE / n, 1.0), m);
        },
        reporter.stop_flag());
    if (!local) {
      reporter.log(QStringLiteral("  Could not download %1.").arg(name), QStringLiteral("error"));
      reporter.log(QStringLiteral("  ") + local.error(), QStringLiteral("dim"));
      return std::nullopt;
    }
    const firmware::ImageCheck check =
        firmware::check_firmware_file(name, *local, chip, file.sha256);
    if (!check.ok) {
      reporter.log(QStringLiteral("  Rejected %1: %2").arg(name, check.reason),
                   QStringLiteral("error"));
      return std::nullopt;
    }
    reporter.log(QStringLiteral("  Ready: %1 (checked)").arg(name), QStringLiteral("dim"));
    paths.insert(name, *local);
  }
  return paths;
}

FlashResult flash_board(const FlashInput& input, Reporter& reporter) {
  const FirmwareEntry& entry = input.entry;
  const QString subject =
      entry.version ? QStringLiteral("%1 %2").arg(entry.folder, *entry.version) : entry.folder;
  Outcome outcome{input.port, input.chip, subject, Outcome::Status::Failed, {}};
  reporter.log(QStringLiteral("\nFlashing %1 onto the %2.").arg(entry.folder, input.chip),
               QStringLiteral("info"));
  // Only chips of the offset table are ever detected; another one is a failure, not a throw.
  const bool known =
      std::any_of(firmware::OFFSETS.begin(), firmware::OFFSETS.end(),
                  [&](const firmware::OffsetRow& r) { return r.chip == input.chip; });
  if (!known) {
    outcome.reason = QStringLiteral("Flash failed: Unknown chip: %1").arg(input.chip);
    reporter.log(outcome.reason, QStringLiteral("error"));
    reporter.result(outcome);
    return {false, QStringLiteral("Flash failed. See the process log.")};
  }
  const auto paths = download_build(entry, input.chip, reporter);
  if (!paths) {
    outcome.reason = QStringLiteral("Download failed.");
    reporter.result(outcome);
    return {false, QStringLiteral("Download failed.")};
  }
  reporter.progress(DOWNLOAD_SHARE, QStringLiteral("Writing firmware to the board..."));
  const auto [code, text] = firmware::run_esptool(
      firmware::flash_args(input.chip, input.port, *paths, input.erase),
      [&reporter](const QString& line) {
        if (const auto p = write_progress(line)) reporter.progress(p->fraction, p->label);
      },
      {}, reporter.stop_flag());
  if (const auto mac = read_mac(text)) outcome.device = *mac;
  if (code == 0) {
    reporter.log(QStringLiteral("Firmware flashed successfully."), QStringLiteral("success"));
    outcome.status = Outcome::Status::Ok;
    reporter.result(outcome);
    return {true, QStringLiteral("Flash complete.")};
  }
  const QString last = firmware::failure_line(text).value_or(QString::number(code));
  reporter.log(QStringLiteral("Flash failed: ") + last, QStringLiteral("error"));
  outcome.reason = QStringLiteral("Flash failed: ") + last;
  reporter.result(outcome);
  return {false, QStringLiteral("Flash failed. See the process log.")};
}

}  // namespace vek::jobs
