#pragma once

#include <QList>
#include <QString>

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

// How many boards the ESP Flasher detects and writes at the same time; with 1 it is the page
// for one board at a time. Offered, kept and saved like the tablets' choice.
inline const QList<int> BOARDS_AT_ONCE_CHOICES{1, 2, 4, 8};
inline constexpr int DEFAULT_BOARDS_AT_ONCE = 1;
int boards_at_once();
Status set_boards_at_once(int n);

}  // namespace vek::preferences
