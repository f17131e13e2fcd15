#include "preferences.h"

#include <QSettings>

#include "paths.h"

namespace vek::preferences {

namespace {
const QString TABLETS_AT_ONCE_KEY = QStringLiteral("bench/tablets_at_once");
}

QString settings_path() {
  return paths::user_data(QStringLiteral("settings.ini"));
}

int tablets_at_once() {
  const QSettings settings(settings_path(), QSettings::IniFormat);
  bool ok = false;
  const int n = settings.value(TABLETS_AT_ONCE_KEY).toInt(&ok);
  return ok && TABLETS_AT_ONCE_CHOICES.contains(n) ? n : DEFAULT_TABLETS_AT_ONCE;
}

void set_tablets_at_once(int n) {
  if (!TABLETS_AT_ONCE_CHOICES.contains(n)) return;
  QSettings settings(settings_path(), QSettings::IniFormat);
  settings.setValue(TABLETS_AT_ONCE_KEY, n);
  settings.sync();
}

}  // namespace vek::preferences
