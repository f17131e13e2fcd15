#include "maintenance.h"

#include <QFileInfo>
#include <filesystem>
#include <system_error>

namespace vek::maintenance {

namespace fs = std::filesystem;

namespace {

QString describe(const std::error_code& ec, const fs::path& where) {
  return QStringLiteral("%1: %2").arg(QString::fromStdString(ec.message()),
                                      QString::fromStdU16String(where.u16string()));
}

bool is_link(const fs::path& p, const fs::file_status& st) {
  // Junctions are Windows' folder links; Qt can tell them where the standard library cannot.
  return fs::is_symlink(st) || QFileInfo(QString::fromStdU16String(p.u16string())).isJunction();
}

bool clear_dir(const fs::path& dir, ClearResult& result) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Stepped by hand: the range-for's increment throws when a read fails half-way.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) break;
    if (fs::is_directory(st) && !is_link(p, st)) {
      if (!clear_dir(p, result)) return false;
      continue;
    }
    if (!fs::remove(p, ec) || ec) {
      result.error = describe(ec ? ec : std::make_error_code(std::errc::io_error), p);
      return false;
    }
    ++result.removed;
  }
  if (ec) {
    result.error = describe(ec, dir);
    return false;
  }
  return true;
}

}  // namespace

ClearResult clear_folders(const QStringList& folders) {
  ClearResult result;
  for (const QString& folder : folders) {
    const fs::path dir(folder.toStdU16String());
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    if (!clear_dir(dir, result)) break;
  }
  return result;
}

}  // namespace vek::maintenance
