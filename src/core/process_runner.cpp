#include "process_runner.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_UNIX)
#include <signal.h>
#include <unistd.h>
#endif
#if defined(Q_OS_LINUX)
#include <sys/prctl.h>
#endif

namespace vek::process {

QList<QByteArray> LineSplitter::feed(QByteArrayView chunk) {
  QList<QByteArray> lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    after_cr_ = false;
    if (c == '\r' || c == '\n') {
      tail_.append(chunk.data() + start, i - start);
      lines.append(tail_);
      tail_.clear();
      after_cr_ = c == '\r';
      start = i + 1;
    }
  }
  tail_.append(chunk.data() + start, chunk.size() - start);
  return lines;
}

std::optional<QByteArray> LineSplitter::finish() {
  after_cr_ = false;
  if (tail_.isEmpty()) return std::nullopt;
  QByteArray line = std::move(tail_);
  tail_.clear();
  return line;
}

QString decode(QByteArrayView bytes) {
  return QString::fromUtf8(bytes);
}

bool program_found(const QString& program) {
  if (program.isEmpty()) return false;
  const bool has_dir = program.contains(QLatin1Char('/'))
#ifdef Q_OS_WIN
                       || program.contains(QLatin1Char('\\'))
#endif
      ;
  if (has_dir) return QFileInfo(program).isFile();
  return !QStandardPaths::findExecutable(program).isEmpty();
}

namespace {

#ifdef Q_OS_WIN
// The tool's own job object. Its handle is never closed here: the system closes it when the
// process ends, whichever way, and then ends every child still in it. What a child starts
// leaves it by itself (an adb server the watcher's adb starts must outlive the tool), unless
// the child is also in a run's own job, which keeps its whole tree.
HANDLE tool_job() {
  static const HANDLE job = [] {
    HANDLE h = CreateJobObjectW(nullptr, nullptr);
    if (!h) return HANDLE(nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                            JOB_OBJECT_LIMIT_BREAKAWAY_OK |
                                            JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof(info))) {
      CloseHandle(h);
      return HANDLE(nullptr);
    }
    return h;
  }();
  return job;
}

QString system_message() {
  return qt_error_string(static_cast<int>(GetLastError()));
}

// Why a child that could not be tied was ended; `why` says what failed.
QString not_tied(const QString& why) {
  return QStringLiteral("ended before it ran, since %1").arg(why);
}
#endif

// The children running now, by process id, with whether each leads a group of its own; how
// many are being started; whether the tool is in its last moment.
std::mutex g_children_mutex;
std::map<qint64, bool> g_children;
int g_starting = 0;
bool g_ending = false;

#ifdef Q_OS_UNIX
void kill_child(qint64 pid, bool own_session) {
  ::kill(own_session ? -static_cast<pid_t>(pid) : static_cast<pid_t>(pid), SIGKILL);
}
#endif

}  // namespace

std::optional<quintptr> thread_to_resume(const std::optional<SuspendedChild>& created,
                                         qint64 child_pid, qint64 thread_owner) {
  if (!created || created->main_thread == 0 || child_pid <= 0) return std::nullopt;
  if (created->process_id != child_pid || thread_owner != child_pid) return std::nullopt;
  return created->main_thread;
}

TiedChild::TiedChild(QProcess& proc, bool own_session) : proc_(proc), own_session_(own_session) {
  {
    std::lock_guard lock(g_children_mutex);
    ++g_starting;
  }
#if defined(Q_OS_WIN)
  // Suspended, the child runs no code, so starts nothing, until it is in the tool's jobs: a
  // launcher (pip's esptool.exe, py -3, an adb wrapper) would otherwise start its Python or its
  // adb outside them, out of reach of Stop, the limits and the tool's end.
  proc.setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments* a) {
    a->flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
    created_ = a->processInformation;
  });
#elif defined(Q_OS_LINUX)
  const pid_t tool = ::getpid();
  // Runs in the child between fork and exec: system calls only.
  proc.setChildProcessModifier([tool, own_session] {
    if (own_session) ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The tool may have died before the line above, and then no signal will come.
    if (::getppid() != tool) ::_exit(127);
  });
#elif defined(Q_OS_UNIX)
  if (own_session) proc.setChildProcessModifier([] { ::setsid(); });
#endif
}

bool TiedChild::started() {
  if (counted_) return tie_error_.isEmpty();
  counted_ = true;
  pid_ = proc_.processId();
  std::lock_guard lock(g_children_mutex);
  --g_starting;
#ifdef Q_OS_WIN
  if (pid_ > 0) g_children[pid_] = own_session_;
  // Under the lock: the tool's last moment either comes first, and the child is never resumed,
  // or finds it in the tool's job.
  if (!tie_and_resume()) {
    kill();
    return false;
  }
  return true;
#else
  if (pid_ <= 0) return true;
  g_children[pid_] = own_session_;
  // Started while the tool ends: it ends at once.
  if (g_ending) kill();
  return true;
#endif
}

#ifdef Q_OS_WIN
bool TiedChild::tie_and_resume() {
  if (pid_ <= 0) {
    tie_error_ = not_tied(QStringLiteral("its process id is unknown"));
    return false;
  }
  const HANDLE job = tool_job();
  if (!job) {
    tie_error_ = not_tied(QStringLiteral("the tool's job object could not be made"));
    return false;
  }
  const HANDLE child =
      OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid_));
  if (!child) {
    tie_error_ = not_tied(QStringLiteral("it could not be opened: %1").arg(system_message()));
    return false;
  }
  const auto join = [&](HANDLE into, const QString& what) {
    if (AssignProcessToJobObject(into, child)) return true;
    tie_error_ = not_tied(QStringLiteral("it could not join %1: %2").arg(what, system_message()));
    return false;
  };
  bool joined = join(job, QStringLiteral("the tool's job object"));
  if (joined && own_session_) {
    // Made after the child joined the tool's job and still empty, so it nests inside that one
    // (Windows 8 and later): ended by kill() with all the child started, and with the tool by
    // the outer one. Not ended when the handle closes: what a finished run started may go on
    // until the tool ends. A program that asks to break away may.
    own_job_ = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!own_job_ || !SetInformationJobObject(own_job_, JobObjectExtendedLimitInformation, &info,
                                              sizeof(info))) {
      tie_error_ = not_tied(
          QStringLiteral("its own job object could not be made: %1").arg(system_message()));
      joined = false;
    } else {
      joined = join(own_job_, QStringLiteral("a job object of its own"));
    }
  }
  CloseHandle(child);
  if (!joined) return false;
  // Started while the tool ends: it is killed without ever running.
  if (g_ending) {
    kill();
    return true;
  }
  // The main thread is kept from the create call rather than found by the child's process id:
  // CreateProcess hands back that very thread, with every right on it, where a lookup would
  // take a snapshot of every thread on the system and would have to guess once a debugger or a
  // security product has put a thread of its own into the waiting child. The structure is
  // Qt's, which keeps it and its handles until it has seen the child end, and a suspended child
  // cannot end by itself; it is read here, before the child is resumed.
  std::optional<SuspendedChild> created;
  if (const auto* info = static_cast<const PROCESS_INFORMATION*>(created_))
    created = SuspendedChild{static_cast<qint64>(info->dwProcessId),
                             reinterpret_cast<quintptr>(info->hThread)};
  const qint64 owner = created && created->main_thread
                           ? static_cast<qint64>(GetProcessIdOfThread(
                                 reinterpret_cast<HANDLE>(created->main_thread)))
                           : 0;
  const std::optional<quintptr> thread = thread_to_resume(created, pid_, owner);
  if (!thread) {
    tie_error_ = not_tied(QStringLiteral("its main thread is not known"));
    return false;
  }
  if (ResumeThread(reinterpret_cast<HANDLE>(*thread)) == static_cast<DWORD>(-1)) {
    tie_error_ = not_tied(QStringLiteral("it could not be resumed: %1").arg(system_message()));
    return false;
  }
  return true;
}
#endif

void TiedChild::kill() {
#if defined(Q_OS_WIN)
  if (own_job_) TerminateJobObject(static_cast<HANDLE>(own_job_), 1);
#elif defined(Q_OS_UNIX)
  if (own_session_ && pid_ > 0) kill_child(pid_, true);
#endif
  proc_.kill();
}

TiedChild::~TiedChild() {
#ifdef Q_OS_WIN
  // Never tied, so never resumed: it would wait, suspended and out of every job, for ever.
  if (!counted_ && proc_.state() != QProcess::NotRunning) proc_.kill();
  proc_.setCreateProcessArgumentsModifier({});
  if (own_job_) CloseHandle(static_cast<HANDLE>(own_job_));
#endif
  std::lock_guard lock(g_children_mutex);
  if (!counted_) --g_starting;
  if (pid_ > 0) g_children.erase(pid_);
}

bool end_every_child(int wait_ms) {
  {
    std::lock_guard lock(g_children_mutex);
    g_ending = true;
#if defined(Q_OS_WIN)
    if (const HANDLE job = tool_job()) TerminateJobObject(job, 1);
#elif defined(Q_OS_UNIX)
    for (const auto& [pid, own_session] : g_children) kill_child(pid, own_session);
#endif
  }
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    {
      std::lock_guard lock(g_children_mutex);
      if (g_children.empty() && g_starting == 0) return true;
    }
    if (waited.elapsed() >= wait_ms) return false;
    QThread::msleep(10);
  }
}

namespace {

// How long a killed child is waited for before it is left behind.
constexpr int KILL_WAIT_MS = 1000;

// The child and everything it starts, so that a limit ends them all: a stray grandchild must
// not outlive the run or keep our pipe open.
class ProcessTree {
 public:
  void prepare(QProcess& proc) {
    // A session and process group of its own (Windows: a job of its own), which kill() below
    // ends as a whole.
    tied_.emplace(proc, true);
  }

  // False when the child could not be tied to the tool; it is then killed, and why is in
  // tie_error().
  bool adopt() { return tied_->started(); }
  const QString& tie_error() const { return tied_->tie_error(); }

  void kill(QProcess& proc) {
    tied_->kill();
    // Short, since a closing window gives every job 5 s for its records in all: a child stuck
    // in the kernel (USB I/O) dies when its I/O returns, and is not waited for meanwhile.
    proc.waitForFinished(KILL_WAIT_MS);
  }

 private:
  std::optional<TiedChild> tied_;
};

Outcome run(const Command& command, const std::function<void(const QString&)>* on_line) {
  if (stop_asked(command.stop)) {
    Outcome stopped;
    stopped.end = End::Stopped;
    return stopped;
  }
  // On the heap, so that a child that outlives its kill can be left behind: QProcess's own
  // destructor would wait for it for half a minute.
  auto owned = std::make_unique<QProcess>();
  QProcess& proc = *owned;
  proc.setStandardInputFile(QProcess::nullDevice());
  proc.setProcessChannelMode(command.merged ? QProcess::MergedChannels
                                            : QProcess::SeparateChannels);
  if (!command.env.isEmpty()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = command.env.cbegin(); it != command.env.cend(); ++it)
      env.insert(it.key(), it.value());
    proc.setProcessEnvironment(env);
  }
  ProcessTree tree;
  tree.prepare(proc);
  proc.start(command.program, command.args);
  if (!proc.waitForStarted()) {
    Outcome failed;
    failed.start_error = proc.errorString();
    return failed;
  }
  if (!tree.adopt()) {
    // Never run untied: a launcher's child would be out of reach of Stop and the limits.
    tree.kill(proc);
    Outcome failed;
    failed.start_error = tree.tie_error();
    if (proc.state() != QProcess::NotRunning) (void)owned.release();
    return failed;
  }

  QByteArray out;
  QByteArray err;
  LineSplitter splitter;
  const auto take = [&](const QByteArray& chunk) {
    if (!on_line) {
      out += chunk;
      return;
    }
    for (const QByteArray& line : splitter.feed(chunk)) (*on_line)(decode(line));
  };
  const auto flush_tail = [&] {
    if (!on_line) return;
    if (auto line = splitter.finish()) (*on_line)(decode(*line));
  };

  QElapsedTimer total;
  total.start();
  QElapsedTimer silence;
  silence.start();
  std::optional<End> limit_hit;
  for (;;) {
    // Before anything else, so that a child that never stops printing can still be stopped.
    if (stop_asked(command.stop)) {
      limit_hit = End::Stopped;
      break;
    }
    const QByteArray o = proc.readAllStandardOutput();
    const QByteArray e = command.merged ? QByteArray() : proc.readAllStandardError();
    if (!o.isEmpty() || !e.isEmpty()) {
      silence.restart();
      err += e;
      take(o);
      continue;
    }
    // A program that has ended is done even when something it started still holds our pipe
    // (an adb server does): what it wrote is already here.
    if (proc.state() == QProcess::NotRunning) break;

    qint64 wait = command.stop ? STOP_POLL_MS : 1000;
    if (command.time_limit_ms > 0) {
      const qint64 left = command.time_limit_ms - total.elapsed();
      if (left <= 0) {
        limit_hit = End::TimedOut;
        break;
      }
      wait = std::min(wait, left);
    }
    if (command.silence_limit_ms > 0) {
      const qint64 left = command.silence_limit_ms - silence.elapsed();
      if (left <= 0) {
        limit_hit = End::Silent;
        break;
      }
      wait = std::min(wait, left);
    }
    if (on_line && command.flush_tail_after_ms > 0 && splitter.has_tail()) {
      const qint64 left = command.flush_tail_after_ms - silence.elapsed();
      if (left <= 0) {
        flush_tail();
        continue;
      }
      wait = std::min(wait, left);
    }
    const int ms = static_cast<int>(std::max<qint64>(wait, 1));
    // False also when the child closed its output but runs on; then wait for its exit instead
    // of spinning.
    if (!proc.waitForReadyRead(ms) && proc.state() != QProcess::NotRunning &&
        proc.bytesAvailable() == 0)
      proc.waitForFinished(std::min(ms, 200));
  }

  if (limit_hit) tree.kill(proc);
  take(proc.readAllStandardOutput());
  if (!command.merged) err += proc.readAllStandardError();
  flush_tail();

  Outcome outcome;
  outcome.out = decode(out);
  outcome.err = decode(err);
  if (limit_hit) {
    outcome.end = *limit_hit;
  } else if (proc.exitStatus() == QProcess::CrashExit) {
    outcome.end = End::Crashed;
  } else {
    outcome.end = End::Exited;
    outcome.exit_code = proc.exitCode();
  }
  if (proc.state() != QProcess::NotRunning) (void)owned.release();
  return outcome;
}

}  // namespace

Outcome run_captured(const Command& command) {
  return run(command, nullptr);
}

Outcome run_streamed(const Command& command, const std::function<void(const QString&)>& on_line) {
  const std::function<void(const QString&)> sink = on_line ? on_line : [](const QString&) {};
  return run(command, &sink);
}

}  // namespace vek::process
