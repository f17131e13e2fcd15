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

void join_job(HANDLE job, const QProcess& proc) {
  HANDLE child = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE,
                             static_cast<DWORD>(proc.processId()));
  if (child) {
    AssignProcessToJobObject(job, child);
    CloseHandle(child);
  }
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

TiedChild::TiedChild(QProcess& proc, bool own_session) : proc_(proc), own_session_(own_session) {
  {
    std::lock_guard lock(g_children_mutex);
    ++g_starting;
  }
#if defined(Q_OS_WIN)
  proc.setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* a) { a->flags |= CREATE_NO_WINDOW; });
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

void TiedChild::started() {
  if (counted_) return;
  counted_ = true;
  pid_ = proc_.processId();
  std::lock_guard lock(g_children_mutex);
  --g_starting;
  if (pid_ <= 0) return;
  g_children[pid_] = own_session_;
#ifdef Q_OS_WIN
  // A child may start a program of its own before it joins; that one is not the tool's.
  if (const HANDLE job = tool_job()) join_job(job, proc_);
#endif
  // Started while the tool ends: it ends at once.
  if (g_ending) kill();
}

void TiedChild::kill() {
#ifdef Q_OS_UNIX
  if (own_session_ && pid_ > 0) kill_child(pid_, true);
#endif
  proc_.kill();
}

TiedChild::~TiedChild() {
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
  ProcessTree() = default;
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  ~ProcessTree() {
#ifdef Q_OS_WIN
    if (job_) CloseHandle(job_);
#endif
  }

  void prepare(QProcess& proc) {
    // A session and process group of its own, which kill() below ends as a whole.
    tied_.emplace(proc, true);
  }

  void adopt([[maybe_unused]] QProcess& proc) {
    tied_->started();
#ifdef Q_OS_WIN
    // Made after the child joined the tool's job and still empty, so it nests inside that one
    // (Windows 8 and later): ended here on a limit, and with the tool by the outer one.
    job_ = CreateJobObjectW(nullptr, nullptr);
    if (!job_) return;
    // Not ended when the handle closes: what a finished run started may go on until the tool
    // ends. A program that asks to break away may.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &info, sizeof(info));
    join_job(job_, proc);
#endif
  }

  void kill(QProcess& proc) {
#ifdef Q_OS_WIN
    if (job_) TerminateJobObject(job_, 1);
#endif
    tied_->kill();
    // Short, since a closing window gives every job 5 s for its records in all: a child stuck
    // in the kernel (USB I/O) dies when its I/O returns, and is not waited for meanwhile.
    proc.waitForFinished(KILL_WAIT_MS);
  }

 private:
  std::optional<TiedChild> tied_;
#ifdef Q_OS_WIN
  HANDLE job_ = nullptr;
#endif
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
  tree.adopt(proc);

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
