#pragma once

// What a technician could not read on a window: a text wider than the room it is given, a
// control squeezed lower than its text, one cut by the window or by the frame around it, or two
// lying over each other. A column that scrolls may hide what is below its fold: that is not cut.

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QProgressBar>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace vek::test {

inline QString what(const QWidget* w) {
  QString text;
  if (const auto* label = qobject_cast<const QLabel*>(w))
    text = label->text();
  else if (const auto* button = qobject_cast<const QAbstractButton*>(w))
    text = button->text();
  else if (const auto* menu = qobject_cast<const QComboBox*>(w))
    text = menu->currentText();
  return QStringLiteral("%1 %2 \"%3\" %4x%5")
      .arg(QLatin1String(w->metaObject()->className()), w->objectName(), text.left(60))
      .arg(w->width())
      .arg(w->height());
}

// `w`'s rectangle in the coordinates of `outer`, one of its ancestors.
inline QRect rect_in(const QWidget* w, const QWidget* outer) {
  return {w->mapTo(outer, QPoint(0, 0)), w->size()};
}

// Whether `w` is a scroll area's viewport: what it shows may lie above or below it.
inline bool is_viewport(const QWidget* w) {
  const auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
  return area && area->viewport() == w;
}

// The part of `w` that can be seen, in the window's coordinates (empty: scrolled out of view).
inline QRect seen_part(const QWidget* w, const QWidget* window) {
  QRect seen = rect_in(w, window);
  for (const QWidget* up = w->parentWidget(); up && up != window->parentWidget();
       up = up->parentWidget())
    seen &= rect_in(up, window);
  return seen;
}

// Why `w` is cut by the window or a frame around it, or an empty text. Above or below a scroll
// area's viewport is out of view, not cut: only what the viewport shows of it counts further up.
inline QString cut_by(const QWidget* w, const QWidget* window) {
  QRect r = w->rect();
  const QWidget* at = w;
  for (const QWidget* up = w->parentWidget(); up; up = up->parentWidget()) {
    r.translate(at->pos());
    at = up;
    if (is_viewport(up)) {
      if (r.left() < 0 || r.right() >= up->width())
        return QStringLiteral("cut at the side by a scroll area");
      r &= up->rect();
      if (r.isEmpty()) return {};
    } else if (!up->rect().contains(r)) {
      return QStringLiteral("cut by %1 %2")
          .arg(QLatin1String(up->metaObject()->className()), up->objectName());
    }
    if (up == window) break;
  }
  return {};
}

// Why the text of `w` does not read whole in the room it has, or an empty text.
inline QString text_fault(const QWidget* w) {
  // Rows and menus that cut their text on purpose say it whole as their tooltip.
  if (w->property("elides").toBool()) {
    if (const auto* menu = qobject_cast<const QComboBox*>(w))
      return menu->toolTip() == menu->currentText() ? QString()
                                                    : QStringLiteral("no tooltip with its text");
    if (w->toolTip().isEmpty()) return QStringLiteral("cut without a tooltip");
    return {};
  }
  if (const auto* label = qobject_cast<const QLabel*>(w)) {
    if (label->text().isEmpty()) return {};
    const QFontMetrics fm = label->fontMetrics();
    const int room = label->contentsRect().width() - 2 * label->margin();
    if (label->wordWrap()) {
      static const QRegularExpression blanks(QStringLiteral("\\s+"));
      for (const QString& word : label->text().split(blanks, Qt::SkipEmptyParts))
        if (fm.horizontalAdvance(word) > room)
          return QStringLiteral("the word \"%1\" is wider than %2").arg(word).arg(room);
      if (label->height() < label->heightForWidth(label->width()))
        return QStringLiteral("lower than its %1 lines need")
            .arg(label->heightForWidth(label->width()));
      return {};
    }
    for (const QString& line : label->text().split(QLatin1Char('\n')))
      if (fm.horizontalAdvance(line) > room)
        return QStringLiteral("needs %1 wide, has %2").arg(fm.horizontalAdvance(line)).arg(room);
    if (label->height() < label->sizeHint().height())
      return QStringLiteral("needs %1 high").arg(label->sizeHint().height());
    return {};
  }
  if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
    if (button->hasHeightForWidth()) {
      if (button->width() < button->minimumSizeHint().width())
        return QStringLiteral("narrower than its longest word");
      if (button->height() < button->heightForWidth(button->width()))
        return QStringLiteral("lower than its lines need");
      return {};
    }
    const QSize need = button->sizeHint();
    if (button->width() < need.width() || button->height() < need.height())
      return QStringLiteral("needs %1x%2").arg(need.width()).arg(need.height());
    return {};
  }
  if (const auto* menu = qobject_cast<const QComboBox*>(w)) {
    const QSize need = menu->sizeHint();
    if (menu->width() < need.width() || menu->height() < menu->minimumSizeHint().height())
      return QStringLiteral("needs %1x%2").arg(need.width()).arg(need.height());
  }
  return {};
}

// Every visible label, button, check box and option menu of `window` that cannot be read whole,
// and every two such controls (or text fields, bars) that lie over each other; one line each.
inline QStringList unreadable(QWidget* window) {
  QStringList faults;
  QList<QWidget*> shown;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisible() || w->window() != window) continue;
    const bool text = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                      qobject_cast<QComboBox*>(w);
    const bool control = text || qobject_cast<QLineEdit*>(w) || qobject_cast<QProgressBar*>(w);
    if (!control) continue;
    // A combo box's own parts and a scroll area's are the box's business.
    if (qobject_cast<QComboBox*>(w->parentWidget())) continue;
    if (const auto* label = qobject_cast<QLabel*>(w); label && label->text().isEmpty()) continue;
    shown << w;
    if (!text) continue;
    if (const QString cut = cut_by(w, window); !cut.isEmpty())
      faults << what(w) + QStringLiteral(": ") + cut;
    if (const QString fault = text_fault(w); !fault.isEmpty())
      faults << what(w) + QStringLiteral(": ") + fault;
  }
  for (int i = 0; i < shown.size(); ++i)
    for (int k = i + 1; k < shown.size(); ++k) {
      if (shown[i]->isAncestorOf(shown[k]) || shown[k]->isAncestorOf(shown[i])) continue;
      const QRect both = seen_part(shown[i], window) & seen_part(shown[k], window);
      if (!both.isEmpty())
        faults << what(shown[i]) + QStringLiteral(" lies over ") + what(shown[k]);
    }
  return faults;
}

}  // namespace vek::test
