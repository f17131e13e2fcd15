#include "records.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <algorithm>

#include "paths.h"

namespace vek::records {

namespace {
QMutex g_mutex;  // one writer at a time, so rows and the header never mix
// Why the last row that could not be written was lost, by folder and day; under g_mutex.
QHash<QString, QString> g_lost;

QString lost_key(const QDate& day, const QString& dir) {
  return QDir::cleanPath(QDir(dir).absolutePath()) + QChar(0) + day.toString(Qt::ISODate);
}
}  // namespace

QString folder() {
  return paths::user_data(QStringLiteral("records"));
}

QString file_for(const QDate& day, const QString& dir) {
  return QDir(dir).filePath(day.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".csv"));
}

QString quote(const QString& field) {
  const bool plain = !field.contains(QLatin1Char(',')) && !field.contains(QLatin1Char('"')) &&
                     !field.contains(QLatin1Char('\n')) && !field.contains(QLatin1Char('\r'));
  if (plain) return field;
  QString doubled = field;
  doubled.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + doubled + QLatin1Char('"');
}

QString safe_cell(const QString& field) {
  QString cell;
  cell.reserve(field.size() + 1);
  for (const QChar c : field) {
    const bool kept = c.category() != QChar::Other_Control || c == QLatin1Char('\t') ||
                      c == QLatin1Char('\r') || c == QLatin1Char('\n');
    if (kept) cell += c;
  }
  // Cleaned first: a control character must not hide a formula behind it.
  static const QString formula_starts = QStringLiteral("=+-@");
  if (!cell.isEmpty() && formula_starts.contains(cell.front())) cell.prepend(QLatin1Char('\''));
  return cell;
}

namespace {
QByteArray line_of(const QStringList& fields) {
  QStringList quoted;
  for (const QString& f : fields) quoted << quote(safe_cell(f));
  return quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
}

// Whether the file's last byte ends a line. A file edited by hand may have lost its final
// line break, and the next row would be glued to its last one.
bool ends_a_line(const QString& path, qint64 size) {
  if (size == 0) return true;
  QFile reader(path);
  if (!reader.open(QIODevice::ReadOnly) || !reader.seek(size - 1)) return true;
  char last = 0;
  if (!reader.getChar(&last)) return true;
  return last == '\n' || last == '\r';
}
}  // namespace

QByteArray row_line(const Row& row) {
  const QDateTime local = row.time.toLocalTime();
  const QString time = local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
  return line_of({time, row.version, row.action, row.device, row.model, row.subject, row.result,
                  row.reason, row.port});
}

namespace {
// With g_mutex held.
Status write_row(const Row& row, const QString& dir) {
  if (!QDir().mkpath(dir))
    return fail(
        QStringLiteral("could not create the folder %1").arg(QDir::toNativeSeparators(dir)));
  const QString path = file_for(row.time.toLocalTime().date(), dir);
  QFile file(path);
  if (!file.open(QIODevice::Append))
    return fail(QStringLiteral("could not open %1: %2")
                    .arg(QDir::toNativeSeparators(path), file.errorString()));
  QByteArray out;
  if (file.size() == 0) out += line_of(COLUMNS);
  if (!ends_a_line(path, file.size())) out += "\r\n";
  out += row_line(row);
  if (file.write(out) != out.size() || !file.flush())
    return fail(QStringLiteral("could not write %1: %2")
                    .arg(QDir::toNativeSeparators(path), file.errorString()));
  return {};
}
}  // namespace

Status append(const Row& row, const QString& dir_in) {
  const QString dir = dir_in.isEmpty() ? folder() : dir_in;
  QMutexLocker lock(&g_mutex);
  const Status written = write_row(row, dir);
  if (!written) g_lost.insert(lost_key(row.time.toLocalTime().date(), dir), written.error());
  lock.unlock();
  if (written)
    emit notifier()->appended();
  else
    emit notifier()->not_written();
  return written;
}

std::optional<QString> lost_row(const QDate& day, const QString& dir_in) {
  const QString dir = dir_in.isEmpty() ? folder() : dir_in;
  QMutexLocker lock(&g_mutex);
  const auto it = g_lost.constFind(lost_key(day, dir));
  if (it == g_lost.constEnd()) return std::nullopt;
  return *it;
}

Notifier* notifier() {
  // Never destroyed: a job's thread may still write a row as the program ends.
  static Notifier* one = new Notifier;
  return one;
}

QList<QStringList> parse(const QByteArray& bytes) {
  const QString text = QString::fromUtf8(bytes);
  QList<QStringList> rows;
  QStringList fields;
  QString field;
  bool quoted = false;
  bool any = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    any = true;
    if (quoted) {
      if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
        field += c;
        ++i;
      } else if (c == QLatin1Char('"')) {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == QLatin1Char('"')) {
      quoted = true;
    } else if (c == QLatin1Char(',')) {
      fields << field;
      field.clear();
    } else if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
      if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) ++i;
      fields << field;
      rows << fields;
      fields.clear();
      field.clear();
      any = false;
    } else {
      field += c;
    }
  }
  if (any) {
    fields << field;
    rows << fields;
  }
  return rows;
}

namespace {

// What names a tablet's step in its rows: the action, and the package that begins the subject
// ("{package}" or "{package} {version}"; a clone's app).
QString step_of(const QString& action, const QString& subject) {
  return action + QChar(0) + subject.section(QLatin1Char(' '), 0, 0);
}

}  // namespace

DayCount count_rows(const QList<QStringList>& rows) {
  const qsizetype action_at = COLUMNS.indexOf(QStringLiteral("action"));
  const qsizetype device_at = COLUMNS.indexOf(QStringLiteral("device"));
  const qsizetype subject_at = COLUMNS.indexOf(QStringLiteral("subject"));
  const qsizetype result_at = COLUMNS.indexOf(QStringLiteral("result"));
  const qsizetype port_at = COLUMNS.indexOf(QStringLiteral("port"));
  const QStringList old_header = COLUMNS.mid(0, FIELDS_BEFORE_PORT);
  // Each tablet's steps with whether the last row of each was ok.
  QHash<QString, QHash<QString, bool>> tablets;
  // Each board's last row: by MAC address (or by a name in a file without ports), or, for rows
  // written before the MAC was known, by the port (a NUL in front keeps the two apart).
  QHash<QString, bool> boards;
  for (const QStringList& row : rows) {
    if (row.size() < FIELDS_BEFORE_PORT || row.mid(0, FIELDS_BEFORE_PORT) == old_header) continue;
    const QString& action = row[action_at];
    const QString& device = row[device_at];
    const bool ok = row[result_at] == QLatin1String("ok");
    if (action == QLatin1String("install") || action == QLatin1String("device-owner") ||
        action == QLatin1String("clone")) {
      tablets[device].insert(step_of(action, row[subject_at]), ok);
      continue;
    }
    if (action != QLatin1String("flash")) continue;
    const QString port = row.value(port_at);
    const QString by_port = QChar(0) + port;
    if (port.isEmpty()) {
      boards.insert(device, ok);
    } else if (device == port) {
      boards.insert(by_port, ok);
    } else {
      // The board that was on this port before its MAC was read is this one.
      boards.remove(by_port);
      boards.insert(device, ok);
    }
  }
  DayCount count;
  for (const QHash<QString, bool>& steps : std::as_const(tablets)) {
    const bool ok = std::all_of(steps.begin(), steps.end(), [](bool b) { return b; });
    ++(ok ? count.prepared : count.tablets_failed);
  }
  for (const bool ok : std::as_const(boards)) ++(ok ? count.flashed : count.boards_failed);
  return count;
}

Result<DayCount> read_day(const QDate& day, const QString& dir_in) {
  const QString dir = dir_in.isEmpty() ? folder() : dir_in;
  const QString path = file_for(day, dir);
  QByteArray text;
  {
    QMutexLocker lock(&g_mutex);  // never half a row
    const QFileInfo folder_info(dir);
    if (!folder_info.exists()) return DayCount{};  // nothing recorded yet
    if (!folder_info.isDir())
      return fail(QStringLiteral("%1 is not a folder").arg(QDir::toNativeSeparators(dir)));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      // No row yet today, in a folder that can be read.
      if (!QFileInfo::exists(path) && QDir(dir).isReadable()) return DayCount{};
      return fail(QStringLiteral("could not open %1: %2")
                      .arg(QDir::toNativeSeparators(path), file.errorString()));
    }
    text = file.readAll();
    if (file.error() != QFileDevice::NoError)
      return fail(QStringLiteral("could not read %1: %2")
                      .arg(QDir::toNativeSeparators(path), file.errorString()));
  }
  return count_rows(parse(text));
}

DayCount count_day(const QDate& day, const QString& dir) {
  return read_day(day, dir).value_or(DayCount{});
}

QString today_text(const DayCount& c) {
  return QStringLiteral("Today: %1 tablet(s) prepared, %2 failed; %3 board(s) flashed, %4 failed.")
      .arg(c.prepared)
      .arg(c.tablets_failed)
      .arg(c.flashed)
      .arg(c.boards_failed);
}

DayLine day_line(const Result<DayCount>& read, const std::optional<QString>& lost) {
  DayLine line{read ? today_text(*read) : UNREADABLE_DAY, read.error()};
  if (lost) {
    line.text += QLatin1Char('\n') + LOST_ROW_NOTE;  // a line of its own: the card stays narrow
    line.tip += (line.tip.isEmpty() ? QString() : QStringLiteral("\n")) + *lost;
  }
  return line;
}

}  // namespace vek::records
