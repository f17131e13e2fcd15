#pragma once

#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>

#include "result.h"

// Rules of the App Cloner that need no widget, device or network: package lists, pull
// progress, install commands, the app library on disk and the search filter.
namespace vek::cloner {

// One row of the app list, from a tablet or from the library.
struct CloneApp {
  QString package;  // the key of the row: tick state, library folder
  QString name;     // shown in the list and in log lines

  bool operator==(const CloneApp&) const = default;
};

inline const QString META_FILENAME = QStringLiteral("meta.json");
inline const QString PACKAGE_PREFIX = QStringLiteral("package:");
inline const QString PULL_PROGRESS_RE = QStringLiteral(R"(\[\s*(\d{1,3})%\])");
inline const QString UNKNOWN_APP_NAME = QStringLiteral("Unknown app");

// Folders beside an app's folder while it is being replaced. The leading dot keeps them
// from ever counting as library entries (no package name starts with a dot).
inline const QString STAGING_PREFIX = QStringLiteral(".staging-");
inline const QString RETIRED_PREFIX = QStringLiteral(".old-");

// The values after "package:" of `pm list packages` or `pm path`, first appearance first.
QStringList parse_packages(const QString& stdout_text);

// The fraction that an `adb pull` progress line shows ("[ 45%]" gives 0.45), capped at 1.
std::optional<double> extract_pull_percent(const QString& line);

// adb arguments (without the serial) that install one app's files; throws
// std::invalid_argument("No APK files to install") for an empty list.
QStringList install_args(const QStringList& apk_paths);

// The text of meta.json: two-space indent, "name" then "pkg", pure ASCII, no final line end.
QByteArray meta_text(const QString& name, const QString& package, const QByteArray& line_end);
// The platform's text line end.
QByteArray native_line_end();

// Writes app_dir/meta.json (creating app_dir when missing).
Status write_meta(const QString& app_dir, const QString& name, const QString& package);

// The JSON object in app_dir/meta.json; fails when it is missing, unreadable or not an object.
Result<QJsonObject> read_meta(const QString& app_dir);

// "com.google.android.youtube" -> "Youtube"; an empty last segment gives UNKNOWN_APP_NAME.
QString display_name(const QString& package);

// The saved apps in cache_dir, sorted by name ignoring case. A folder whose package is not a
// valid package name is left out and, when `rejected` is given, its package is added there.
QList<CloneApp> local_library(const QString& cache_dir, QStringList* rejected = nullptr);

// The apps whose name or package contains the trimmed query, ignoring case.
QList<CloneApp> filter_apps(const QList<CloneApp>& apps, const QString& query);

// Package names and remote file names come from the tablet and end up in local paths and in
// the tablet's shell, so only Android's package grammar and plain "*.apk" names are accepted.

// Dot-separated segments, each a letter followed by letters, digits or underscores; two or more.
bool is_valid_package(const QString& package);
// One path segment (no separator, no drive or stream colon, no control character) that has
// a name before its ".apk" ending.
bool is_valid_apk_name(const QString& file_name);
// The last segment of a remote path when it is a valid APK file name, else nothing.
std::optional<QString> remote_apk_name(const QString& remote_path);

// The first file name of one app that another of its files would overwrite on this PC (two
// remote folders can hold files of the same name; Windows and macOS also ignore case), or
// nothing when every name is its own.
std::optional<QString> repeated_file_name(const QStringList& file_names);

// Where an app is pulled before it replaces its library folder.
QString staging_dir(const QString& cache_dir, const QString& package);

// Removes a folder with everything in it, ignoring errors; a link is removed, never followed.
void remove_tree(const QString& path);

// Puts the finished `staging` folder in the place of `target`, replacing an earlier copy.
// On failure the earlier copy is restored where possible and the reason is given.
Status replace_dir(const QString& staging, const QString& target);

}  // namespace vek::cloner
