#include "preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryFile>
#include <atomic>

#include "paths.h"

namespace vek::preferences {

namespace {
const QString TABLETS_AT_ONCE_KEY = QStringLiteral("bench/tablets_at_once");
// A choice the file would not take, kept for the rest of the run (0: none). QSettings' own
// memory of an unsaved value does not reliably outlive the object that failed to save it.
std::atomic<int> g_unsaved_tablets_at_once{0};

// QSettings only says that the file could not be written; the system's own words come from
// trying the two things it needs: the file itself, and a new file beside it.
QString unwritable_reason(const QString& path) {
  const bool existed = QFileInfo::exists(path);
  QFile file(path);
  if (!file.open(QIODevice::ReadWrite)) return file.errorString();
  file.close();
  if (!existed) QFile::remove(path);
  QTemporaryFile beside(path + QStringLiteral(".XXXXXX"));
  if (!beside.open()) return beside.errorString();
  return QStringLiteral("the system refused the change");
}
}  // namespace

QString settings_path() {
  return paths::user_data(QStringLiteral("settings.ini"));
}

int tablets_at_once() {
  if (const int unsaved = g_unsaved_tablets_at_once.load(); unsaved > 0) return unsaved;
  const QSettings settings(settings_path(), QSettings::IniFormat);
  bool ok = false;
  const int n = settings.value(TABLETS_AT_ONCE_KEY).toInt(&ok);
  return ok && TABLETS_AT_ONCE_CHOICES.contains(n) ? n : DEFAULT_TABLETS_AT_ONCE;
}

Status set_tablets_at_once(int n) {
  if (!TABLETS_AT_ONCE_CHOICES.contains(n))
    return fail(QStringLiteral("%1 tablets at once is not one of the choices").arg(n));
  const QString path = settings_path();
  QSettings settings(path, QSettings::IniFormat);
  settings.setValue(TABLETS_AT_ONCE_KEY, n);
  settings.sync();
  const bool saved = settings.status() == QSettings::NoError;
  g_unsaved_tablets_at_once.store(saved ? 0 : n);
  if (saved) return {};
  return fail(QStringLiteral("could not write %1: %2")
                  .arg(QDir::toNativeSeparators(path), unwritable_reason(path)));
}

}  // namespace vek::preferences
