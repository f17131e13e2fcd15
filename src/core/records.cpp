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

namespace {
QByteArray line_of(const QStringList& fields) {
  QStringList quoted;
  for (const QString& f : fields) quoted << quote(f);
  return quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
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
  out += row_line(row);
  if (file.write(out) != out.size() || !file.flush())
    return fail(QStringLiteral("could not write %1: %2")
                    .arg(QDir::toNativeSeparators(path), file.errorString()));
  return {};
}

}  // namespace vek::records
