#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "adb.h"
#include "cloner.h"
#include "jobs/runner.h"
#include "result.h"

// The App Cloner's jobs: reading a source's apps, and cloning chosen apps onto target tablets.
namespace vek::jobs {

struct FetchResult {
  QList<cloner::CloneApp> apps;  // sorted by name ignoring case
  bool failed = false;           // the tablet could not be read
};

// The apps of a master tablet (`source`) or, with no source, of the library in `cache_dir`.
FetchResult fetch_apps(const std::optional<adb::DeviceRecord>& source, const QString& cache_dir,
                       Reporter& reporter);

struct CloneInput {
  QList<cloner::CloneApp> apps;
  QList<adb::DeviceRecord> targets;
  std::optional<adb::DeviceRecord> source;  // absent: install from the library
  QString cache_dir;
  int at_once = 1;
  // Non-empty while adb is not running ("adb is not running: {reason}"): every tablet fails
  // with it.
  QString adb_down = {};
};

struct CloneResult {
  int installed = 0;
  int attempted = 0;
  QString label;  // the progress label's final text
};

CloneResult clone_apps(const CloneInput& input, Reporter& reporter);

// The progress label of an app's pull at `fraction` (clamped to 0..1): "Pulling Maps... 45%".
QString pull_label(const QString& app_name, double fraction);

// How often a pull looks at the local file's size to move the bar, in milliseconds.
inline constexpr int PULL_POLL_MS = 200;
// How long the master gets to say its files' sizes, in seconds; without them the pull goes on.
inline constexpr int SIZE_PROBE_TIMEOUT = 5;

// The sizes that `stat -c %s` printed for `count` files, in order; nothing when the answer
// does not hold exactly one whole number per file (a failed or refused stat).
std::optional<QList<qint64>> parse_file_sizes(const QString& output, qsizetype count);

// `path` as one word for the tablet's shell, which adb hands the command line to as text.
QString shell_word(const QString& path);

// The local files of one app, pulled from the master into the library first when there is
// one; when the app cannot be had, the reason (as logged) is the failure.
Result<QStringList> gather_app(const cloner::CloneApp& app,
                               const std::optional<adb::DeviceRecord>& source,
                               const QString& cache_dir, Reporter& reporter);

}  // namespace vek::jobs
