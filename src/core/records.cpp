#include "records.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <algorithm>

#include "paths.h"

namespace vek::records {

namespace {
QMutex g_mutex;  // one writer at a time, so rows and the header never mix
}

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
  return line_of(
      {time, row.version, row.action, row.device, row.model, row.subject, row.result, row.reason});
}

Status append(const Row& row, const QString& dir_in) {
  const QString dir = dir_in.isEmpty() ? folder() : dir_in;
  QMutexLocker lock(&g_mutex);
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
  lock.unlock();
  emit notifier()->appended();
  return {};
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

DayCount count_rows(const QList<QStringList>& rows) {
  const qsizetype action_at = COLUMNS.indexOf(QStringLiteral("action"));
  const qsizetype device_at = COLUMNS.indexOf(QStringLiteral("device"));
  const qsizetype subject_at = COLUMNS.indexOf(QStringLiteral("subject"));
  const qsizetype result_at = COLUMNS.indexOf(QStringLiteral("result"));
  // The last result of each step, by thing and then by step; things in first-seen order.
  QHash<QString, QHash<QString, bool>> last;
  QStringList things;
  for (const QStringList& row : rows) {
    if (row.size() < COLUMNS.size() || row == COLUMNS) continue;
    const QString action = row[action_at];
    const bool board = action == QLatin1String("flash");
    const bool tablet = action == QLatin1String("install") ||
                        action == QLatin1String("device-owner") || action == QLatin1String("clone");
    if (!board && !tablet) continue;
    // A board and a tablet never share a count, even under one name.
    const QString thing = (board ? QStringLiteral("b:") : QStringLiteral("t:")) + row[device_at];
    if (!last.contains(thing)) things.append(thing);
    last[thing].insert(action + QChar(0) + row[subject_at], row[result_at] == QLatin1String("ok"));
  }
  DayCount count;
  for (const QString& thing : things) {
    const QHash<QString, bool>& steps = last[thing];
    const bool ok = std::all_of(steps.begin(), steps.end(), [](bool b) { return b; });
    if (thing.startsWith(QLatin1Char('b')))
      ++(ok ? count.flashed : count.boards_failed);
    else
      ++(ok ? count.prepared : count.tablets_failed);
  }
  return count;
}

DayCount count_day(const QDate& day, const QString& dir_in) {
  const QString dir = dir_in.isEmpty() ? folder() : dir_in;
  QByteArray text;
  {
    QMutexLocker lock(&g_mutex);  // never half a row
    QFile file(file_for(day, dir));
    if (!file.open(QIODevice::ReadOnly)) return {};
    text = file.readAll();
  }
  return count_rows(parse(text));
}

QString today_text(const DayCount& c) {
  return QStringLiteral("Today: %1 tablet(s) prepared, %2 failed; %3 board(s) flashed, %4 failed.")
      .arg(c.prepared)
      .arg(c.tablets_failed)
      .arg(c.flashed)
      .arg(c.boards_failed);
}

}  // namespace vek::records
