#include "theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

#include "paths.h"

namespace vek::theme {

namespace {

// Loads the bundled stand-ins for Segoe UI and Consolas where the system lacks them.
void install_fonts() {
  const QStringList families = QFontDatabase::families();
  const QDir fonts(paths::resource(QStringLiteral("assets/fonts")));
  QStringList sans, mono;
  for (const QString& file : fonts.entryList({"*.ttf", "*.otf"}, QDir::Files)) {
    const int id = QFontDatabase::addApplicationFont(fonts.filePath(file));
    if (id < 0) continue;
    const QStringList loaded = QFontDatabase::applicationFontFamilies(id);
    if (loaded.isEmpty()) continue;
    (file.contains(QStringLiteral("Mono"), Qt::CaseInsensitive) ? mono : sans) << loaded.first();
  }
  if (!families.contains(QStringLiteral("Segoe UI")) && !sans.isEmpty())
    QFont::insertSubstitutions(QStringLiteral("Segoe UI"), sans);
  if (!families.contains(QStringLiteral("Consolas")) && !mono.isEmpty())
    QFont::insertSubstitutions(QStringLiteral("Consolas"), mono);
}

}  // namespace

QFont font(const FontFace& face) {
  QFont f(QString::fromLatin1(face.family));
  f.setPixelSize(face.size);
  f.setBold(face.bold);
  if (QLatin1String(face.family) == QLatin1String("Consolas")) f.setStyleHint(QFont::Monospace);
  return f;
}

QColor color(const char* name) {
  return QColor(QString::fromLatin1(name));
}

QString style_sheet() {
  QString css = QStringLiteral(R"(
QWidget#App, QFrame#sidebar, QFrame#content { background: CANVAS; }
QFrame[role="page"], QFrame[role="transparent"] { background: transparent; border: none; }
QLabel { color: TEXT; background: transparent; }
QLabel[tone="muted"] { color: MUTED; }
QLabel[tone="muted_strong"] { color: MUTED_STRONG; }
QLabel[tone="note"] { color: NOTE_TEXT; }
QLabel[tone="danger"] { color: DANGER; }
QLabel[tone="danger_text"] { color: DANGER_TEXT; }
QLabel[tone="success"] { color: SUCCESS; }
QLabel[tone="primary"] { color: PRIMARY; }
QLabel[tone="warning"] { color: WARNING; }
QLabel[tone="info"] { color: INFO; }
QFrame[role="card"] { background: CARD; border: 1px solid HAIRLINE; border-radius: 10px; }
QFrame[role="card"][border="warning"] { border: 1px solid WARNING; }
QFrame[role="card"][border="danger"] { border: 1px solid DANGER_BORDER; }
QFrame[role="card"][border="success"] { border: 1px solid SUCCESS; }
QFrame[role="note"] { background: NOTE_BG; border: 1px solid NOTE_BORDER; border-radius: 10px; }
QFrame[role="danger"] { background: DANGER_BG; border: 1px solid DANGER_BORDER; border-radius: 10px; }
QFrame[role="hairline"] { background: HAIRLINE; border: none; }
QFrame#brand_mark { background: PRIMARY; border-radius: 10px; }
QLabel#brand_mark_text { color: ON_PRIMARY; }
QPushButton { border: 2px solid transparent; border-radius: 8px; padding: 0 10px; }
QPushButton[variant="primary"] { background: PRIMARY; color: ON_PRIMARY; }
QPushButton[variant="primary"]:hover { background: PRIMARY_ACTIVE; }
QPushButton[variant="primary"]:focus { border-color: ON_PRIMARY; }
QPushButton[variant="secondary"] { background: ELEVATED; color: TEXT; }
QPushButton[variant="secondary"]:hover { background: SECONDARY_HOVER; }
QPushButton[variant="secondary"]:focus { border-color: PRIMARY; }
QPushButton[variant="secondary"][small="true"] { border-radius: 6px; padding: 0 6px; }
QPushButton[variant="secondary"][icon_only="true"] { padding: 0; }
QPushButton[variant="secondary"][tone="muted_strong"] { color: MUTED_STRONG; }
QPushButton[variant="secondary"][tone="danger"] { color: DANGER; }
QPushButton:disabled { background: ELEVATED; color: MUTED; }
QPushButton[variant="nav"] { background: transparent; color: TEXT; text-align: left; padding-left: 12px; }
QPushButton[variant="nav"]:hover { background: ELEVATED; }
QPushButton[variant="nav"]:focus { border-color: PRIMARY; }
QPushButton[variant="nav"][selected="true"] { background: PRIMARY; color: ON_PRIMARY; }
QPushButton[variant="nav"][selected="true"]:hover { background: PRIMARY_ACTIVE; }
QPushButton[variant="nav"][selected="true"]:focus { border-color: ON_PRIMARY; }
QComboBox { background: CARD; color: TEXT; border: 1px solid SECONDARY_HOVER; border-radius: 8px; padding: 1px 10px; min-height: 30px; }
QComboBox:focus { border: 2px solid PRIMARY; padding: 0 9px; }
QComboBox:disabled { color: MUTED; border-color: HAIRLINE; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 30px;
  background: ELEVATED; border-top-right-radius: 8px; border-bottom-right-radius: 8px; }
QComboBox::drop-down:hover { background: SECONDARY_HOVER; }
QComboBox::down-arrow { image: url(:/vek/arrow.png); width: 10px; height: 10px; }
QComboBox QAbstractItemView { background: CARD; color: TEXT; border: 1px solid HAIRLINE;
  selection-background-color: ELEVATED; selection-color: TEXT; outline: none; }
QCheckBox, QRadioButton { color: TEXT; spacing: 8px; background: transparent; border-radius: 4px; }
QCheckBox:focus, QRadioButton:focus { color: PRIMARY; background: ELEVATED; }
QCheckBox::indicator { width: 16px; height: 16px; border: 2px solid MUTED; border-radius: 4px; background: transparent; }
QCheckBox::indicator:hover { border-color: PRIMARY_ACTIVE; }
QCheckBox::indicator:checked { background: PRIMARY; border-color: PRIMARY; image: url(:/vek/check.png); }
QCheckBox::indicator:checked:hover { background: PRIMARY_ACTIVE; border-color: PRIMARY_ACTIVE; }
QRadioButton::indicator { width: 16px; height: 16px; border: 2px solid MUTED; border-radius: 10px; background: transparent; }
QRadioButton::indicator:hover { border-color: PRIMARY_ACTIVE; }
QRadioButton::indicator:checked { border: 5px solid PRIMARY; width: 10px; height: 10px; background: ON_PRIMARY; }
QRadioButton::indicator:checked:hover { border-color: PRIMARY_ACTIVE; }
QProgressBar { background: ELEVATED; border: none; border-radius: 4px; min-height: 8px; max-height: 8px; }
QProgressBar::chunk { background: PRIMARY; border-radius: 4px; }
QLineEdit { background: CARD; color: TEXT; border: 1px solid HAIRLINE; border-radius: 8px; padding: 0 10px; min-height: 32px; }
QLineEdit:focus { border-color: PRIMARY; }
QLineEdit:disabled { color: MUTED; }
QPlainTextEdit#LogBox { background: CANVAS; color: TEXT; border: 1px solid HAIRLINE; border-radius: 8px; padding: 4px; }
QPlainTextEdit[role="command"] { background: CANVAS; color: PRIMARY; border: 1px solid HAIRLINE; border-radius: 8px; padding: 4px; }
QPlainTextEdit#LogBox:focus, QPlainTextEdit[role="command"]:focus { border: 2px solid PRIMARY; padding: 3px; }
QScrollArea { background: transparent; border: none; }
QListView#app_scroll { background: transparent; border: none; }
QSplitter::handle { background: transparent; }
QSplitter::handle:hover { background: ELEVATED; }
QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: ELEVATED; border-radius: 3px; min-height: 24px; }
QScrollBar::handle:vertical:hover { background: SECONDARY_HOVER; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QMessageBox { background: CARD; }
QToolTip { background: CARD; color: TEXT; border: 1px solid HAIRLINE; }
)");
  const std::pair<QLatin1String, const char*> names[] = {
      {QLatin1String("CANVAS"), CANVAS},
      {QLatin1String("CARD"), CARD},
      {QLatin1String("ELEVATED"), ELEVATED},
      {QLatin1String("HAIRLINE"), HAIRLINE},
      {QLatin1String("PRIMARY"), PRIMARY},
      {QLatin1String("PRIMARY_ACTIVE"), PRIMARY_ACTIVE},
      {QLatin1String("ON_PRIMARY"), ON_PRIMARY},
      {QLatin1String("TEXT"), TEXT},
      {QLatin1String("MUTED"), MUTED},
      {QLatin1String("MUTED_STRONG"), MUTED_STRONG},
      {QLatin1String("SUCCESS"), SUCCESS},
      {QLatin1String("DANGER"), DANGER},
      {QLatin1String("WARNING"), WARNING},
      {QLatin1String("INFO"), INFO},
      {QLatin1String("NOTE_BG"), NOTE_BG},
      {QLatin1String("NOTE_BORDER"), NOTE_BORDER},
      {QLatin1String("NOTE_TEXT"), NOTE_TEXT},
      {QLatin1String("DANGER_BG"), DANGER_BG},
      {QLatin1String("DANGER_BORDER"), DANGER_BORDER},
      {QLatin1String("DANGER_TEXT"), DANGER_TEXT},
      {QLatin1String("SECONDARY_HOVER"), SECONDARY_HOVER},
  };
  // One pass over the words (runs of letters, digits and underscores): a word that is a whole
  // name becomes its colour, so no name is ever replaced inside a longer one. Twenty regular
  // expressions did the same at a cost the start-up could see.
  const auto word_char = [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); };
  QString out;
  out.reserve(css.size());
  for (qsizetype i = 0; i < css.size();) {
    if (!word_char(css[i])) {
      out += css[i++];
      continue;
    }
    qsizetype end = i;
    while (end < css.size() && word_char(css[end])) ++end;
    const QStringView word = QStringView(css).mid(i, end - i);
    const char* value = nullptr;
    for (const auto& [name, colour] : names)
      if (word == name) value = colour;
    if (value)
      out += QLatin1String(value);
    else
      out += word;
    i = end;
  }
  return out;
}

void install() {
  install_fonts();
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  p.setColor(QPalette::Window, color(CANVAS));
  p.setColor(QPalette::WindowText, color(TEXT));
  p.setColor(QPalette::Base, color(CARD));
  p.setColor(QPalette::AlternateBase, color(ELEVATED));
  p.setColor(QPalette::Text, color(TEXT));
  p.setColor(QPalette::Button, color(ELEVATED));
  p.setColor(QPalette::ButtonText, color(TEXT));
  p.setColor(QPalette::BrightText, color(PRIMARY));
  p.setColor(QPalette::Highlight, color(PRIMARY));
  p.setColor(QPalette::HighlightedText, color(ON_PRIMARY));
  p.setColor(QPalette::PlaceholderText, color(MUTED));
  p.setColor(QPalette::ToolTipBase, color(CARD));
  p.setColor(QPalette::ToolTipText, color(TEXT));
  p.setColor(QPalette::Link, color(PRIMARY));
  p.setColor(QPalette::Light, color(ELEVATED));
  p.setColor(QPalette::Mid, color(HAIRLINE));
  p.setColor(QPalette::Dark, color(CANVAS));
  p.setColor(QPalette::Shadow, color(CANVAS));
  p.setColor(QPalette::Disabled, QPalette::Text, color(MUTED));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, color(MUTED));
  p.setColor(QPalette::Disabled, QPalette::WindowText, color(MUTED));
  QApplication::setPalette(p);
  QApplication::setFont(font(FONT));
  qApp->setStyleSheet(style_sheet());
}

}  // namespace vek::theme
