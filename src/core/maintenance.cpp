#include "maintenance.h"

#include <QFile>
#include <QFileInfo>
#include <exception>
#include <filesystem>
#include <system_error>
#include <type_traits>

namespace vek::maintenance {

namespace fs = std::filesystem;

namespace {

// Paths go between Qt and the standard library in the system's own form. A name on disk need
// not be valid text (a file copied from another system), and converting it to UTF-16 through
// the standard library throws, so the walk never asks for that conversion.
fs::path to_path(const QString& path) {
#ifdef Q_OS_WIN
  return fs::path(path.toStdWString());
#else
  return fs::path(QFile::encodeName(path).toStdString());
#endif
}

QString to_qstring(const fs::path& path) {
#ifdef Q_OS_WIN
  return QString::fromStdWString(path.native());
#else
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

QString describe(const std::error_code& ec, const fs::path& where) {
  return QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(ec.message()), to_qstring(where));
}

bool is_link(const fs::path& p, const fs::file_status& st) {
  if (fs::is_symlink(st)) return true;
#ifdef Q_OS_WIN
  // Junctions are Windows' folder links; Qt can tell them where the standard library cannot.
  return QFileInfo(to_qstring(p)).isJunction();
#else
  Q_UNUSED(p);
  return false;
#endif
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
      result.status = fail(describe(ec ? ec : std::make_error_code(std::errc::io_error), p));
      return false;
    }
    ++result.removed;
  }
  if (ec) {
    result.status = fail(describe(ec, dir));
    return false;
  }
  return true;
}

}  // namespace

namespace {

bool is_junction(const fs::path& p) {
#ifdef Q_OS_WIN
  return QFileInfo(QString::fromStdWString(p.native())).isJunction();
#else
  Q_UNUSED(p);
  return false;
#endif
}

bool ascii_alnum(auto c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void remove_partials_in(const fs::path& dir, bool recurse, fs::file_time_type older_than,
                        int& removed) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code entry_ec;
    const fs::file_status st = fs::symlink_status(p, entry_ec);
    if (entry_ec || fs::is_symlink(st) || is_junction(p)) continue;
    if (fs::is_directory(st)) {
      if (recurse) remove_partials_in(p, true, older_than, removed);
      continue;
    }
    if (!fs::is_regular_file(st) || !is_partial_download(p.filename())) continue;
    const fs::file_time_type written = fs::last_write_time(p, entry_ec);
    if (entry_ec || written >= older_than) continue;
    if (fs::remove(p, entry_ec) && !entry_ec) ++removed;
  }
}

}  // namespace

bool is_partial_download(const fs::path& filename) {
  // The native form, never converted: names that are not valid text must not throw here.
  const auto& name = filename.native();
  using Char = std::decay_t<decltype(name)>::value_type;
  static constexpr Char suffix[] = {'.', 'p', 'a', 'r', 't'};
  constexpr size_t tail = 1 + 6 + 5;  // ".XXXXXX.part"
  if (name.size() <= tail) return false;
  const size_t dot = name.size() - tail;
  if (name[dot] != Char('.')) return false;
  for (size_t i = dot + 1; i < dot + 7; ++i)
    if (!ascii_alnum(name[i])) return false;
  for (size_t i = 0; i < 5; ++i)
    if (name[dot + 7 + i] != suffix[i]) return false;
  return true;
}

int remove_partial_downloads(const QStringList& trees, const QStringList& flat,
                             fs::file_time_type older_than) {
  int removed = 0;
  for (const QString& folder : trees)
    remove_partials_in(fs::path(folder.toStdU16String()), true, older_than, removed);
  for (const QString& folder : flat)
    remove_partials_in(fs::path(folder.toStdU16String()), false, older_than, removed);
  return removed;
}

ClearResult clear_folders(const QStringList& folders) {
  ClearResult result;
  try {
    for (const QString& folder : folders) {
      const fs::path dir = to_path(folder);
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) continue;
      if (!clear_dir(dir, result)) break;
    }
  } catch (const std::exception& e) {
    // The page calls this on its own thread: whatever the file system does, it gets a sentence.
    result.status = fail(QString::fromLocal8Bit(e.what()));
  }
  return result;
}

}  // namespace vek::maintenance
