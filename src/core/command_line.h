#pragma once

#include <QString>
#include <QStringList>

// What the program's arguments ask for. Decided before any window or display is needed, so
// that --version and --help work over ssh and in scripts.
namespace vek::command_line {

enum class Action { Run, Version, Help, Unknown };

struct Parsed {
  Action action = Action::Run;
  QString unknown;  // the first argument not understood (Action::Unknown)
};

// `args` without the program's own name. Qt's own display options (-platform, -style, ...)
// are left for the toolkit and count as running.
Parsed parse(const QStringList& args);

// "Vek Provisioning Tool {version}"
QString version_text();
// The usage and the options, ending in a line break.
QString help_text();

// What to print, where, and the exit status for an action other than Run.
struct Reply {
  QString text;
  bool to_stderr = false;
  int status = 0;
};
Reply reply_for(const Parsed& parsed);

}  // namespace vek::command_line
