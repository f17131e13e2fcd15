#pragma once

#include <QDateTime>
#include <QFrame>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QPlainTextEdit>
#include <QString>
#include <QTextCharFormat>
#include <QWaitCondition>
#include <optional>

#include "adb.h"
#include "device_service.h"
#include "jobs/runner.h"
#include "theme.h"

class QAbstractButton;
class QBoxLayout;
class QHBoxLayout;
class QButtonGroup;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace vek {

namespace test {
struct Probe;  // tests read state that no widget shows through it
}

// Loads icon pictures by name and size, once per size for the whole run.
class IconManager {
 public:
  explicit IconManager(QString root = {});  // empty root: the resource root, read lazily

  // The icon as a size x size picture, or a null icon when it cannot be had.
  QIcon get(const QString& name, int size = 18);

 private:
  QString root_;
  QHash<QPair<QString, int>, QIcon> cache_;
};

// The one shared icon loader.
IconManager& icons();

// The process log: append-only, time-stamped, coloured by kind, writable from any thread.
class LogBox : public QPlainTextEdit {
  Q_OBJECT
 public:
  struct Line {
    QString message;
    QString kind;
  };

  explicit LogBox(QWidget* parent = nullptr);

  // Safe from any thread. A worker that runs far ahead of the window waits here until the
  // backlog has been shown, so that no single append stalls the window for long.
  void log(const QString& message, const QString& kind = {});

  // Sinks that put a job's log lines here; `record_as` names the job in the record file.
  jobs::Sinks job_sinks(const QString& record_as = {});

  static constexpr int MAX_BACKLOG = 250;
  void clear();

  // Lines appended since start or the last clear, in order (UI thread).
  QList<Line> lines() const { return lines_; }

 private:
  struct Pending {
    QTime time;
    QString message;
    QString kind;
  };
  void drain();
  QTextCharFormat format_for(const QString& kind) const;

  QMutex mutex_;
  QWaitCondition drained_;
  QList<Pending> pending_;
  bool drain_posted_ = false;
  QList<Line> lines_;
};

// While one of these lives, device panels and pages built on this thread follow `service`
// instead of reading the device list themselves. The window holds one while it builds its
// pages; a page built without one reads the list once and changes only on Refresh.
class LiveDevicesScope {
 public:
  explicit LiveDevicesScope(device_service::DeviceService* service);
  ~LiveDevicesScope();
  LiveDevicesScope(const LiveDevicesScope&) = delete;
  LiveDevicesScope& operator=(const LiveDevicesScope&) = delete;

  // The service of the innermost scope, or null.
  static device_service::DeviceService* current();

 private:
  device_service::DeviceService* previous_;
};

// The card in which a tablet page lists the ready devices and the technician ticks targets.
class DevicePanel : public QFrame {
  Q_OBJECT
 public:
  static inline const QString TITLE = QStringLiteral("Connected Devices");
  static inline const QString EMPTY_TEXT =
      QStringLiteral("No devices found. Plug a tablet in over USB.");

  // multi: a check box per device; otherwise one shared choice (radio buttons). Inside a
  // LiveDevicesScope the panel follows that service; otherwise it reads the list once, here.
  explicit DevicePanel(QWidget* parent, bool multi = true);

  // The Refresh button's action: reads the devices again off the UI thread and, when the list
  // arrives, shows it with every row ticked (in single-choice mode the first row chosen). A
  // press while a read is under way does nothing.
  void refresh();
  // Whether a Refresh read is under way.
  bool reading() const { return read_job_.running(); }

  // Follows each list `service` publishes (null: stop following), starting with its latest.
  void follow(device_service::DeviceService* service);

  // Shows `all` less the excluded serial. tick_all: every row ticked, as after Refresh;
  // otherwise rows already listed keep their tick and new ones come ticked.
  void show_devices(const QList<adb::DeviceRecord>& all, bool tick_all);
  // Shows the last list again under the current excluded serial, every row ticked; no adb.
  void relist();
  // A serial the list must not show (none: show all); applied at the next refresh, relist or
  // update.
  void set_exclude_serial(const std::optional<QString>& serial) { exclude_serial_ = serial; }

  // The ticked devices in list order, as a list of the caller's own.
  QList<adb::DeviceRecord> get_selected() const;

  const bool multi;

 private:
  friend struct test::Probe;

  void clear_rows();
  void show_empty();  // the empty-list text in the list

  std::optional<QString> exclude_serial_;
  // The devices shown, in adb's order.
  QList<adb::DeviceRecord> devices_;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_layout_ = nullptr;
  QLabel* status_label_ = nullptr;
  QButtonGroup* choice_ = nullptr;
  // One button per shown device, parallel to `devices_`: two tablets that report the same
  // serial still keep a tick each.
  QList<QAbstractButton*> rows_;
  QWidget* empty_ = nullptr;
  QList<adb::DeviceRecord> all_;  // the last list received, before the exclusion
  bool listed_ = false;           // a list has been shown
  jobs::Job read_job_;
  QMetaObject::Connection follow_;
};

// Small builders for the recurring shapes, so every page looks the same.
namespace ui {

QLabel* label(const QString& text, const theme::FontFace& font, const char* tone = nullptr,
              QWidget* parent = nullptr);
QFrame* frame(const char* role, QWidget* parent = nullptr);  // card, note, danger, transparent
QPushButton* primary_button(const QString& text, const QString& icon, int icon_size,
                            int height = 46, QWidget* parent = nullptr);
QPushButton* secondary_button(const QString& text, const QString& icon, int icon_size, int height,
                              const theme::FontFace& font, QWidget* parent = nullptr);
// Determinate bars run from 0 to 1000 so that fractions keep three digits.
QProgressBar* progress_bar(QWidget* parent = nullptr);
void set_fraction(QProgressBar* bar, double fraction);  // clamped to 0..1
double fraction(const QProgressBar* bar);
// A note box holding `text` (lines joined by line breaks).
QFrame* note_box(const QString& text, QWidget* parent = nullptr);
// Title and subtitle at the top of a page, with the page's margins.
void page_header(QVBoxLayout* page_layout, const QString& title, const QString& subtitle);
// Lays out a page: its header, then the row for its two equal columns (20 from the sides,
// 12 from the bottom, 12 + 12 between the columns). Returns that row.
QHBoxLayout* page_layout(QFrame* page, const QString& title, const QString& subtitle);
// A transparent scroll area around `content`, for a column that may outgrow the window.
QWidget* scroll_column(QWidget* content);
// A plain transparent column added to `row`; returns its zero-margin vertical layout.
QVBoxLayout* plain_column(QHBoxLayout* row);
// A transparent frame with a zero-margin vertical layout, returned through `layout`.
QFrame* column_frame(QVBoxLayout** layout, QWidget* parent = nullptr);
// "STEP 2: Target devices" and a ticked-list device panel under it, added to `column` with the
// 16 below; the panel is returned.
DevicePanel* target_devices(QVBoxLayout* column, QWidget* parent);
// A step's label ("STEP 1: ...") with the 8 below it, added to `column`.
void section_label(QVBoxLayout* column, const QString& text);
// The tablet app's card: its name and package, and under them the status line when asked for.
QFrame* product_card(QLabel** status_line = nullptr);
// The "  Stop" button of a page whose job can be stopped: hidden until offer_stop, and once
// pressed it asks `job` to stop and stays disabled.
QPushButton* stop_button(jobs::Job* job, QWidget* parent = nullptr);
// Shows the Stop button, enabled, as a job starts.
void offer_stop(QPushButton* stop);
// A row holding `label` and, at its right end, `button`.
QHBoxLayout* label_row(QLabel* label, QPushButton* button);
// Re-applies style rules after a property that a selector reads has changed.
void repolish(QWidget* w);
// Sets a button's icon from the shared loader; a missing icon leaves the text alone.
void set_icon(QPushButton* button, const QString& name, int size);

}  // namespace ui

}  // namespace vek
