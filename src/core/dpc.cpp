/*
 * Turns text printed by adb and dumpsys into yes-or-no answers and component names. The functions
 * run nothing themselves and keep no state beyond their compiled patterns. On one path the text of
 * a run is picked and then judged by the words in it. On the other a component is pulled out of a
 * dump or a command, and two of them are compared once the short receiver form is spelled out.
 */
#include "dpc.h"

#include <QRegularExpression>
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
  // Refusals are looked for before success, since one answer can hold both: "Error: owner not set"
  // contains "set" and would otherwise pass.
  for (const QString& word : refusals)
    if (output.contains(word, Qt::CaseInsensitive)) return false;
  return output.contains(QLatin1String("Success")) ||
         output.toLower().contains(QLatin1String("set"));
}

bool owner_already_set(const QString& output) {
  // Later releases name both components: "Trying to set the device owner (p/.A), but device
  // owner (q/.B) is already set."
  static const QRegularExpression set(QStringLiteral("device owner (\\([^)]*\\) )?is already set"),
                                      QRegularExpression::CaseInsensitiveOption);
  return output.contains(set) ||
         output.contains(QLatin1String("already has a device owner"), Qt::CaseInsensitive);
}

std::optional<QString> device_owner(const QString& dump) {
  static const QRegularExpression admin(QStringLiteral("^admin=ComponentInfo\\{([^}]*)\\}"));
  // The bare form, without ComponentInfo{...} around it: "admin=p/.A" gives "p/.A", ending at the
  // first blank.
  static const QRegularExpression plain(QStringLiteral("^admin=(\\S+/\\S+)"));
  const QStringList lines = dump.split(QRegularExpression(QStringLiteral("\\r?\\n")));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (!lines[i].trimmed().startsWith(QLatin1String("Device Owner:"))) continue;
    // The head's column measures the block: with the head at column 2, a line at column 4 belongs
    // to it and one at column 2 ends it.
    const qsizetype indent = lines[i].indexOf(QLatin1String("Device Owner:"));
    // Some releases print the admin on the head's own line.
    const QString rest = lines[i].mid(indent + 13).trimmed();
    if (const auto m = admin.match(rest); m.hasMatch()) return m.captured(1).trimmed();
    for (qsizetype j = i + 1; j < lines.size(); ++j) {
      const QString line = lines[j].trimmed();
      if (line.isEmpty()) continue;
      // The block ends where a line is no longer indented under its head.
      const qsizetype at = lines[j].indexOf(line);
      // Ends this block only; the outer loop goes on to look for a later head.
      if (at <= indent) break;
      if (const auto m = admin.match(line); m.hasMatch()) return m.captured(1).trimmed();
      if (const auto m = plain.match(line); m.hasMatch()) return m.captured(1);
    }
  }
  return std::nullopt;
}

namespace {
QString spelled_out(const QString& component) {
  const QString package = component.section(QLatin1Char('/'), 0, 0);
  QString receiver = component.section(QLatin1Char('/'), 1);
  if (receiver.startsWith(QLatin1Char('.'))) receiver.prepend(package);
  return package + QLatin1Char('/') + receiver;
}
}  // namespace

bool same_component(const QString& a, const QString& b) {
  // Without a slash there is no receiver to compare, so even two equal texts are not a match.
  if (!a.contains(QLatin1Char('/')) || !b.contains(QLatin1Char('/'))) return false;
  return spelled_out(a.trimmed()) == spelled_out(b.trimmed());
}

QString component_of(const QString& dpc_command) {
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  const QStringList words = dpc_command.split(spaces, Qt::SkipEmptyParts);
  // The component is taken to be the last word, whatever stands before it; a blank command gives
  // an empty text.
  return words.isEmpty() ? QString() : words.last();
}

}  // namespace vek::dpc
