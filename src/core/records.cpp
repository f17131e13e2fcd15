#include "records.h"

#include <QDir>
#include <QFile>
#include <QMutex>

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
  return {};
}

}  // namespace vek::records
