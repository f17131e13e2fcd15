#include "builders.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>

#include "config.h"
#include "device_panel.h"
#include "icons.h"

namespace vek {

namespace ui {

QLabel* label(const QString& text, const theme::FontFace& font, const char* tone, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(theme::font(font));
  l->setTextFormat(Qt::PlainText);
  if (tone) l->setProperty("tone", QString::fromLatin1(tone));
  return l;
}

QFrame* frame(const char* role, QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setProperty("role", QString::fromLatin1(role));
  f->setAttribute(Qt::WA_StyledBackground, true);
  return f;
}

void set_icon(QPushButton* button, const QString& name, int size) {
  const QIcon icon = icons().get(name, size);
  if (icon.isNull()) return;
  button->setIcon(icon);
  button->setIconSize(QSize(size, size));
}

QPushButton* primary_button(const QString& text, const QString& icon, int icon_size, int height,
                            QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("variant", QStringLiteral("primary"));
  b->setFont(theme::font(height >= 46 ? theme::FONT_LG : theme::FONT));
  b->setFixedHeight(height);
  b->setCursor(Qt::PointingHandCursor);
  if (!icon.isEmpty()) set_icon(b, icon, icon_size);
  return b;
}

QPushButton* secondary_button(const QString& text, const QString& icon, int icon_size, int height,
                              const theme::FontFace& font, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("variant", QStringLiteral("secondary"));
  if (height <= 28) b->setProperty("small", true);
  b->setFont(theme::font(font));
  b->setFixedHeight(height);
  b->setCursor(Qt::PointingHandCursor);
  if (!icon.isEmpty()) set_icon(b, icon, icon_size);
  return b;
}

QPushButton* stop_button(jobs::Job* job, QWidget* parent) {
  QPushButton* b =
      secondary_button(QStringLiteral("  Stop"), QString(), 14, 28, theme::FONT_SM, parent);
  b->setObjectName(QStringLiteral("stop_btn"));
  b->setVisible(false);
  b->setToolTip(QStringLiteral("Stop (Esc)"));
  b->setAccessibleDescription(QStringLiteral("Stops the running job"));
  QObject::connect(b, &QPushButton::clicked, b, [b, job] {
    job->stop();
    b->setEnabled(false);
  });
  return b;
}

void offer_stop(QPushButton* stop) {
  stop->setEnabled(true);
  stop->show();
}

QProgressBar* progress_bar(QWidget* parent) {
  auto* p = new QProgressBar(parent);
  p->setRange(0, 1000);
  p->setValue(0);
  p->setTextVisible(false);
  p->setFixedHeight(8);
  return p;
}

void set_fraction(QProgressBar* bar, double fraction) {
  bar->setValue(qRound(qBound(0.0, fraction, 1.0) * 1000));
}

double fraction(const QProgressBar* bar) {
  return bar->value() / 1000.0;
}

QString reflowed(const QString& text) {
  // A single line break only shows where a wide card would end its line; a blank line parts two
  // paragraphs and stays.
  QString out = text;
  out.replace(QStringLiteral("\n\n"), QStringLiteral("\x01"));
  out.replace(QLatin1Char('\n'), QLatin1Char(' '));
  out.replace(QLatin1Char('\x01'), QStringLiteral("\n\n"));
  return out;
}

QFrame* note_box(const QString& text, QWidget* parent) {
  QFrame* box = frame("note", parent);
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(14, 12, 14, 12);
  QLabel* l = label(reflowed(text), theme::FONT_SM, "note", box);
  l->setWordWrap(true);
  lay->addWidget(l);
  return box;
}

void page_header(QVBoxLayout* page_layout, const QString& title, const QString& subtitle) {
  auto* header = new QVBoxLayout;
  // Tighter than the body's margins: at the smallest window every line of height goes to the
  // rows a page lists.
  header->setContentsMargins(20, 12, 20, 6);
  header->setSpacing(0);
  QLabel* t = label(title, theme::FONT_XL);
  t->setObjectName(QStringLiteral("page_title"));
  QLabel* s = label(subtitle, theme::FONT, "muted");
  s->setObjectName(QStringLiteral("page_subtitle"));
  // A subtitle longer than a narrow window goes on over two lines.
  s->setWordWrap(true);
  header->addWidget(t);
  header->addWidget(s);
  page_layout->addLayout(header);
}

QHBoxLayout* page_layout(QFrame* page, const QString& title, const QString& subtitle) {
  auto* root = new QVBoxLayout(page);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  page_header(root, title, subtitle);
  auto* row = new QHBoxLayout;
  // No margin below: the splitter's handle under the page keeps it apart from the log.
  row->setContentsMargins(20, 0, 20, 0);
  row->setSpacing(24);
  root->addLayout(row, 1);
  return row;
}

QScrollArea* scroll_column(QWidget* content, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(QStringLiteral("page_column"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The area itself is no stop for Tab: the controls in it are, and it scrolls to each.
  scroll->setFocusPolicy(Qt::NoFocus);
  // The two columns share the page evenly whatever they hold, so a label that grows during a
  // job never moves the line between them.
  scroll->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  scroll->setWidget(content);
  return scroll;
}

namespace {

// A column's content. In a scroll area it is made as high as its controls need at the least for
// the width it has (not as high as they would like), so that a panel or a list that stretches
// shares what the column has beyond that, and the column scrolls only when even that does not
// fit.
class ColumnFrame : public QFrame {
 public:
  using QFrame::QFrame;
  int heightForWidth(int width) const override {
    return layout() ? layout()->totalMinimumHeightForWidth(width) : QFrame::heightForWidth(width);
  }
};

}  // namespace

QFrame* column_frame(QVBoxLayout** layout, QWidget* parent) {
  QFrame* column = new ColumnFrame(parent);
  column->setProperty("role", QStringLiteral("transparent"));
  column->setAttribute(Qt::WA_StyledBackground, true);
  auto* lay = new QVBoxLayout(column);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  *layout = lay;
  return column;
}

QVBoxLayout* page_column(QHBoxLayout* row) {
  QVBoxLayout* lay = nullptr;
  QFrame* column = column_frame(&lay, row->parentWidget());
  row->addWidget(scroll_column(column, row->parentWidget()), 1);
  return lay;
}

QLabel* section_label(QVBoxLayout* column, const QString& text) {
  QLabel* l = label(text, theme::FONT_LG, nullptr, column->parentWidget());
  l->setWordWrap(true);
  column->addWidget(l);
  column->addSpacing(4);
  return l;
}

DevicePanel* target_devices(QVBoxLayout* column, QWidget* parent) {
  section_label(column, QStringLiteral("STEP 2: Target devices"));
  auto* panel = new DevicePanel(parent, true);
  panel->show_at_least(TABLET_ROWS_IN_VIEW);
  column->addWidget(panel, 1);
  column->addSpacing(8);
  return panel;
}

QHBoxLayout* progress_row(QProgressBar* bar, QLabel* label, QPushButton* stop) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* stack = new QVBoxLayout;
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(4);
  if (bar) stack->addWidget(bar);
  stack->addWidget(label);
  row->addLayout(stack, 1);
  // Beside the bar and its line, about their height: showing it moves nothing on the page.
  row->addWidget(stop, 0, Qt::AlignVCenter);
  return row;
}

// A check box whose text goes on over as many lines as its width needs.
class WrapCheckBox : public QCheckBox {
 public:
  WrapCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    const int room = std::max(1, width - chrome().width());
    const QRect lines =
        fontMetrics().boundingRect(QRect(0, 0, room, 100000), Qt::AlignLeft, wrapped(room));
    return std::max(chrome().height(), first_line().top() + lines.height());
  }
  QSize minimumSizeHint() const override {
    // The longest word on a line of its own.
    int word = 0;
    for (const QString& w : text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
      word = std::max(word, fontMetrics().horizontalAdvance(w));
    return {chrome().width() + word, chrome().height()};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    // The background (the band that marks the focus) behind every line.
    QStyleOption whole;
    whole.initFrom(this);
    painter.drawPrimitive(QStyle::PE_Widget, whole);
    QStyleOptionButton opt = option();
    // The box and the focus mark on the first line; the text below flows to the width.
    opt.text.clear();
    opt.rect.setHeight(chrome().height());
    painter.drawControl(QStyle::CE_CheckBox, opt);
    // The text as the style draws a check box's label (in its focus colour too), broken into
    // the lines the width allows.
    const QRect first = first_line();
    QStyleOptionButton label = option();
    label.rect = QRect(first.left(), first.top(), width() - first.left(), height() - first.top());
    label.text = wrapped(label.rect.width());
    label.rect.setHeight(
        fontMetrics().boundingRect(label.rect, Qt::AlignLeft, label.text).height());
    painter.drawControl(QStyle::CE_CheckBoxLabel, label);
  }
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

 private:
  QStyleOptionButton option() const {
    QStyleOptionButton opt;
    initStyleOption(&opt);
    return opt;
  }
  // The text with a line break wherever a line `room` wide ends.
  QString wrapped(int room) const {
    QTextLayout layout(text(), font());
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(wrap);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(room);
      lines << text().mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines.join(QLatin1Char('\n'));
  }
  // Where the text's first line goes: beside the box, centred on it.
  QRect first_line() const {
    QStyleOptionButton one = option();
    one.rect.setHeight(chrome().height());
    const QRect contents = style()->subElementRect(QStyle::SE_CheckBoxContents, &one, this);
    const int top = contents.top() + (contents.height() - fontMetrics().height()) / 2;
    return {contents.left(), top, contents.width(), fontMetrics().height()};
  }
  // The box, the gap after it and the frame around, for one line of text.
  QSize chrome() const {
    const QStyleOptionButton opt = option();
    return style()->sizeFromContents(QStyle::CT_CheckBox, &opt, QSize(0, fontMetrics().height()),
                                     this);
  }
};

// An option menu whose value gives way to a narrow column: it is cut in the middle (the whole
// of it is the tooltip), and the list opens as wide as its longest entry.
class ElidingMenu : public QComboBox {
 public:
  explicit ElidingMenu(QWidget* parent) : QComboBox(parent) {
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(8);
    setProperty("elides", true);
    connect(this, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { setToolTip(text); });
  }

  void showPopup() override {
    int widest = 0;
    for (int i = 0; i < count(); ++i)
      widest = std::max(widest, view()->fontMetrics().horizontalAdvance(itemText(i)));
    // Room for the entry's padding and a scroll bar beside it.
    view()->setMinimumWidth(widest + 40);
    QComboBox::showPopup();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    opt.currentText =
        fontMetrics().elidedText(opt.currentText, Qt::ElideMiddle, std::max(0, field.width() - 2));
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
  }
};

QComboBox* option_menu(QWidget* parent) {
  auto* menu = new ElidingMenu(parent);
  menu->setFont(theme::font(theme::FONT));
  menu->setFixedHeight(34);
  return menu;
}

QCheckBox* wrapping_check_box(const QString& text, QWidget* parent) {
  auto* box = new WrapCheckBox(text, parent);
  box->setFont(theme::font(theme::FONT));
  return box;
}

QFrame* product_card(QLabel** status_line) {
  const config::Product& product = config::PRODUCT;
  QFrame* card = frame("card");
  card->setObjectName(QStringLiteral("product_card"));
  auto* lay = new QVBoxLayout(card);
  lay->setContentsMargins(14, 12, 14, 12);
  lay->setSpacing(0);
  lay->addWidget(label(product.name, theme::CARD_TITLE_FONT));
  lay->addSpacing(2);
  lay->addWidget(label(product.package, theme::MONO, "muted"));
  if (status_line) {
    lay->addSpacing(6);
    *status_line = label(QString(), theme::FONT_SM, "muted_strong");
    lay->addWidget(*status_line);
  }
  return card;
}

namespace {

struct Walk {
  QList<QWidget*> order;
  QSet<const QWidget*> seen;
};

void add_in_reading_order(QWidget* w, Walk& out);

// The widgets a layout holds, in its order: a grid's by row, then column.
void add_layout(QLayout* layout, Walk& out) {
  struct Placed {
    int row = 0, column = 0, index = 0;
    QLayoutItem* item = nullptr;
  };
  QList<Placed> items;
  auto* grid = qobject_cast<QGridLayout*>(layout);
  for (int i = 0; i < layout->count(); ++i) {
    Placed p{0, 0, i, layout->itemAt(i)};
    if (grid) {
      int row_span = 0, column_span = 0;
      grid->getItemPosition(i, &p.row, &p.column, &row_span, &column_span);
    }
    items.append(p);
  }
  std::stable_sort(items.begin(), items.end(), [](const Placed& a, const Placed& b) {
    return std::tie(a.row, a.column) < std::tie(b.row, b.column);
  });
  for (const Placed& p : items) {
    if (QWidget* w = p.item->widget())
      add_in_reading_order(w, out);
    else if (QLayout* inner = p.item->layout())
      add_layout(inner, out);
  }
}

void add_in_reading_order(QWidget* w, Walk& out) {
  if (out.seen.contains(w)) return;
  out.seen.insert(w);
  out.order.append(w);
  // A control that takes Tab is one stop; what it is made of is its own business.
  if (w->focusPolicy() & Qt::TabFocus) return;
  if (auto* area = qobject_cast<QScrollArea*>(w)) {
    if (area->widget()) add_in_reading_order(area->widget(), out);
    return;
  }
  if (auto* split = qobject_cast<QSplitter*>(w))
    for (int i = 0; i < split->count(); ++i) add_in_reading_order(split->widget(i), out);
  if (QLayout* layout = w->layout()) add_layout(layout, out);
  for (QObject* child : w->children())
    if (auto* cw = qobject_cast<QWidget*>(child); cw && !cw->isWindow())
      add_in_reading_order(cw, out);
}

}  // namespace

QList<QWidget*> reading_order(QWidget* root) {
  Walk out;
  add_in_reading_order(root, out);
  return out.order;
}

bool takes_tab(const QWidget* w) {
  return (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled() && !w->focusProxy();
}

void repolish(QWidget* w) {
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

}  // namespace ui

}  // namespace vek
