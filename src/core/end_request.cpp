#include "end_request.h"

#include <QCoreApplication>
#include <QObject>
#include <atomic>

#if defined(Q_OS_WIN)
#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QPointer>
#elif defined(Q_OS_UNIX)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#endif

namespace vek::end_request {

namespace {

std::atomic<bool> g_watching{false};

#if defined(Q_OS_WIN)

class SessionEnd final : public QAbstractNativeEventFilter {
 public:
  SessionEnd(QObject* owner, std::function<void()> on_end)
      : owner_(owner), on_end_(std::move(on_end)) {}

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (done_ || !owner_ || type != "windows_generic_MSG") return false;
    const MSG* msg = static_cast<const MSG*>(message);
    // Sent to every top-level window; wParam is FALSE when the end was called off.
    if (msg->message != WM_ENDSESSION || !msg->wParam) return false;
    done_ = true;
    on_end_();
    return false;  // the toolkit still sees it
  }

 private:
  QPointer<QObject> owner_;
  std::function<void()> on_end_;
  bool done_ = false;
};

#elif defined(Q_OS_UNIX)

// The signal handler only writes a byte; the event loop does the rest.
int g_pipe[2] = {-1, -1};

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

bool make_pipe() {
  if (::pipe(g_pipe) != 0) return false;
  for (const int fd : g_pipe) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // no child inherits it
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return true;
}

#endif

}  // namespace

void watch(QObject* owner, std::function<void()> on_end) {
  if (!owner || g_watching.exchange(true)) return;
#if defined(Q_OS_WIN)
  auto* filter = new SessionEnd(owner, std::move(on_end));
  QCoreApplication::instance()->installNativeEventFilter(filter);
#elif defined(Q_OS_UNIX)
  if (!make_pipe()) return;
  auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner,
                   [notifier, on_end = std::move(on_end)] {
                     char bytes[64];
                     while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
                     }
                     // One end is enough; later signals find it under way.
                     notifier->setEnabled(false);
                     on_end();
                   });
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    // Started with nohup, or in the background of a script: the starter asked for that.
    if (sig != SIGTERM && ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
#else
  Q_UNUSED(on_end);
#endif
}

}  // namespace vek::end_request
