/*
 * Supports cloning apps: it reads package lists and pull progress, builds install arguments, and
 * keeps a library with one folder per app. Names pass through is_valid_package or
 * is_valid_apk_name, which local_library and remote_apk_name call themselves. staging_dir names a
 * folder beside the app's library folder, and replace_dir swaps such a finished folder into place.
 * write_meta stores an app's name and package as meta.json; local_library reads these records back
 * through read_meta and fills gaps with the folder name and display_name.
 */
#include "cloner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSaveFile>
#include <QSet>
#include <algorithm>
#include <stdexcept>

namespace vek::cloner {

namespace {

// JSON string with every character outside printable ASCII escaped, as \uXXXX.
QByteArray json_ascii_string(const QString& text) {
  QByteArray out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const QChar ch : text) {
    const char16_t c = ch.unicode();
    switch (c) {
      case u'"':
        out += "\\\"";
        break;
      case u'\\':
        out += "\\\\";
        break;
      case u'\n':
        out += "\\n";
        break;
      case u'\r':
        out += "\\r";
        break;
      case u'\t':
        out += "\\t";
        break;
      case u'\b':
        out += "\\b";
        break;
      case u'\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c > 0x7e) {
          out += "\\u";
          // The hex number has no leading zeros but JSON needs four digits, so 0xe9 is padded from
          // "e9" to "00e9".
          out += QByteArray::number(c, 16).rightJustified(4, '0');
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A missing key and a value that is not a string both give an empty text, which local_library
// takes as the cue for its fallbacks.
QString text_field(const QJsonObject& record, const char* key) {
  const QJsonValue value = record.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

}  // namespace

void remove_tree(const QString& path) {
  const QFileInfo info(path);
  // The link test comes first because exists() and isDir() look at a link's target: a dangling
  // link would seem absent, and a link to a folder would have that folder's contents deleted.
  if (info.isSymLink() || (info.exists() && !info.isDir())) {
    QFile::remove(path);
    return;
  }
  if (info.exists()) QDir(path).removeRecursively();
}

QStringList parse_packages(const QString& stdout_text) {
  static const QRegularExpression line_break(QStringLiteral("\r\n|\r|\n"));
  QStringList values;
  QSet<QString> seen;
  for (const QString& raw : stdout_text.split(line_break)) {
    const QString line = raw.trimmed();
    if (!line.startsWith(PACKAGE_PREFIX)) continue;
    const QString value = line.mid(PACKAGE_PREFIX.size()).trimmed();
    // The set only answers whether a value was seen; the list keeps the order of first appearance.
    if (value.isEmpty() || seen.contains(value)) continue;
    seen.insert(value);
    values.append(value);
  }
  return values;
}

std::optional<double> extract_pull_percent(const QString& line) {
  static const QRegularExpression re(PULL_PROGRESS_RE);
  const QRegularExpressionMatch m = re.match(line);
  if (!m.hasMatch()) return std::nullopt;
  // The pattern lets three digits through, so "[999%]" would give 9.99 without the cap.
  return std::min(1.0, m.captured(1).toInt() / 100.0);
}

QStringList install_args(const QStringList& apk_paths) {
  if (apk_paths.isEmpty()) throw std::invalid_argument("No APK files to install");
  if (apk_paths.size() == 1)
    return {QStringLiteral("install"), QStringLiteral("-r"), apk_paths.first()};
  return QStringList{QStringLiteral("install-multiple"), QStringLiteral("-r"),
                     QStringLiteral("-t")} +
         apk_paths;
}

QByteArray native_line_end() {
#ifdef Q_OS_WIN
  return QByteArrayLiteral("\r\n");
#else
  return QByteArrayLiteral("\n");
#endif
}

QByteArray meta_text(const QString& name, const QString& package, const QByteArray& line_end) {
  return "{" + line_end + "  \"name\": " + json_ascii_string(name) + "," + line_end +
         "  \"pkg\": " + json_ascii_string(package) + line_end + "}";
}

Status write_meta(const QString& app_dir, const QString& name, const QString& package) {
  if (!QDir().mkpath(app_dir))
    return fail(QStringLiteral("could not create the folder %1").arg(app_dir));
  // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write leaves
  // an earlier meta.json as it was.
  QSaveFile file(QDir(app_dir).filePath(META_FILENAME));
  if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
  const QByteArray text = meta_text(name, package, native_line_end());
  if (file.write(text) != text.size() || !file.commit()) {
    // The reason is copied before cancelWriting so that discarding the file cannot change it.
    const QString why = file.errorString();
    file.cancelWriting();
    return fail(why);
  }
  return {};
}

Result<QJsonObject> read_meta(const QString& app_dir) {
  const QString path = QDir(app_dir).filePath(META_FILENAME);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return fail(QStringLiteral("Could not read %1").arg(QDir::toNativeSeparators(path)),
                file.errorString());
  QJsonParseError parse_error;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parse_error);
  if (parse_error.error != QJsonParseError::NoError)
    return fail(QStringLiteral("%1 is not JSON").arg(QDir::toNativeSeparators(path)),
                parse_error.errorString());
  // Valid JSON may also be an array at the top level, which parses without error and has to be
  // refused here.
  if (!doc.isObject())
    return fail(QStringLiteral("%1 holds no JSON object").arg(QDir::toNativeSeparators(path)));
  return doc.object();
}

QString display_name(const QString& package) {
  // Without a dot lastIndexOf gives -1, so mid starts at 0 and takes the whole name.
  const QString last = package.mid(package.lastIndexOf(QLatin1Char('.')) + 1).trimmed();
  if (last.isEmpty()) return UNKNOWN_APP_NAME;
  // Keep a surrogate pair together as the first character.
  const int first = (last.size() > 1 && last.at(0).isHighSurrogate()) ? 2 : 1;
  return last.left(first).toUpper() + last.mid(first).toLower();
}

QList<CloneApp> local_library(const QString& cache_dir, QStringList* rejected) {
  QList<CloneApp> apps;
  const QDir dir(cache_dir);
  if (cache_dir.isEmpty() || !QFileInfo(cache_dir).isDir()) return apps;
  // Hidden folders are listed too, so the name check below decides what is skipped, not the
  // platform's idea of hidden.
  const auto entries = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
  for (const QFileInfo& entry : entries) {
    // Staging and retired copies of an app being replaced are never entries.
    if (entry.fileName().startsWith(QLatin1Char('.'))) continue;
    const auto record = read_meta(entry.filePath());
    // A folder without a readable record is skipped silently; only invalid package names reach
    // `rejected`.
    if (!record) continue;
    QString package = text_field(*record, "pkg");
    // The record's package wins over the folder name, and whichever is used must still pass the
    // check below.
    if (package.isEmpty()) package = entry.fileName();
    if (!is_valid_package(package)) {
      if (rejected) rejected->append(package);
      continue;
    }
    QString name = text_field(*record, "name");
    if (name.isEmpty()) name = display_name(package);
    apps.append({package, name});
  }
  // The stable sort leaves names that differ only in case in the order the folders were listed.
  std::stable_sort(apps.begin(), apps.end(), [](const CloneApp& a, const CloneApp& b) {
    return a.name.toLower() < b.name.toLower();
  });
  return apps;
}

QList<CloneApp> filter_apps(const QList<CloneApp>& apps, const QString& query) {
  const QString q = query.trimmed().toLower();
  if (q.isEmpty()) return apps;
  QList<CloneApp> matching;
  for (const CloneApp& app : apps) {
    if (app.name.toLower().contains(q) || app.package.toLower().contains(q)) matching.append(app);
  }
  return matching;
}

bool is_valid_package(const QString& package) {
  // Anchoring makes the whole string match; otherwise a valid name inside a longer text would be
  // enough. "com.a1" passes, while "com" (no dot) and "com.1a" (a segment starting with a digit)
  // fail.
  static const QRegularExpression re(QRegularExpression::anchoredPattern(
      QStringLiteral(R"([A-Za-z][A-Za-z0-9_]*(?:\.[A-Za-z][A-Za-z0-9_]*)+)")));
  return re.match(package).hasMatch();
}

bool is_valid_apk_name(const QString& file_name) {
  static const QString suffix = QStringLiteral(".apk");
  // The ending is compared with case, so "base.APK" is refused, and the size test refuses a bare
  // ".apk".
  if (file_name.size() <= suffix.size() || !file_name.endsWith(suffix)) return false;
  for (const QChar ch : file_name) {
    const char16_t c = ch.unicode();
    if (c < 0x20 || c == 0x7f || c == u'/' || c == u'\\' || c == u':') return false;
  }
  return true;
}

std::optional<QString> remote_apk_name(const QString& remote_path) {
  // "/data/app/x/base.apk" gives "base.apk"; a path ending in a slash gives an empty name, which
  // the check refuses.
  const QString name = remote_path.mid(remote_path.lastIndexOf(QLatin1Char('/')) + 1);
  if (!is_valid_apk_name(name)) return std::nullopt;
  return name;
}

std::optional<QString> repeated_file_name(const QStringList& file_names) {
  QSet<QString> seen;
  for (const QString& name : file_names) {
    // Case folding makes "Base.apk" and "base.apk" collide; the later one is returned in its own
    // spelling.
    const QString key = name.toCaseFolded();
    if (seen.contains(key)) return name;
    seen.insert(key);
  }
  return std::nullopt;
}

QString staging_dir(const QString& cache_dir, const QString& package) {
  return QDir(cache_dir).filePath(STAGING_PREFIX + package);
}

// For target "lib/com.a.b" the earlier copy goes to "lib/.old-com.a.b", then staging takes the
// free name, and only then is the earlier copy deleted. Until that last step it can still be moved
// back.
Status replace_dir(const QString& staging, const QString& target) {
  const QFileInfo target_info(target);
  const QString retired = target_info.dir().filePath(RETIRED_PREFIX + target_info.fileName());
  remove_tree(retired);  // left over from an earlier run that was cut short
  // exists() is false for a dangling link, yet the link still occupies the name and has to be
  // moved aside.
  const bool had_old = target_info.exists() || target_info.isSymLink();
  if (had_old && !QDir().rename(target, retired))
    return fail(QStringLiteral("could not move the earlier copy aside"));
  if (!QDir().rename(staging, target)) {
    // The result of moving the earlier copy back is not checked; the caller gets the same failure
    // either way.
    if (had_old) QDir().rename(retired, target);
    return fail(QStringLiteral("could not move the new copy into place"));
  }
  // Errors are ignored here, so a remainder may stay behind until the next replacement clears it
  // at the start.
  remove_tree(retired);
  return {};
}

}  // namespace vek::cloner
