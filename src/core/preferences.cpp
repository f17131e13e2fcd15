#include "preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryFile>
#include <algorithm>
#include <atomic>

#include "paths.h"

namespace vek::preferences {

namespace {

// One number the Bench card offers, with the choices it may take.
struct Choice {
  QString key;
  const QList<int>& choices;
  int fallback;
  QString noun;  // for the refusal of a value that is not offered: "tablets", "boards"
  // A choice the file would not take, kept for the rest of the run (0: none). QSettings' own
  // memory of an unsaved value does not reliably outlive the object that failed to save it.
  std::atomic<int> unsaved{0};
};

Choice& tablets() {
  static Choice c{QStringLiteral("bench/tablets_at_once"), TABLETS_AT_ONCE_CHOICES,
                  DEFAULT_TABLETS_AT_ONCE, QStringLiteral("tablets")};
  return c;
}

Choice& boards() {
  static Choice c{QStringLiteral("bench/boards_at_once"), BOARDS_AT_ONCE_CHOICES,
                  DEFAULT_BOARDS_AT_ONCE, QStringLiteral("boards")};
  return c;
}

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

int read(Choice& c) {
  if (const int unsaved = c.unsaved.load(); unsaved > 0) return unsaved;
  const QSettings settings(settings_path(), QSettings::IniFormat);
  bool ok = false;
  const int n = settings.value(c.key).toInt(&ok);
  return ok && c.choices.contains(n) ? n : c.fallback;
}

Status save(Choice& c, int n) {
  if (!c.choices.contains(n))
    return fail(QStringLiteral("%1 %2 at once is not one of the choices").arg(n).arg(c.noun));
  const QString path = settings_path();
  QSettings settings(path, QSettings::IniFormat);
  settings.setValue(c.key, n);
  settings.sync();
  const bool saved = settings.status() == QSettings::NoError;
  c.unsaved.store(saved ? 0 : n);
  if (saved) return {};
  return fail(QStringLiteral("could not write %1: %2")
                  .arg(QDir::toNativeSeparators(path), unwritable_reason(path)));
}

}  // namespace

QString settings_path() {
  return paths::user_data(QStringLiteral("settings.ini"));
}

int tablets_at_once() {
  return read(tablets());
}

Status set_tablets_at_once(int n) {
  const Status saved = save(tablets(), n);
  // A choice that could not be saved still holds for this run.
  if (tablets().choices.contains(n)) emit notifier()->tablets_at_once_changed();
  return saved;
}

Notifier* notifier() {
  // Never destroyed: a setter may run as the program ends.
  static Notifier* one = new Notifier;
  return one;
}

int boards_at_once() {
  return read(boards());
}

Status set_boards_at_once(int n) {
  return save(boards(), n);
}

namespace {
const QString WINDOW_X = QStringLiteral("window/x");
const QString WINDOW_Y = QStringLiteral("window/y");
const QString WINDOW_WIDTH = QStringLiteral("window/width");
const QString WINDOW_HEIGHT = QStringLiteral("window/height");
const QString WINDOW_MAXIMIZED = QStringLiteral("window/maximized");
const QString WINDOW_PAGE = QStringLiteral("window/page");
const QString WINDOW_LOG_HEIGHT = QStringLiteral("window/log_height");
}  // namespace

std::optional<WindowPlace> window_place() {
  const QSettings settings(settings_path(), QSettings::IniFormat);
  int numbers[4] = {};
  const QString keys[4] = {WINDOW_X, WINDOW_Y, WINDOW_WIDTH, WINDOW_HEIGHT};
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    numbers[i] = settings.value(keys[i]).toInt(&ok);
    if (!ok) return std::nullopt;
  }
  const QRect normal(numbers[0], numbers[1], numbers[2], numbers[3]);
  if (normal.width() <= 0 || normal.height() <= 0) return std::nullopt;
  return WindowPlace{normal, settings.value(WINDOW_MAXIMIZED).toBool(),
                     settings.value(WINDOW_PAGE).toInt(),
                     std::max(0, settings.value(WINDOW_LOG_HEIGHT).toInt())};
}

Status set_window_place(const WindowPlace& place) {
  const QString path = settings_path();
  QSettings settings(path, QSettings::IniFormat);
  settings.setValue(WINDOW_X, place.normal.x());
  settings.setValue(WINDOW_Y, place.normal.y());
  settings.setValue(WINDOW_WIDTH, place.normal.width());
  settings.setValue(WINDOW_HEIGHT, place.normal.height());
  settings.setValue(WINDOW_MAXIMIZED, place.maximized);
  settings.setValue(WINDOW_PAGE, place.page);
  settings.setValue(WINDOW_LOG_HEIGHT, place.log_height);
  settings.sync();
  if (settings.status() == QSettings::NoError) return {};
  return fail(QStringLiteral("could not write %1: %2")
                  .arg(QDir::toNativeSeparators(path), unwritable_reason(path)));
}

bool place_visible(const QRect& place, const QList<QRect>& screens) {
  if (place.width() <= 0 || place.height() <= 0) return false;
  // The band a title bar takes, and how much of it must show to be grabbed.
  constexpr int BAND = 32;
  constexpr int GRAB_WIDTH = 100;
  const QRect top(place.left(), place.top(), place.width(), qMin(BAND, place.height()));
  const int need_width = qMin(GRAB_WIDTH, top.width());
  for (const QRect& screen : screens) {
    const QRect shown = top.intersected(screen);
    if (shown.width() >= need_width && shown.height() >= top.height() / 2) return true;
  }
  return false;
}

namespace {

// The screen whose area shows the most of `place`; -1 when none shows any of it.
int screen_of(const QRect& place, const QList<QRect>& screens) {
  int best = -1;
  qint64 most = 0;
  for (int i = 0; i < screens.size(); ++i) {
    const QRect shown = place.intersected(screens[i]);
    const qint64 area = qint64(shown.width()) * shown.height();
    if (area > most) {
      most = area;
      best = i;
    }
  }
  return best;
}

// `place` no larger than `area` and moved inside it.
QRect fit_inside(QRect place, const QRect& area) {
  place.setSize(place.size().boundedTo(area.size()));
  if (place.right() > area.right()) place.moveRight(area.right());
  if (place.bottom() > area.bottom()) place.moveBottom(area.bottom());
  if (place.left() < area.left()) place.moveLeft(area.left());
  if (place.top() < area.top()) place.moveTop(area.top());
  return place;
}

}  // namespace

Opening opening(const std::optional<WindowPlace>& saved, const QList<QRect>& screens,
                const QRect& primary, const QSize& preferred, const QSize& least) {
  Opening open;
  QRect area = primary;
  if (saved && place_visible(saved->normal, screens)) {
    const int on = screen_of(saved->normal, screens);
    if (on >= 0) area = screens[on];
    open.place = saved->normal;
    open.restored = true;
  } else {
    open.place = QRect(QPoint(0, 0), preferred);
    if (!area.isEmpty()) open.place.moveCenter(area.center());
  }
  if (area.isEmpty()) {
    // No screen is known (nothing to fit): the place as it is.
    open.minimum = least;
    return open;
  }
  open.minimum = least_size(least, {}, area);
  open.place = fit_window(open.place, {}, area);
  return open;
}

QRect fit_window(const QRect& client, const QMargins& frame, const QRect& area) {
  return fit_inside(client.marginsAdded(frame), area).marginsRemoved(frame);
}

int usual_log_height(int window_height, int least_window, int usual, int least_log) {
  return std::clamp(usual - std::max(0, least_window - window_height), least_log, usual);
}

QSize least_size(const QSize& least, const QMargins& frame, const QRect& area) {
  const QSize inside = area.marginsRemoved(frame).size();
  return least.boundedTo(inside.expandedTo(QSize(1, 1)));
}

}  // namespace vek::preferences
