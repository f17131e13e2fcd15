/*
 * Decides from the arguments whether the program should run, and otherwise what to print and which
 * exit status to use. parse yields a Parsed, which reply_for turns into a Reply; printing and
 * exiting are left to the caller.
 */
#include "command_line.h"

#include "config.h"

namespace vek::command_line {

namespace {

// The toolkit's own options, which QApplication takes out of the arguments itself. Those in
// the first list are followed by a value.
const QStringList QT_OPTIONS_WITH_VALUE{
    QStringLiteral("-platform"),        QStringLiteral("-platformpluginpath"),
    QStringLiteral("-platformtheme"),   QStringLiteral("-plugin"),
    QStringLiteral("-qwindowgeometry"), QStringLiteral("-qwindowicon"),
    QStringLiteral("-qwindowtitle"),    QStringLiteral("-display"),
    QStringLiteral("-style"),           QStringLiteral("-stylesheet"),
    QStringLiteral("-session")};
const QStringList QT_FLAGS{QStringLiteral("-reverse"), QStringLiteral("-widgetcount"),
                           QStringLiteral("-nograb"), QStringLiteral("-dograb"),
                           QStringLiteral("-sync")};

}  // namespace

// The first argument that is not the toolkit's settles the result, so "--help --version" gives
// Help and "--bogus --help" gives Unknown. If none is left over, the default Parsed means Run.
Parsed parse(const QStringList& args) {
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == QLatin1String("--version") || a == QLatin1String("-v")) return {Action::Version, {}};
    if (a == QLatin1String("--help") || a == QLatin1String("-h")) return {Action::Help, {}};
    if (QT_FLAGS.contains(a)) continue;
    // "-style=fusion" and "-style fusion" are both the toolkit's.
    const QString name = a.section(QLatin1Char('='), 0, 0);
    if (QT_OPTIONS_WITH_VALUE.contains(name)) {
      // With "-style fusion" the value is the next argument and is stepped over; with
      // "-style=fusion" it is already part of this one.
      if (name == a) ++i;
      // When the value is missing, the index has passed the end and control falls through to
      // Unknown; `a` still refers to the option itself.
      if (i < args.size()) continue;
    }
    return {Action::Unknown, a};
  }
  return {};
}

QString version_text() {
  return QStringLiteral("Vek Provisioning Tool %1").arg(config::VERSION);
}

QString help_text() {
  return QStringLiteral(
      "Usage: vek-provisioning-tool [option]\n"
      "\n"
      "Prepares rental Android tablets and their ESP relay boards. With no option it opens\n"
      "its window.\n"
      "\n"
      "Options:\n"
      "  -h, --help     Show this help and exit.\n"
      "  -v, --version  Show the version and exit.\n");
}

Reply reply_for(const Parsed& parsed) {
  switch (parsed.action) {
    case Action::Run:
      return {};
    case Action::Version:
      return {version_text() + QLatin1Char('\n'), false, 0};
    case Action::Help:
      return {help_text(), false, 0};
    case Action::Unknown:
      // An unknown option prints the usage to stderr with status 2, unlike a requested help text.
      return {QStringLiteral("vek-provisioning-tool: unknown option '%1'\n\n").arg(parsed.unknown) +
                  help_text(),
              true, 2};
  }
  return {};
}

}  // namespace vek::command_line
