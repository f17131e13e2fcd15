/*
 * Finds an esptool on the computer, builds its command lines, runs it and turns its output into
 * progress numbers, chip names and one-line failure reasons. In run_esptool, unless a runner is
 * passed in, run_esptool_process asks esptool_command for the program and streams its output into
 * an ESPStream, which cleans and keeps the lines and hands them to the callback; on failure,
 * failure_line picks the reason from the kept text. The program found is held once for the whole
 * process behind a mutex, and the silence limit is a separate atomic. The command lines use words
 * that esptool before 5 rejects, so such output is recognised and answered with an update message.
 */
#include "firmware/esptool.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace vek::firmware {

namespace {

const QRegularExpression& progress_re() {
  // The first group takes a percentage in parentheses, as in "(45 %)", the second one that follows
  // a closing bracket, as in "] 45.3%". A match fills just one of them, and printed_number picks
  // that one.
  static const QRegularExpression re(
      QStringLiteral("\\((\\d{1,3}(?:\\.\\d+)?)\\s*%\\)|\\]\\s*(\\d{1,3}(?:\\.\\d+)?)\\s*%"));
  return re;
}

const QRegularExpression& ansi_re() {
  // Matches terminal sequences such as the colour code ESC[0;32m: escape, an opening bracket,
  // parameters, then one letter.
  static const QRegularExpression re(QStringLiteral("\\x1b\\[[0-9;?]*[a-zA-Z]"));
  return re;
}

// "esptool v5.0.2" (5.x) or "esptool.py v4.7.0" (older releases).
const QRegularExpression& banner_re() {
  static const QRegularExpression re(QStringLiteral("^esptool(?:\\.py)?\\s+v(\\d+)((?:\\.\\d+)*)"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// An esptool before 5 rejects the hyphenated words of our command lines.
const QRegularExpression& old_usage_re() {
  static const QRegularExpression re(
      QStringLiteral("invalid choice: '(?:no-reset|flash-id|write-flash)'"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

// The text arrives in lower case, so a prefix with a capital in it would not match.
bool starts_with_any(const QString& lower, const QStringList& prefixes) {
  for (const QString& p : prefixes)
    if (lower.startsWith(p)) return true;
  return false;
}

// Non-blank trimmed lines of a text.
QStringList clean_lines(const QString& text) {
  QStringList out;
  // A lone carriage return ends a line too, so each redraw of a progress line becomes a line of
  // its own.
  for (const QString& raw : text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
    const QString line = raw.trimmed();
    if (!line.isEmpty()) out << line;
  }
  return out;
}

bool is_help_line(const QString& line) {
  return starts_with_any(line.toLower(), HELP_PREFIXES);
}

// Where esptool was found, built on first use so that no load order can reach it unmade. The
// lock guards the answer only: a search that starts a Python runs without it.
struct EsptoolSeam {
  QMutex mutex;
  // Unset means no answer is kept yet; set with an empty program means a search was made and found
  // nothing.
  std::optional<EsptoolCommand> command;
  std::function<EsptoolCommand()> search;  // a test's search in place of the system's
};
EsptoolSeam& esptool_seam() {
  static EsptoolSeam s;
  return s;
}

}  // namespace

// Either of two signs is enough: a banner with a major version below 5, so v4.7.0 is too old and
// v5.0.2 is not, or a usage error that rejects a hyphenated word. The second works even when no
// banner was printed.
bool esptool_too_old(const QString& output) {
  for (const QString& line : clean_lines(output)) {
    const auto m = banner_re().match(line);
    if (m.hasMatch() && m.captured(1).toInt() < 5) return true;
    if (old_usage_re().match(line).hasMatch()) return true;
  }
  return false;
}

QString old_esptool_message(const QString& output) {
  QString found;
  for (const QString& line : clean_lines(output)) {
    const auto m = banner_re().match(line);
    if (m.hasMatch()) {
      // The first two words of the banner are quoted, so the message names for example "esptool.py
      // v4.7.0"; without a banner the placeholder is filled with nothing.
      found = QStringLiteral(" (this computer has %1)").arg(line.section(QLatin1Char(' '), 0, 1));
      break;
    }
  }
  return QStringLiteral(
             "This tool needs esptool 5 or newer%1; update it with pip install --upgrade esptool.")
      .arg(found);
}

QString connect_failure_message(const QString& output) {
  // Asked first, because an old esptool's usage error would otherwise be reported as the reason
  // the board did not connect.
  if (esptool_too_old(output)) return old_esptool_message(output);
  QString last;
  for (const QString& line : clean_lines(output)) {
    const QString lower = line.toLower();
    if (starts_with_any(lower, NOISE_PREFIXES) || line.startsWith(QLatin1Char('('))) continue;
    if (is_help_line(line)) continue;
    // Overwritten by each later line that passes the filters, so the last such line is the reason.
    last = line;
  }
  return last.isEmpty() ? NO_REASON : last;
}

std::optional<QString> failure_line(const QString& text) {
  const QStringList lines = clean_lines(text);
  // A line in parentheses is the system's detail under esptool's own sentence, as on connect.
  for (auto it = lines.crbegin(); it != lines.crend(); ++it)
    if (!is_help_line(*it) && !it->startsWith(QLatin1Char('('))) return *it;
  return std::nullopt;
}

std::optional<QString> detect_chip(const QString& text) {
  // Case is ignored, and a text that names both chips answers ESP8266, since that is tested first.
  const QString upper = text.toUpper();
  if (upper.contains(ESP8266)) return ESP8266;
  if (upper.contains(ESP32)) return ESP32;
  return std::nullopt;
}

// The no-reset after the command leaves the chip in its loader, so a flash can follow without
// resetting it first.
QStringList detect_args(const QString& port) {
  return {QStringLiteral("--port"),  port,
          QStringLiteral("--baud"),  DETECT_BAUD,
          QStringLiteral("--after"), QStringLiteral("no-reset"),
          QStringLiteral("flash-id")};
}

QStringList required_files(const QString& chip) {
  const QString c = normalized_chip(chip);
  QStringList names;
  // Names come in the order of the OFFSETS rows, the same table flash_args reads, so the files
  // asked for here are the ones it looks up.
  for (const OffsetRow& row : OFFSETS)
    if (row.chip == c) names << row.file;
  if (names.isEmpty())
    throw std::invalid_argument(QStringLiteral("Unknown chip: %1").arg(chip).toStdString());
  return names;
}

QStringList flash_args(const QString& chip, const QString& port,
                       const QMap<QString, QString>& files, bool erase, bool reset_first) {
  const QString c = normalized_chip(chip);
  const bool known =
      std::any_of(OFFSETS.begin(), OFFSETS.end(), [&](const OffsetRow& r) { return r.chip == c; });
  if (!known)
    throw std::invalid_argument(QStringLiteral("Unknown chip: %1").arg(chip).toStdString());
  // Without a reset the chip must still be waiting in its loader from a detect; once it runs its
  // firmware, default-reset is needed to get it back there.
  const QString before = reset_first ? QStringLiteral("default-reset") : QStringLiteral("no-reset");
  // The order matters: options before write-flash belong to esptool itself, those after it to the
  // command, and the pairs of offset and path come last.
  QStringList args{QStringLiteral("--chip"),      c.toLower(),
                   QStringLiteral("--port"),      port,
                   QStringLiteral("--baud"),      FLASH_BAUD,
                   QStringLiteral("--before"),    before,
                   QStringLiteral("write-flash"), QStringLiteral("-z")};
  if (erase) args << QStringLiteral("--erase-all");
  for (const OffsetRow& row : OFFSETS) {
    if (row.chip != c) continue;
    // A name missing from the map gives an empty string, so an absent file and an empty path both
    // throw before a command line is returned.
    const QString path = files.value(row.file);
    if (path.isEmpty())
      throw std::invalid_argument(
          QStringLiteral("Missing %1 for %2").arg(row.file, c).toStdString());
    args << row.offset << path;
  }
  return args;
}

namespace {
std::optional<double> printed_number(const QString& line) {
  const auto m = progress_re().match(line);
  if (!m.hasMatch()) return std::nullopt;
  const QString number = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
  return number.toDouble();
}
}  // namespace

std::optional<double> extract_flash_percent(const QString& line) {
  const auto n = printed_number(line);
  if (!n) return std::nullopt;
  // The pattern accepts up to three whole digits, so the value is capped: 45.3 gives 0.453 and 120
  // gives 1.0.
  return std::min(*n / 100.0, 1.0);
}

std::optional<int> printed_percent(const QString& line) {
  const auto n = printed_number(line);
  if (!n) return std::nullopt;
  // Rounded down, so 99.9 gives 99, and 100 is reached only from a printed 100 or more.
  return static_cast<int>(std::min(std::floor(*n), 100.0));
}

// An unfinished tail waits in the splitter for a later write or for flush. The whole chunk is
// reported as taken, counted in QString units and not in UTF-8 bytes.
qsizetype ESPStream::write(const QString& chunk) {
  for (const QByteArray& piece : splitter_.feed(chunk.toUtf8())) emit_piece(process::decode(piece));
  return chunk.size();
}

void ESPStream::flush() {
  if (auto piece = splitter_.finish()) emit_piece(process::decode(*piece));
}

void ESPStream::emit_piece(const QString& piece) {
  QString line = piece;
  line.remove(ansi_re());
  line = line.trimmed();
  if (line.isEmpty()) return;
  // Stored before the callback runs, so a callback that throws does not lose the line.
  lines_ << line;
  if (line_cb_) line_cb_(line);
}

namespace {

QString esptool_in(const QStringList& dirs) {
  // QStandardPaths::findExecutable searches the system PATH when it is given no folders, so an
  // empty list has to stop here.
  if (dirs.isEmpty()) return {};
  for (const char* name : {"esptool", "esptool.py"}) {
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name), dirs);
    if (!found.isEmpty()) return found;
  }
  return {};
}

}  // namespace

QString find_esptool(const QString& path_env) {
  return esptool_in(path_env.split(QDir::listSeparator(), Qt::SkipEmptyParts));
}

namespace {

// Version numbers in a folder name ("Python312", "3.9"), for newest-first order.
QList<int> version_numbers(const QString& name) {
  static const QRegularExpression digits(QStringLiteral("\\d+"));
  QList<int> out;
  for (auto it = digits.globalMatch(name); it.hasNext();) out << it.next().captured().toInt();
  return out;
}

// Folders matching `pattern` (one * in the last part) under `parent`, newest version first.
QStringList versioned_dirs(const QString& parent, const QString& pattern, const QString& tail) {
  QStringList names =
      QDir(parent).entryList({pattern}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  // The lists compare number by number, so 3.12 comes before 3.9 and Python312 before Python39,
  // which a reverse sort by name would get wrong. A name without digits gives an empty list and
  // goes last.
  std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
    return version_numbers(a) > version_numbers(b);
  });
  QStringList out;
  for (const QString& name : names) {
    const QString dir = QDir(QDir(parent).filePath(name)).filePath(tail);
    if (QFileInfo(dir).isDir()) out << QDir::cleanPath(dir);
  }
  return out;
}

bool python_has_esptool(const QString& program, const QStringList& lead) {
  QProcess proc;
  // A group of its own: `python3` may be a wrapper script (pyenv) with children of its own.
  process::TiedChild tied(proc, true);
  // find_spec does not import the package, so the answer is quick.
  proc.start(program, lead + QStringList{QStringLiteral("-c"),
                                         QStringLiteral("import importlib.util, sys; sys.exit(0 "
                                                        "if importlib.util.find_spec('esptool') "
                                                        "else 1)")});
  // The waits bound a stuck Python: up to 5 s to start, 10 s to answer and 1 s more after the
  // kill.
  if (!proc.waitForStarted(5000)) return false;
  tied.started();
  if (!proc.waitForFinished(10000)) {
    tied.kill();
    proc.waitForFinished(1000);
    return false;
  }
  // The script exits with 0 when the package is found; a crash or another exit code counts as no.
  return proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0;
}

}  // namespace

QStringList pip_script_dirs(paths::Os os, const QProcessEnvironment& env, const QString& home,
                            const QString& root) {
  const QDir top(root);
  QStringList out;
  auto add = [&out](const QString& dir) {
    if (QFileInfo(dir).isDir()) out << QDir::cleanPath(dir);
  };
  switch (os) {
    case paths::Os::Windows: {
      const QString appdata = env.value(QStringLiteral("APPDATA"));
      // With APPDATA empty the path would be relative to the working folder.
      if (!appdata.isEmpty())
        out << versioned_dirs(QDir(appdata).filePath(QStringLiteral("Python")),
                              QStringLiteral("Python3*"), QStringLiteral("Scripts"));
      break;
    }
    case paths::Os::MacOS:
      out << versioned_dirs(QDir(home).filePath(QStringLiteral("Library/Python")),
                            QStringLiteral("3.*"), QStringLiteral("bin"));
      add(QDir(home).filePath(QStringLiteral(".local/bin")));
      add(top.filePath(QStringLiteral("opt/homebrew/bin")));
      add(top.filePath(QStringLiteral("usr/local/bin")));
      out << versioned_dirs(
          top.filePath(QStringLiteral("Library/Frameworks/Python.framework/Versions")),
          QStringLiteral("*"), QStringLiteral("bin"));
      break;
    case paths::Os::Other:
      add(QDir(home).filePath(QStringLiteral(".local/bin")));
      add(top.filePath(QStringLiteral("usr/local/bin")));
      break;
  }
  // The first of equal paths is kept, so the search order built above holds.
  out.removeDuplicates();
  return out;
}

std::optional<EsptoolCommand> find_esptool_command(paths::Os os, const QString& path_env,
                                                   const QStringList& script_dirs,
                                                   const Probe& probe) {
  // PATH goes first, then pip's script folders, then a Python that can run the module. The first
  // two only look for files; the probe is the costly step and comes last.
  const QString on_path = find_esptool(path_env);
  if (!on_path.isEmpty()) return EsptoolCommand{on_path, {}};
  for (const QString& dir : script_dirs) {
    const QString found = esptool_in({dir});
    if (!found.isEmpty()) return EsptoolCommand{found, {}};
  }
  const QStringList dirs = path_env.split(QDir::listSeparator(), Qt::SkipEmptyParts);
  // The empty list is caught for findExecutable's sake, as in esptool_in, and without a probe no
  // Python can be shown to have the package.
  if (dirs.isEmpty() || !probe) return std::nullopt;
  QList<QPair<QString, QStringList>> pythons{{QStringLiteral("python3"), {}}};
  if (os == paths::Os::Windows) pythons << qMakePair(QStringLiteral("py"), QStringList{"-3"});
  for (const auto& [name, lead] : pythons) {
    const QString program = QStandardPaths::findExecutable(name, dirs);
    // For py on Windows the lead -3 stays in front, giving the prefix "-3 -m esptool", which
    // run_esptool_process puts before its own arguments.
    if (program.isEmpty() || !probe(program, lead)) continue;
    return EsptoolCommand{program,
                          lead + QStringList{QStringLiteral("-m"), QStringLiteral("esptool")}};
  }
  return std::nullopt;
}

namespace {
EsptoolCommand system_search() {
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const auto found = find_esptool_command(
      paths::current_os(), env.value(QStringLiteral("PATH")),
      pip_script_dirs(paths::current_os(), env, QDir::homePath()), &python_has_esptool);
  // An empty program stands for not found, and esptool_command keeps that answer too instead of
  // searching again on each call.
  return found.value_or(EsptoolCommand{});
}
}  // namespace

EsptoolCommand esptool_command() {
  std::function<EsptoolCommand()> search;
  {
    QMutexLocker lock(&esptool_seam().mutex);
    if (esptool_seam().command) return *esptool_seam().command;
    // Copied under the lock, so the search can run after its release even if set_esptool_search
    // replaces the stored one meanwhile.
    search = esptool_seam().search;
  }
  // Asking a Python may take seconds on a slow machine; whoever else asks meanwhile is not held.
  const EsptoolCommand found = search ? search() : system_search();
  QMutexLocker lock(&esptool_seam().mutex);
  if (!esptool_seam().command) esptool_seam().command = found;  // a program set meanwhile wins
  return *esptool_seam().command;
}

void set_esptool_search(std::function<EsptoolCommand()> search) {
  QMutexLocker lock(&esptool_seam().mutex);
  // Dropping the kept command makes the next esptool_command search again, also after a miss.
  esptool_seam().command.reset();
  esptool_seam().search = std::move(search);
}

bool esptool_found_quickly() {
  QMutexLocker lock(&esptool_seam().mutex);
  if (esptool_seam().command) return !esptool_seam().command->program.isEmpty();
  if (esptool_seam().search) return false;  // a test's search answers, and it may take its time
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The empty Probe leaves out the Python step, so no Python is started while the mutex is held.
  const auto found =
      find_esptool_command(paths::current_os(), env.value(QStringLiteral("PATH")),
                           pip_script_dirs(paths::current_os(), env, QDir::homePath()), Probe{});
  if (found)
    esptool_seam().command = *found;  // a miss is not kept: the Python step may still find it
  return found.has_value();
}

QString esptool_program() {
  return esptool_command().program;
}

void set_esptool_program(const QString& program) {
  QMutexLocker lock(&esptool_seam().mutex);
  // Replaces whatever was found before, without a look at the disk; an empty name makes
  // run_esptool_process report that esptool is not installed.
  esptool_seam().command = EsptoolCommand{program, {}};
}

namespace {
std::atomic<int> g_silence_limit_ms{ESPTOOL_SILENCE_LIMIT_MS};
}

void set_esptool_silence_limit_ms(int ms) {
  // Zero or less restores the default. A run already started keeps the limit it loaded.
  g_silence_limit_ms.store(ms > 0 ? ms : ESPTOOL_SILENCE_LIMIT_MS);
}

Status run_esptool_process(const QStringList& args, ESPStream& out, const StopFlag& stop) {
  const EsptoolCommand command = esptool_command();
  const QString& program = command.program;
  if (program.isEmpty()) return fail(QStringLiteral("esptool is not installed."));
  process::Command run_as;
  run_as.program = program;
  run_as.args = command.prefix + args;
  run_as.merged = true;  // one pipe keeps the order as printed
  run_as.env = {{QStringLiteral("NO_COLOR"), QStringLiteral("1")},
                // Unbuffered, so standard output is not held back behind standard error.
                {QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1")},
                {QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8")}};
  // A hung esptool would otherwise keep the page busy until the tool is restarted.
  run_as.silence_limit_ms = g_silence_limit_ms.load();
  // A short silence stands for esptool's flush: a progress redraw without a line end is
  // handed on at once.
  run_as.flush_tail_after_ms = 30;
  run_as.stop = stop;
  // ESPStream cuts its input at line ends, so one is put back on each line; without it, successive
  // lines would run together in the splitter.
  const process::Outcome run = process::run_streamed(
      run_as, [&out](const QString& line) { out.write(line + QLatin1Char('\n')); });
  switch (run.end) {
    case process::End::Stopped:
      return stopped_error(QStringLiteral("Stopped"));
    case process::End::NotStarted:
      return fail(QStringLiteral("Could not start esptool: %1").arg(run.start_error));
    case process::End::TimedOut:
    case process::End::Silent:
      // At least 1 s is named, since a limit below 1000 ms would divide to 0.
      return fail(QStringLiteral("esptool printed nothing for %1 s and was stopped.")
                      .arg(qMax(1, run_as.silence_limit_ms / 1000)));
    case process::End::Crashed:
      return fail(QStringLiteral("esptool stopped unexpectedly."));
    case process::End::Exited:
      break;
  }
  if (run.exit_code == 0) return {};
  // esptool's own last error line already ends the text; only a silent exit needs words.
  if (out.lines().isEmpty()) return fail(QString::number(run.exit_code));
  return fail({});
}

Result<QString> run_esptool(const QStringList& args, const LineCb& line_cb, const Runner& runner,
                            const StopFlag& stop) {
  ESPStream stream(line_cb);
  Status run;
  try {
    run = runner ? runner(args, stream) : run_esptool_process(args, stream, stop);
  } catch (const std::exception& e) {
    run = fail(QString::fromUtf8(e.what()));
  } catch (...) {
    run = fail(QStringLiteral("esptool failed."));
  }
  // Flushed after a failure as well, and before the text is read, since the last error line may
  // have come without a line end.
  try {
    stream.flush();
  } catch (...) {
    // A failing line callback must not turn a finished run into an escape.
  }
  QString text = stream.text();
  if (run) return text;
  const QString words = run.error().trimmed();
  // The runner's words go last, where failure_line looks first. A silent exit with code 2 adds
  // "2", which becomes the reason; an exit after printed errors adds nothing, so the last fitting
  // printed line is used.
  if (!words.isEmpty()) text += QLatin1Char('\n') + words;
  Error error = fail(failure_line(text).value_or(NO_REASON), text);
  // The new error is built from text alone, so the stop mark is carried over for callers to tell a
  // stop from a failure.
  error.stopped = run.stopped();
  return error;
}

}  // namespace vek::firmware
