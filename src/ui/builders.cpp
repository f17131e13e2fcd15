#include "builders.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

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

QHBoxLayout* label_row(QLabel* label, QPushButton* button) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(label, 1);
  row->addWidget(button, 0, Qt::AlignRight | Qt::AlignVCenter);
  return row;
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

QFrame* note_box(const QString& text, QWidget* parent) {
  QFrame* box = frame("note", parent);
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(14, 12, 14, 12);
  QLabel* l = label(text, theme::FONT_SM, "note", box);
  l->setWordWrap(false);
  lay->addWidget(l);
  return box;
}

void page_header(QVBoxLayout* page_layout, const QString& title, const QString& subtitle) {
  auto* header = new QVBoxLayout;
  header->setContentsMargins(20, 20, 20, 12);
  header->setSpacing(2);
  QLabel* t = label(title, theme::FONT_XL);
  t->setObjectName(QStringLiteral("page_title"));
  QLabel* s = label(subtitle, theme::FONT, "muted");
  s->setObjectName(QStringLiteral("page_subtitle"));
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
  row->setContentsMargins(20, 0, 20, 12);
  row->setSpacing(24);
  root->addLayout(row, 1);
  return row;
}

QWidget* scroll_column(QWidget* content, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(content);
  return scroll;
}

QFrame* column_frame(QVBoxLayout** layout, QWidget* parent) {
  QFrame* column = frame("transparent", parent);
  auto* lay = new QVBoxLayout(column);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  *layout = lay;
  return column;
}

QVBoxLayout* plain_column(QHBoxLayout* row) {
  QVBoxLayout* lay = nullptr;
  row->addWidget(column_frame(&lay, row->parentWidget()), 1);
  return lay;
}

QLabel* section_label(QVBoxLayout* column, const QString& text) {
  QLabel* l = label(text, theme::FONT_LG, nullptr, column->parentWidget());
  column->addWidget(l);
  column->addSpacing(8);
  return l;
}

DevicePanel* target_devices(QVBoxLayout* column, QWidget* parent) {
  section_label(column, QStringLiteral("STEP 2: Target devices"));
  auto* panel = new DevicePanel(parent, true);
  // Low enough that the hands-free box, the button and the progress line below it stay in view
  // at the window's minimum size; the panel takes the column's spare height above that.
  panel->setMinimumHeight(120);
  column->addWidget(panel, 1);
  column->addSpacing(16);
  return panel;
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

void repolish(QWidget* w) {
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

}  // namespace ui

}  // namespace vek
