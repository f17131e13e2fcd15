#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "stop.h"

class QProcess;

// The one way the tool starts an outside program (adb, esptool): captured or streamed line by
// line, with a time limit and a silence limit that end the whole process tree, and no console
// window on Windows. Nothing here throws; every way a run can end is in its Outcome.
namespace vek::process {

// Cuts a byte stream into lines at CR, LF and CR LF (one line end, even when the CR and the LF
// arrive in different reads). The unfinished tail is kept until its end arrives or finish().
class LineSplitter {
 public:
  // The lines this chunk completes, without their line ends; empty lines included.
  QList<QByteArray> feed(QByteArrayView chunk);
  // The unfinished tail as a line of its own, if there is one; the splitter starts afresh.
  std::optional<QByteArray> finish();
  bool has_tail() const { return !tail_.isEmpty(); }

 private:
  QByteArray tail_;
  bool after_cr_ = false;  // a LF right after a CR ends no second line
};

// Bytes from a child as text: UTF-8, with every invalid byte read as U+FFFD, so one broken
// name never hides the rest of the output.
QString decode(QByteArrayView bytes);

struct Command {
  QString program;
  QStringList args;
  // Standard error joined into standard output, in the order the child wrote them.
  bool merged = false;
  // Variables set for the child on top of this process's environment.
  QMap<QString, QString> env;
  // 0 means no limit. The time limit bounds the whole run; the silence limit bounds each wait
  // for output (or, in a captured run with separate channels, for output on either channel).
  int time_limit_ms = 0;
  int silence_limit_ms = 0;
  // Streamed runs: an unfinished line is handed on as a line of its own after this much quiet
  // (0: only at a line end), for programs that redraw progress without ending the line.
  int flush_tail_after_ms = 0;
  // Asked at least every STOP_POLL_MS while the child runs; once true the whole process tree
  // is ended.
  StopFlag stop;
};

enum class End {
  Exited,      // ran to its end; see exit_code
  Crashed,     // ended by a signal or an unhandled fault
  TimedOut,    // the time limit passed; the process tree was ended
  Silent,      // the silence limit passed; the process tree was ended
  Stopped,     // the command's stop flag was raised; the process tree was ended
  NotStarted,  // could not be started; see start_error
};

struct Outcome {
  End end = End::NotStarted;
  int exit_code = -1;  // meaningful when end is Exited
  QString out;         // captured runs: standard output (both channels when merged), decoded
  QString err;         // captured runs with separate channels: standard error, decoded
  QString start_error;
};

// Runs the command to its end and hands back its output whole.
Outcome run_captured(const Command& command);

// Runs the command and calls `on_line` on the calling thread with each line (decoded, not
// trimmed, empty lines included) as soon as it is complete; the output is not kept.
Outcome run_streamed(const Command& command, const std::function<void(const QString&)>& on_line);

// Every child the tool starts ends with the tool, however the tool ends (closed, killed,
// crashed). Linux: the child asks the kernel for SIGKILL when the thread that started it ends,
// so a child must be waited for on the thread that started it. Windows: the child is created
// suspended and runs only once it is in a job object of the tool's, which kills its members when
// the tool's last handle to it closes; a program the child starts leaves that job by itself (an
// adb server). macOS has neither: there only an orderly end (end_every_child) ends the children.
//
// Made before start(), with the QProcess it ties and that outlives it; started() right after a
// successful start. With `own_session` the child also leads a session and process group of its
// own (Windows: a job of its own, joined before it runs, that keeps what it starts), so that its
// whole tree can be ended. While it lives the child is one of the tool's running children.
class TiedChild {
 public:
  explicit TiedChild(QProcess& proc, bool own_session = false);
  ~TiedChild();
  TiedChild(const TiedChild&) = delete;
  TiedChild& operator=(const TiedChild&) = delete;
  // Ties the child to the tool and lets it run. False when it could not be tied (Windows): it
  // has then been killed before it ran, and tie_error() says why.
  bool started();
  const QString& tie_error() const { return tie_error_; }
  // Kills the child, and its whole tree when it leads a group of its own.
  void kill();

 private:
  QProcess& proc_;
  bool own_session_;
  bool counted_ = false;  // started() has run
  qint64 pid_ = 0;
  QString tie_error_;
#ifdef Q_OS_WIN
  bool tie_and_resume();
  void* created_ = nullptr;  // the create call's PROCESS_INFORMATION, Qt's own
  void* own_job_ = nullptr;  // with own_session: the job that holds the child's whole tree
#endif
};

// What the create call handed back about a child it made suspended (Windows), read right after
// the start: the process it made and that process's main thread (0 when none came back).
struct SuspendedChild {
  qint64 process_id = 0;
  quintptr main_thread = 0;
};

// The thread to resume once a suspended child has joined its jobs: the main thread the create
// call handed back, and only when that call made the child now running (`child_pid`) and the
// system names that child as the thread's owner (`thread_owner`, 0 when it could not say).
// Nothing otherwise, and the child is ended: resuming a thread that is not its main one would
// leave the child waiting for ever, and one of another process would start that one.
std::optional<quintptr> thread_to_resume(const std::optional<SuspendedChild>& created,
                                         qint64 child_pid, qint64 thread_owner);

// The tool's last moment in an orderly end: kills every running child (its whole tree where it
// leads one) and waits up to `wait_ms` for their owners to see them end. False when one was
// still running then (a child stuck in the kernel dies when its I/O returns).
bool end_every_child(int wait_ms);

// Whether `program` names something that could be started (a path to a file, or a bare name
// found on PATH), so that "not found" can be told apart from "could not be started".
bool program_found(const QString& program);

}  // namespace vek::process
