#pragma once

#include <QList>
#include <QString>

#include "jobs/runner.h"
#include "theme.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace vek {

class DevicePanel;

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
// How many tablet rows a tablet page keeps in view at the window's smallest size.
inline constexpr int TABLET_ROWS_IN_VIEW = 4;

// A note box holding `text`, wrapped to the box's width: a single line break in `text` is read
// as a space, a blank line parts two paragraphs.
QFrame* note_box(const QString& text, QWidget* parent = nullptr);
QString reflowed(const QString& text);
// Title and subtitle at the top of a page, with the page's margins.
void page_header(QVBoxLayout* page_layout, const QString& title, const QString& subtitle);
// Lays out a page: its header, then the row for its two equal columns (20 from the sides,
// 12 + 12 between the columns). Returns that row.
QHBoxLayout* page_layout(QFrame* page, const QString& title, const QString& subtitle);
// A transparent scroll area around `content`, for a column that may outgrow the window: what
// does not fit scrolls rather than being cut or crushed. Made inside `parent` (the page), so
// that it is not moved into the page's styles afterwards.
QScrollArea* scroll_column(QWidget* content, QWidget* parent);
// A transparent column that scrolls, added to `row`; returns its zero-margin vertical layout.
QVBoxLayout* page_column(QHBoxLayout* row);
// A transparent frame with a zero-margin vertical layout, returned through `layout`.
QFrame* column_frame(QVBoxLayout** layout, QWidget* parent = nullptr);
// "STEP 2: Target devices" and a ticked-list device panel under it, added to `column`; the
// panel keeps TABLET_ROWS_IN_VIEW rows in view and takes the column's spare height.
DevicePanel* target_devices(QVBoxLayout* column, QWidget* parent);
// A step's label ("STEP 1: ...") with the 8 below it, added to `column`; returned so that it
// can name the control it stands over (QLabel::setBuddy).
QLabel* section_label(QVBoxLayout* column, const QString& text);
// The tablet app's card: its name and package, and under them the status line when asked for.
QFrame* product_card(QLabel** status_line = nullptr);
// The "  Stop" button of a page whose job can be stopped: hidden until offer_stop, and once
// pressed it asks `job` to stop and stays disabled.
QPushButton* stop_button(jobs::Job* job, QWidget* parent = nullptr);
// Shows the Stop button, enabled, as a job starts.
void offer_stop(QPushButton* stop);
// The progress bar (none: left out) over its line, and at their right the Stop button of the
// page's job.
QHBoxLayout* progress_row(QProgressBar* bar, QLabel* label, QPushButton* stop);
// An option menu (34 high, FONT) whose value is cut in the middle when the menu is narrower
// than it (the whole value is its tooltip); its list opens wide enough for every entry.
QComboBox* option_menu(QWidget* parent = nullptr);
// A check box whose text wraps to its width instead of being cut.
QCheckBox* wrapping_check_box(const QString& text, QWidget* parent = nullptr);
// Every widget under `root` (root first) in reading order: the order of the layouts they are
// laid out in (a grid row by row), a scroll area's content in its place, what no layout holds
// after what one does. Hidden and disabled widgets are listed too, in their places.
QList<QWidget*> reading_order(QWidget* root);
// Whether Tab may stop at `w` now: it takes focus by Tab, is shown and enabled.
bool takes_tab(const QWidget* w);

// Re-applies style rules after a property that a selector reads has changed.
void repolish(QWidget* w);
// Sets a button's icon from the shared loader; a missing icon leaves the text alone.
void set_icon(QPushButton* button, const QString& name, int size);

}  // namespace ui

}  // namespace vek
