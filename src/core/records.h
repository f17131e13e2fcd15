#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "result.h"

// The record of every job: one CSV file per day in the data folder, one row per tablet, board,
// or app and tablet, appended as each result is known.
namespace vek::records {

// "port" came last, after the others: files begun before it have rows of the first eight, and
// they are read as they always were.
inline const QStringList COLUMNS{
    QStringLiteral("time"),   QStringLiteral("tool version"), QStringLiteral("action"),
    QStringLiteral("device"), QStringLiteral("model"),        QStringLiteral("subject"),
    QStringLiteral("result"), QStringLiteral("reason"),       QStringLiteral("port")};
// The fields of a row written before the port was kept.
inline constexpr int FIELDS_BEFORE_PORT = 8;

struct Row {
  QDateTime time;  // local time; written in ISO 8601 with its offset
  QString version;
  QString action;  // install, device-owner, clone, flash
  QString device;
  QString model;
  QString subject;
  QString result;     // ok, failed, stopped, not started
  QString reason;     // empty on success
  QString port = {};  // a board's serial port when the row was written; empty for a tablet
};

// The records folder: "records" in the data folder.
QString folder();
// The day's file: folder()/YYYY-MM-DD.csv for the local date.
QString file_for(const QDate& day, const QString& dir);

// One field as RFC 4180 writes it: quoted when it holds a comma, a quote or a line break, with
// quotes doubled.
QString quote(const QString& field);
// What a field becomes in the file before quoting: control characters other than TAB, CR and
// LF are left out, and a text that a spreadsheet would take for a formula (it begins with '=',
// '+', '-' or '@') gets a leading apostrophe, so that it is shown as text and never run.
QString safe_cell(const QString& field);
// One line of the file, CR LF included; every field made safe and quoted.
QByteArray row_line(const Row& row);
// Appends `row` to the file of its day in `dir` (the records folder by default), writing the
// header first when the file is new, and flushes it to the system before returning. A file
// whose last row has no line break (edited by hand) gets one first, so rows are never glued
// together. A file begun with the older header of eight columns keeps it; its new rows carry
// the port after them. Safe from any thread; rows of concurrent callers never mix. A row that
// cannot be written is remembered for its day (see lost_row).
Status append(const Row& row, const QString& dir = {});
// Why the last row of `day` that this run could not write to `dir` (the records folder by
// default) was lost, if one was: that day's count is short.
std::optional<QString> lost_row(const QDate& day, const QString& dir = {});

// Says that a row was appended, or could not be, from whichever thread tried: connect with a
// queued connection to read the records again on the UI thread.
class Notifier : public QObject {
  Q_OBJECT
 signals:
  void appended();
  void not_written();
};
Notifier* notifier();

// The fields of each line of a record file's text (quoted fields with doubled quotes, CR LF or
// LF line ends), the header line included.
QList<QStringList> parse(const QByteArray& text);

// What one day's records say of the bench.
struct DayCount {
  int prepared = 0;  // tablets whose every step ended ok
  int tablets_failed = 0;
  int flashed = 0;  // boards whose flash ended ok
  int boards_failed = 0;

  friend bool operator==(const DayCount&, const DayCount&) = default;
};
// Counts the tablets and boards of a day's rows (with the header or without it; rows of eight
// fields or nine). Each tablet or board counts once.
// A tablet counts as prepared when, for each step it was given (its action and, for a clone,
// the app: the package that begins the subject, whatever version follows it), its last row is
// ok; else as failed. A skipped step ("not started") is not ok.
// A board counts as flashed when its last row is ok. Rows that name it by its port, written
// before its MAC address was known, are its own once a row names a MAC seen on that port.
DayCount count_rows(const QList<QStringList>& rows);
// count_rows of the day's file in `dir` (the records folder by default): nothing counted when
// there is no file yet, and a sentence saying why when the records cannot be read.
Result<DayCount> read_day(const QDate& day, const QString& dir = {});
// read_day, counting nothing when the records cannot be read.
DayCount count_day(const QDate& day, const QString& dir = {});
// "Today: {n} tablet(s) prepared, {k} failed; {b} board(s) flashed, {f} failed."
QString today_text(const DayCount& count);

inline const QString UNREADABLE_DAY = QStringLiteral("Today: the records could not be read.");
inline const QString LOST_ROW_NOTE = QStringLiteral("A record could not be written: see the log.");
// What the Bench card says of a day, and why when something went wrong.
struct DayLine {
  QString text;
  QString tip;  // the reasons, one a line; empty when all is well
};
// today_text of the count, or UNREADABLE_DAY when the records could not be read; then, on a
// line of its own, LOST_ROW_NOTE when a row of the day could not be written. The tip holds the
// reasons.
DayLine day_line(const Result<DayCount>& read, const std::optional<QString>& lost);

}  // namespace vek::records
