#pragma once

#include <QList>
#include <QMargins>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

#include "result.h"

// The technician's choices that outlive a run, kept in an ini file in the data folder.
namespace vek::preferences {

// How many tablets a job works on at the same time; the choices the Bench card offers.
inline const QList<int> TABLETS_AT_ONCE_CHOICES{1, 2, 4, 8};
inline constexpr int DEFAULT_TABLETS_AT_ONCE = 1;

// The ini file: "settings.ini" in the data folder.
QString settings_path();

// The saved choice, or the default when none (or an unknown value) is saved.
int tablets_at_once();
// Saves the choice. When the file cannot be written the choice holds for this run only, and
// the answer says why (e.g. "could not write {path}: Is a directory").
Status set_tablets_at_once(int n);

// Says that a choice changed (emitted by its setter, on the setter's thread), so that what
// works by the choice follows it at once.
class Notifier : public QObject {
  Q_OBJECT
 signals:
  void tablets_at_once_changed();
};
Notifier* notifier();

// How many boards the ESP Flasher detects and writes at the same time; with 1 it is the page
// for one board at a time. Offered, kept and saved like the tablets' choice.
inline const QList<int> BOARDS_AT_ONCE_CHOICES{1, 2, 4, 8};
inline constexpr int DEFAULT_BOARDS_AT_ONCE = 1;
int boards_at_once();
Status set_boards_at_once(int n);

// Where the window was when the tool last closed, kept in the section [window].
struct WindowPlace {
  QRect normal;            // its place when not maximised, in screen coordinates
  bool maximized = false;  // it was maximised
  int page = 0;            // the page shown, in sidebar order
  int log_height = 0;      // the process log's height as the technician left it; 0: the default

  friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};
// The saved place, or none at the first start (or when what is saved is not a place).
std::optional<WindowPlace> window_place();
Status set_window_place(const WindowPlace& place);

// Whether a window at `place` can be seen and moved on one of `screens` (their available
// areas): a stretch of its top edge, where the title bar is, lies on a single screen. A place
// left by a monitor that is gone no longer does.
bool place_visible(const QRect& place, const QList<QRect>& screens);

// Where and how large the window opens.
struct Opening {
  QRect place;            // in screen coordinates
  QSize minimum;          // the least size it may be made
  bool restored = false;  // the saved place was taken (its page and log go with it)
};
// The saved place when one of `screens` (their available areas) shows it, else `preferred`
// centred on `primary`; either way no larger than the area of the screen it opens on (a saved
// place from a larger desktop never opens past it) and inside it. The least size is `least`, or
// that area where it is smaller (a laptop at 150 %), so that the whole window can be seen.
Opening opening(const std::optional<WindowPlace>& saved, const QList<QRect>& screens,
                const QRect& primary, const QSize& preferred, const QSize& least);

// A window at `client` whose frame (title bar, borders) is `frame`, made to fit `area` frame and
// all: no larger, and moved inside it. Its least size is `least` or less, to match.
QRect fit_window(const QRect& client, const QMargins& frame, const QRect& area);
QSize least_size(const QSize& least, const QMargins& frame, const QRect& area);

// The process log's height until the technician sizes it: `usual`, less what a window lower than
// `least_window` lacks, down to `least_log`, so that a small screen keeps room for the page.
int usual_log_height(int window_height, int least_window, int usual, int least_log);

}  // namespace vek::preferences
