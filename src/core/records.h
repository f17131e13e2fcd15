#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "result.h"

// The record of every job: one CSV file per day in the data folder, one row per tablet, board,
// or app and tablet, appended as each result is known.
namespace vek::records {

inline const QStringList COLUMNS{QStringLiteral("time"),   QStringLiteral("tool version"),
                                 QStringLiteral("action"), QStringLiteral("device"),
                                 QStringLiteral("model"),  QStringLiteral("subject"),
                                 QStringLiteral("result"), QStringLiteral("reason")};

struct Row {
  QDateTime time;  // local time; written in ISO 8601 with its offset
  QString version;
  QString action;  // install, device-owner, clone, flash
  QString device;
  QString model;
  QString subject;
  QString result;  // ok, failed, stopped, not started
  QString reason;  // empty on success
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
// together. Safe from any thread; rows of concurrent callers never mix.
Status append(const Row& row, const QString& dir = {});

// Says that a row was appended, from whichever thread wrote it: connect with a queued
// connection to read the records again on the UI thread.
class Notifier : public QObject {
  Q_OBJECT
 signals:
  void appended();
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
// Counts the tablets and boards of a day's rows. Each tablet or board counts once: by the last
// row of each of its steps (action and subject), so that a step done again after a failure
// counts as done. A tablet counts as prepared when every one of its steps ended ok, else as
// failed; a skipped step ("not started") is not ok.
DayCount count_rows(const QList<QStringList>& rows);
// count_rows of the day's file in `dir` (the records folder by default); nothing when there is
// none yet.
DayCount count_day(const QDate& day, const QString& dir = {});
// "Today: {n} tablet(s) prepared, {k} failed; {b} board(s) flashed, {f} failed."
QString today_text(const DayCount& count);

}  // namespace vek::records
