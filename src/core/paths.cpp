/*
 * Works out the folders the program reads from and writes to, and which adb it runs. The functions
 * that take the system, environment or folder as arguments hold the rules, and thin wrappers feed
 * them the values of the running process. Resources are looked up once and remembered, while the
 * data folder is derived again on each call. The two cache names are shared state that load()
 * fills, and their getters call it when a name is still empty.
 */
#include "paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>

namespace vek::paths {

namespace {

QString g_apk_cache;
QString g_firmware_cache;

bool make_dir(const QString& path) {
  return QDir().mkpath(path) && QFileInfo(path).isDir();
}

}  // namespace

Os current_os() {
#if defined(Q_OS_WIN)
  return Os::Windows;
#elif defined(Q_OS_MACOS)
  return Os::MacOS;
#else
  return Os::Other;
#endif
}

QString data_root_for(Os os, const QProcessEnvironment& env, const QString& home) {
  QString base;
  switch (os) {
    case Os::Windows:
      base = env.value(QStringLiteral("LOCALAPPDATA"));
      // An unset variable reads as empty too, so both cases fall back to the home folder.
      if (base.isEmpty()) base = home;
      break;
    case Os::MacOS:
      base = QDir(home).filePath(QStringLiteral("Library/Application Support"));
      break;
    case Os::Other:
      base = env.value(QStringLiteral("XDG_DATA_HOME"));
      if (base.isEmpty()) base = QDir(home).filePath(QStringLiteral(".local/share"));
      break;
  }
  // With XDG_DATA_HOME unset and home /home/u, Os::Other gives /home/u/.local/share/Vek
  // Provisioning Tool.
  return QDir(base).filePath(APP_DIR_NAME);
}

QString user_data_root() {
  const QString root =
      data_root_for(current_os(), QProcessEnvironment::systemEnvironment(), QDir::homePath());
  make_dir(root);
  return root;
}

QString user_data(const QString& relative) {
  // QDir::filePath hands back an absolute argument unchanged, so only relative names land under
  // the data folder.
  return QDir(user_data_root()).filePath(relative);
}

QStringList resource_root_candidates(Os os, const QString& app_dir) {
  const QDir dir(app_dir);
  // Order is priority: /opt/x/bin is tried itself before /opt/x/share/vek-provisioning-tool.
  QStringList out{QDir::cleanPath(app_dir)};
  if (os == Os::MacOS) out << QDir::cleanPath(dir.filePath(QStringLiteral("../Resources")));
  // Installed layout: bin/ beside share/vek-provisioning-tool/.
  out << QDir::cleanPath(dir.filePath(QStringLiteral("../share/vek-provisioning-tool")));
#if defined(VEK_SOURCE_DIR) && defined(VEK_BINARY_DIR)
  // Run from its build tree: the files are in the source folder. An installed copy never
  // looks there.
  if (QDir::cleanPath(app_dir) == QDir::cleanPath(QStringLiteral(VEK_BINARY_DIR)))
    out << QDir::cleanPath(QStringLiteral(VEK_SOURCE_DIR));
#endif
  return out;
}

QString resource_root_for(Os os, const QString& app_dir) {
  for (const QString& candidate : resource_root_candidates(os, app_dir)) {
    if (QFileInfo(QDir(candidate).filePath(QStringLiteral("assets"))).isDir()) return candidate;
  }
  return QDir::cleanPath(app_dir);
}

QString resource_root() {
  // Fixed by the first call: made before the application object exists, it keeps the answer based
  // on the current folder for the whole run.
  static const QString root = [] {
    const QString app_dir =
        QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    return resource_root_for(current_os(), app_dir);
  }();
  return root;
}

QString resource(const QString& relative) {
  return QDir(resource_root()).filePath(relative);
}

QString find_adb_for(Os os, const QString& resource_root, const QString& path_env) {
  const QString name = os == Os::Windows ? QStringLiteral("adb.exe") : QStringLiteral("adb");
  const QFileInfo priv(QDir(resource_root).filePath(name));
  if (priv.exists() && priv.isFile()) return priv.absoluteFilePath();
  const QChar sep = os == Os::Windows ? QLatin1Char(';') : QLatin1Char(':');
  // An empty PATH entry would otherwise make the search look in the current folder.
  for (const QString& dir : path_env.split(sep, Qt::SkipEmptyParts)) {
    const QFileInfo candidate(QDir(dir).filePath(name));
    if (candidate.isFile() && (os == Os::Windows || candidate.isExecutable()))
      return candidate.absoluteFilePath();
  }
  return QStringLiteral("adb");
}

QString find_adb() {
  return find_adb_for(current_os(), resource_root(), qEnvironmentVariable("PATH"));
}

// The names are fixed even when a folder cannot be made; whoever writes there says so.
const QString& apk_cache_dir() {
  if (g_apk_cache.isEmpty()) static_cast<void>(load());
  return g_apk_cache;
}

const QString& firmware_cache_dir() {
  if (g_firmware_cache.isEmpty()) static_cast<void>(load());
  return g_firmware_cache;
}

Status load() {
  static QMutex mutex;
  QMutexLocker lock(&mutex);
  const QString root = user_data_root();
  const QString apk = QDir(root).filePath(QStringLiteral("apk_cache"));
  const QString firmware = QDir(root).filePath(QStringLiteral("firmware_cache"));
  // Both names are set before the loop can return early, so the getters have a path even after a
  // failure.
  g_apk_cache = apk;
  g_firmware_cache = firmware;
  // The root comes first, so when it cannot be made the error names it and not a cache below it.
  for (const QString& dir : {root, apk, firmware}) {
    if (!make_dir(dir))
      return fail(
          QStringLiteral("Could not create the folder %1").arg(QDir::toNativeSeparators(dir)), dir);
  }
  return {};
}

}  // namespace vek::paths
