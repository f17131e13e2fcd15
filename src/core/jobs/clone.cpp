#include "jobs/clone.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "downloads.h"
#include "installs.h"
#include "jobs/targets.h"
#include "output.h"

namespace vek::jobs {

using adb::DeviceRecord;
using cloner::CloneApp;

namespace {

QString trim_end(QString text) {
  qsizetype end = text.size();
  while (end > 0 && text.at(end - 1).isSpace()) --end;
  text.truncate(end);
  return text;
}

// Orders apps by name ignoring case; equal names keep their order.
void sort_by_name(QList<CloneApp>& apps) {
  std::stable_sort(apps.begin(), apps.end(), [](const CloneApp& a, const CloneApp& b) {
    return a.name.toLower() < b.name.toLower();
  });
}

// Logs why an app cannot be had (adb's words cut to their head), and gives the same sentence
// back as the failure.
Error refused(Reporter& reporter, const QString& line) {
  return fail(log_cut(reporter, {}, line, QStringLiteral("error")).trimmed());
}

Result<QStringList> gather_from_library(const CloneApp& app, const QString& cache_dir,
                                        Reporter& reporter) {
  reporter.log(
      QStringLiteral("\nLoading %1 (%2) from the PC library...").arg(app.name, app.package),
      QStringLiteral("info"));
  if (!cloner::is_valid_package(app.package)) {
    return refused(reporter,
                   QStringLiteral("  Refused \"%1\": not a valid package name.").arg(app.package));
  }
  const QDir folder(QDir(cache_dir).filePath(app.package));
  QStringList names;
  for (const QFileInfo& f : folder.entryInfoList(QDir::Files | QDir::Hidden)) {
    if (f.fileName().endsWith(QStringLiteral(".apk"))) names.append(f.fileName());
  }
  std::sort(names.begin(), names.end());
  if (names.isEmpty()) {
    return refused(reporter, QStringLiteral("  No APK files are saved for this app."));
  }
  QStringList files;
  for (const QString& name : names) files.append(QDir::toNativeSeparators(folder.filePath(name)));
  reporter.progress(1.0, QStringLiteral("Loaded from the local library."));
  return files;
}

// The sizes of the app's files on the master, in order; nothing when they cannot be had, and
// then the bar moves only on adb's own percentages, as it always did.
std::optional<QList<qint64>> remote_sizes(const QStringList& remotes, const DeviceRecord& master,
                                          const StopFlag& stop) {
  QStringList args{QStringLiteral("shell"), QStringLiteral("stat"), QStringLiteral("-c"),
                   QStringLiteral("%s")};
  for (const QString& remote : remotes) args << shell_word(remote);
  // Only the bar waits for it: a master that does not answer costs a few seconds, not a pull.
  const Result<adb::Output> r = adb::run_adb_on(master, args, SIZE_PROBE_TIMEOUT, stop);
  if (!r || r->code != 0) return std::nullopt;
  return parse_file_sizes(r->out, remotes.size());
}

// Moves the bar through one file's pull. adb's "[ NN%]" lines count when it prints them; when
// the file's size on the master is known, the local file's growing size counts too, read on a
// thread of its own, since through a pipe adb prints nothing until the file is complete.
class PullMeter {
 public:
  PullMeter(Reporter& reporter, const QString& app_name, const QString& local, qint64 total)
      : reporter_(reporter), app_name_(app_name), local_(local), total_(total) {
    if (total_ > 0) poller_ = std::thread([this] { poll(); });
  }
  ~PullMeter() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (poller_.joinable()) poller_.join();
  }
  PullMeter(const PullMeter&) = delete;
  PullMeter& operator=(const PullMeter&) = delete;

  void line(const QString& text) {
    const std::optional<double> fraction = cloner::extract_pull_percent(text);
    if (fraction) show(*fraction);
  }

 private:
  void poll() {
    std::unique_lock lock(mutex_);
    while (
        !wake_.wait_for(lock, std::chrono::milliseconds(PULL_POLL_MS), [this] { return done_; })) {
      lock.unlock();
      const qint64 size = QFileInfo(local_).size();
      if (size > 0) show(std::min(1.0, static_cast<double>(size) / static_cast<double>(total_)));
      lock.lock();
    }
  }

  void show(double fraction) {
    // Only the end of the pull is 100 %: a stated size smaller than the file stops at 99 %.
    fraction = std::clamp(fraction, 0.0, 0.99);
    const int percent = std::min(99, qRound(fraction * 100));
    // With two sources the bar only moves forward, and a repeat of the same figure is not sent
    // again; with adb's lines alone every line counts, as before. Reported under the lock, so
    // that the two threads' reports cannot pass each other.
    std::lock_guard lock(shown_mutex_);
    if (total_ > 0 && percent <= last_percent_) return;
    last_percent_ = std::max(last_percent_, percent);
    reporter_.progress(fraction, pull_label(app_name_, fraction));
  }

  Reporter& reporter_;
  const QString app_name_;
  const QString local_;
  const qint64 total_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::mutex shown_mutex_;
  int last_percent_ = -1;
  std::thread poller_;
};

Result<QStringList> gather_from_master(const CloneApp& app, const DeviceRecord& master,
                                       const QString& cache, Reporter& reporter) {
  reporter.log(
      QStringLiteral("\nCloning %1 (%2) from the master device...").arg(app.name, app.package),
      QStringLiteral("info"));
  // The package goes to the tablet's shell and names a folder that is replaced here.
  if (!cloner::is_valid_package(app.package)) {
    return refused(reporter,
                   QStringLiteral("  Refused \"%1\": not a valid package name.").arg(app.package));
  }
  const Result<adb::Output> listing = adb::run_adb_on(
      master, {QStringLiteral("shell"), QStringLiteral("pm"), QStringLiteral("path"), app.package},
      adb::DEFAULT_TIMEOUT, reporter.stop_flag());
  const QStringList remotes =
      listing && listing->code == 0 ? cloner::parse_packages(listing->out) : QStringList();
  if (remotes.isEmpty()) {
    const QString said = listing ? listing->err : listing.error();
    return refused(reporter,
                   trim_end(QStringLiteral("  No APK paths found on the device. %1").arg(said)));
  }
  // Every file name becomes a path on this PC: check them all before anything is touched.
  QStringList names;
  for (const QString& remote : remotes) {
    const std::optional<QString> name = cloner::remote_apk_name(remote);
    if (!name) {
      return refused(
          reporter,
          QStringLiteral("  Refused remote file \"%1\": not a plain .apk file name.").arg(remote));
    }
    names.append(*name);
  }
  // A second pull of the same name would overwrite the first, and the app would be installed
  // from one file twice.
  if (const std::optional<QString> twice = cloner::repeated_file_name(names)) {
    return refused(reporter,
                   QStringLiteral("  Refused \"%1\": two of its files would be saved as \"%2\".")
                       .arg(app.package, *twice));
  }

  // Pull into a staging folder and put it in place only when complete, so that a failed pull
  // keeps the copy saved by an earlier run and the library never holds a partial app.
  const QString staging = cloner::staging_dir(cache, app.package);
  const QString target = QDir(cache).filePath(app.package);
  cloner::remove_tree(staging);
  if (!QDir().mkpath(staging)) {
    return refused(reporter, QStringLiteral("  Could not save %1: could not create the folder %2")
                                 .arg(app.name, QDir::toNativeSeparators(staging)));
  }
  const StopFlag stop = reporter.stop_flag();
  // Named at once, so that the label never shows the previous app while this one is read.
  reporter.progress(0.0, QStringLiteral("Pulling %1...").arg(app.name));
  const std::optional<QList<qint64>> sizes = remote_sizes(remotes, master, stop);
  for (qsizetype i = 0; i < remotes.size(); ++i) {
    const QString local = QDir(staging).filePath(names[i]);
    reporter.log(QStringLiteral("    Saving %1 to the PC...").arg(names[i]), QStringLiteral("dim"));
    const Result<adb::StreamOutput> r = [&] {
      PullMeter meter(reporter, app.name, local, sizes ? sizes->at(i) : -1);
      return adb::run_adb_stream_on(
          master, {QStringLiteral("pull"), remotes[i], QDir::toNativeSeparators(local)},
          [&meter](const QString& line) { meter.line(line); }, stop);
    }();
    if (r.stopped()) {
      // No half-pulled file stays; the copy saved by an earlier run is untouched.
      cloner::remove_tree(staging);
      reporter.log(QStringLiteral("  Stopped"), QStringLiteral("warn"));
      return r.failure();
    }
    if (!r || r->code != 0 || !QFileInfo::exists(local)) {
      cloner::remove_tree(staging);
      return refused(reporter, QStringLiteral("  Pull failed: %1").arg(r ? r->output : r.error()));
    }
  }
  Status saved = cloner::write_meta(staging, app.name, app.package);
  if (saved) saved = cloner::replace_dir(staging, target);
  if (!saved) {
    const QString error = saved.error();
    cloner::remove_tree(staging);
    return refused(reporter, QStringLiteral("  Could not save %1: %2").arg(app.name, error));
  }
  reporter.progress(1.0,
                    QStringLiteral("Saved %1 file(s) for %2.").arg(names.size()).arg(app.name));
  QStringList files;
  for (const QString& name : names)
    files.append(QDir::toNativeSeparators(QDir(target).filePath(name)));
  return files;
}

}  // namespace

QString pull_label(const QString& app_name, double fraction) {
  const int percent = qRound(std::clamp(fraction, 0.0, 1.0) * 100);
  return QStringLiteral("Pulling %1... %2%").arg(app_name, QString::number(percent));
}

std::optional<QList<qint64>> parse_file_sizes(const QString& output, qsizetype count) {
  QList<qint64> sizes;
  // Before Android 7 the shell ends lines with CR LF.
  for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QString word = line.trimmed();
    if (word.isEmpty()) continue;
    bool ok = false;
    const qint64 size = word.toLongLong(&ok);
    if (!ok || size < 0) return std::nullopt;
    sizes.append(size);
  }
  if (sizes.size() != count) return std::nullopt;
  return sizes;
}

QString shell_word(const QString& path) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./~=+,:@-]+$"));
  if (plain.match(path).hasMatch() && !path.startsWith(QLatin1Char('~'))) return path;
  QString quoted = path;
  quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

FetchResult fetch_apps(const std::optional<DeviceRecord>& from, const QString& cache_dir,
                       Reporter& reporter) {
  FetchResult result;
  if (!from) {
    QStringList rejected;
    result.apps = cloner::local_library(cache_dir, &rejected);
    for (const QString& package : rejected)
      reporter.log(
          QStringLiteral("Skipped a saved app with an unusable package name: \"%1\"").arg(package),
          QStringLiteral("error"));
    reporter.log(QStringLiteral("Found %1 app(s) saved on this PC.").arg(result.apps.size()),
                 QStringLiteral("info"));
    return result;
  }
  reporter.log(QStringLiteral("Reading installed apps from %1...").arg(adb::device_name(*from)),
               QStringLiteral("info"));
  const Result<adb::Output> r =
      adb::run_adb_on(*from,
                      {QStringLiteral("shell"), QStringLiteral("pm"), QStringLiteral("list"),
                       QStringLiteral("packages"), QStringLiteral("-3")},
                      adb::DEFAULT_TIMEOUT, reporter.stop_flag());
  if (!r || r->code != 0) {
    log_cut(reporter, QStringLiteral("Failed to get packages: "), adb::failure_text(r),
            QStringLiteral("error"));
    result.failed = true;
    return result;
  }
  for (const QString& package : cloner::parse_packages(r->out)) {
    // The name becomes a folder on this PC and an argument of the tablet's shell.
    if (!cloner::is_valid_package(package)) {
      reporter.log(QStringLiteral("Skipped \"%1\": not a valid package name.").arg(package),
                   QStringLiteral("error"));
      continue;
    }
    result.apps.append({package, cloner::display_name(package)});
  }
  sort_by_name(result.apps);
  reporter.log(QStringLiteral("Found %1 third-party app(s).").arg(result.apps.size()),
               QStringLiteral("info"));
  return result;
}

Result<QStringList> gather_app(const CloneApp& app, const std::optional<DeviceRecord>& source,
                               const QString& cache_dir, Reporter& reporter) {
  // Two jobs cloning the same app (one per tablet plugged in) never pull it over each other.
  downloads::CacheTurn turn;
  if (!turn.take(QDir(cache_dir).filePath(app.package), reporter.stop_flag()))
    return stopped_error(adb::STOPPED);
  return source ? gather_from_master(app, *source, cache_dir, reporter)
                : gather_from_library(app, cache_dir, reporter);
}

CloneResult clone_apps(const CloneInput& input, Reporter& reporter) {
  using Status = Outcome::Status;
  CloneResult result;
  // The master is never a target, whatever the page handed over.
  QList<DeviceRecord> targets;
  for (const DeviceRecord& t : input.targets)
    if (!input.source || adb::device_id(t) != adb::device_id(*input.source)) targets.append(t);
  const int n_targets = static_cast<int>(targets.size());
  // Each target is held for the whole job: every app comes back to it. The master is held
  // until its last app is read, so no other job works on it during a pull.
  const QString master_id = input.source ? adb::device_id(*input.source) : QString();
  TargetRun run(reporter, tablet_targets(targets), {},
                master_id.isEmpty() ? QStringList() : QStringList{master_id});
  QStringList packages;
  for (const CloneApp& app : input.apps) packages.append(app.package);
  run.owe(packages);
  if (input.apps.isEmpty()) {
    // A tablet handed over with no app chosen (the hands-free bench) is not started, and says
    // why: nothing reached it.
    const QString why = QStringLiteral("Select at least one app.");
    reporter.log(why, QStringLiteral("error"));
    run.all(Status::NotStarted, {}, why);
    result.label = why;
    return result;
  }
  if (!input.adb_down.isEmpty()) run.set_unreachable(input.adb_down);

  // Per target: every app's status on it, in app order.
  QList<QList<Status>> per_target(n_targets);
  QList<bool> failed(n_targets, false);
  QList<QString> row_reasons(n_targets);
  QStringList unreadable;  // names of the apps that could not be read
  int not_started = 0;     // app/device combinations never started
  // After a stop: the apps from `first` on reach no tablet.
  const auto leave_out_from = [&](qsizetype first) {
    const QList<Status> none(n_targets, Status::NotStarted);
    for (qsizetype b = first; b < input.apps.size(); ++b) {
      run.not_started(none, input.apps[b].package);
      for (int i = 0; i < n_targets; ++i) per_target[i].append(Status::NotStarted);
      not_started += n_targets;
    }
  };
  for (qsizetype a = 0; a < input.apps.size(); ++a) {
    const CloneApp& app = input.apps[a];
    if (reporter.stop_requested()) {
      leave_out_from(a);
      break;
    }
    // The master's reads wait for the jobs started on it earlier, as any tablet's work does.
    if (input.source && !run.claim().wait_turn(master_id, reporter.stop_flag())) {
      leave_out_from(a);
      break;
    }
    const Result<QStringList> files = gather_app(app, input.source, input.cache_dir, reporter);
    if (input.source && a + 1 == input.apps.size()) run.claim().release(master_id);
    if (!files && reporter.stop_requested()) {
      leave_out_from(a);  // its pull was ended: nothing of it reached a tablet
      break;
    }
    if (!files) {
      // Nothing reaches the tablets, yet the record says why this app is missing on each.
      unreadable.append(app.name);
      for (int i = 0; i < n_targets; ++i) {
        reporter.result({adb::device_id(targets[i]), targets[i].model, app.package, Status::Failed,
                         files.error()});
        per_target[i].append(Status::Failed);
        row_reasons[i] = files.error();
      }
      continue;
    }
    const QStringList args = cloner::install_args(*files);
    const QList<Status> statuses = run.run(
        input.at_once, app.package,
        [&](int i, Reporter& section) -> StepEnd {
          const Result<adb::StreamOutput> r =
              adb::run_adb_stream_on(targets[i], args, {}, section.stop_flag());
          if (r.stopped()) return StepEnd::stopped();
          const installs::InstallOutcome outcome = installs::classify_install(r);
          if (outcome.ok()) {
            section.log(QStringLiteral("  Installed %1").arg(app.name), QStringLiteral("success"));
            return StepEnd::ok();
          }
          return StepEnd::failed(output::failure_reason(
              outcome.message(), log_cut(section, QStringLiteral("  Failed: "), outcome.message(),
                                         QStringLiteral("error"))));
        },
        [&app](const Target& t) {
          return QStringLiteral("Installing %1 on %2...").arg(app.name, t.model);
        },
        /*rows_stay=*/true, /*keep=*/true);
    run.not_started(statuses, app.package);
    for (int i = 0; i < n_targets; ++i) {
      per_target[i].append(statuses[i]);
      if (statuses[i] == Status::Failed) failed[i] = true;
      if (statuses[i] == Status::NotStarted) ++not_started;
      if (statuses[i] == Status::Ok || statuses[i] == Status::Failed ||
          statuses[i] == Status::Stopped)
        ++result.attempted;
      if (statuses[i] == Status::Ok) ++result.installed;
    }
  }

  // Each row says how the whole job went on its tablet.
  int left_out = 0;  // targets on which some install was never started
  bool any_cut_short = false;
  for (int i = 0; i < n_targets; ++i) {
    const QList<Status>& mine = per_target[i];
    const bool some_not_started = mine.contains(Status::NotStarted);
    if (some_not_started) ++left_out;
    const bool cut = some_not_started || mine.contains(Status::Stopped);
    any_cut_short = any_cut_short || cut;
    Status row = Status::Ok;
    if (mine.contains(Status::Failed))
      row = Status::Failed;
    else if (!mine.isEmpty() && count_of(mine, Status::NotStarted) == mine.size())
      row = Status::NotStarted;
    else if (cut)
      row = Status::Stopped;
    run.final_row(i, row, row_reasons[i]);
  }

  run.say_not_started(left_out);
  const int total = result.attempted + not_started;
  if (total == 0) {
    reporter.log(QStringLiteral("\nNothing was cloned - no app could be read."),
                 QStringLiteral("error"));
    result.label = QStringLiteral("Nothing was cloned.");
    return result;
  }
  const bool all_ok = result.installed == total && unreadable.isEmpty();
  reporter.log(QStringLiteral("\nInstalled %1 of %2 app/device combination(s).")
                   .arg(result.installed)
                   .arg(total),
               all_ok ? QStringLiteral("success") : QStringLiteral("warn"));
  if (!unreadable.isEmpty())
    reporter.log(QStringLiteral("Could not read: %1.").arg(unreadable.join(QStringLiteral(", "))),
                 QStringLiteral("warn"));
  run.say_failed(failed);
  result.label = any_cut_short
                     ? QStringLiteral("Stopped.")
                     : QStringLiteral("Done. %1 of %2 installed.").arg(result.installed).arg(total);
  result.attempted = total;
  return result;
}

}  // namespace vek::jobs
