#include "dpc.h"

#include <QStringList>

namespace vek::dpc {

QString answer_text(const Result<adb::Output>& run) {
  if (!run) return run.error();
  return run->out.isEmpty() ? run->err : run->out;
}

bool activated(int code, const QString& output) {
  if (code != 0) return false;
  static const QStringList refusals{QStringLiteral("Error"), QStringLiteral("Exception"),
                                    QStringLiteral("Not allowed"), QStringLiteral("Failure"),
                                    QStringLiteral("Fail")};
  for (const QString& word : refusals)
    if (output.contains(word, Qt::CaseInsensitive)) return false;
  return output.contains(QLatin1String("Success")) ||
         output.toLower().contains(QLatin1String("set"));
}

}  // namespace vek::dpc
