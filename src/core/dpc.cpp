#include "dpc.h"

#include <QStringList>

namespace vek::dpc {

QString answer_text(const adb::AdbResult& result) {
  return result.out.isEmpty() ? result.err : result.out;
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
