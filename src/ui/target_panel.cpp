#include "target_panel.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QVBoxLayout>
#include <algorithm>

#include "builders.h"
#include "jobs/targets.h"
#include "theme.h"

namespace vek {

namespace {

// A row's name gives way to its state: it may shrink to its box and an ellipsis, and then
// shows as much of the name as fits, cut in the middle (the whole name is its tooltip).
template <class Base, QStyle::ContentsType Contents, QStyle::SubElement Text,
          QStyle::ControlElement Control>
class ElidedButton : public Base {
 public:
  explicit ElidedButton(const QString& text) : Base(text) {
    this->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Cut on purpose: the whole text is the tooltip.
    this->setProperty("elides", true);
  }

  QSize minimumSizeHint() const override {
    QStyleOptionButton opt;
    this->initStyleOption(&opt);
    opt.text = QStringLiteral("\u2026");
    const QFontMetrics fm = this->fontMetrics();
    return this->style()->sizeFromContents(
        Contents, &opt, QSize(fm.horizontalAdvance(opt.text), fm.height()), this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionButton opt;
    this->initStyleOption(&opt);
    const int room = this->style()->subElementRect(Text, &opt, this).width();
    // Elided as the user reads it: '&&' is one '&' on screen.
    QString plain = opt.text;
    plain.replace(QStringLiteral("&&"), QStringLiteral("&"));
    QString shown = this->fontMetrics().elidedText(plain, Qt::ElideMiddle, room);
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    opt.text = shown;
    painter.drawControl(Control, opt);
  }
};

using ElidedCheckBox =
    ElidedButton<QCheckBox, QStyle::CT_CheckBox, QStyle::SE_CheckBoxContents, QStyle::CE_CheckBox>;
using ElidedRadioButton = ElidedButton<QRadioButton, QStyle::CT_RadioButton,
                                       QStyle::SE_RadioButtonContents, QStyle::CE_RadioButton>;

// A label that gives way the same way.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override {
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + contentsMargins().left() +
                contentsMargins().right(),
            QLabel::minimumSizeHint().height()};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRect room = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, room.width());
    style()->drawItemText(&painter, room, int(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
  }
};

}  // namespace

TargetPanel::TargetPanel(QWidget* parent, Texts texts, bool multi)
    : QFrame(parent), multi(multi), texts_(std::move(texts)) {
  setProperty("role", QStringLiteral("card"));
  setAttribute(Qt::WA_StyledBackground, true);
  clock_.start();

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);

  // The card's own chrome is kept tight: at the window's smallest size its height goes to rows.
  header_ = new QHBoxLayout;
  header_->setContentsMargins(12, 8, 12, 2);
  QLabel* title = ui::label(texts_.title, theme::FONT_LG);
  title->setObjectName(QStringLiteral("panel_title"));
  header_->addWidget(title);
  header_->addStretch();
  lay->addLayout(header_);

  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The rows take Tab, not the area around them.
  scroll_->setFocusPolicy(Qt::NoFocus);
  auto* list = new QWidget;
  list_layout_ = new QVBoxLayout(list);
  list_layout_->setContentsMargins(4, 0, 4, 0);
  list_layout_->setSpacing(ROW_SPACING);
  list_layout_->addStretch();
  scroll_->setWidget(list);
  // However small the card, one row shows and the others scroll into view.
  show_at_least(1);
  auto* list_box = new QVBoxLayout;
  list_box->setContentsMargins(8, 0, 8, 2);
  list_box->addWidget(scroll_);
  lay->addLayout(list_box, 1);

  status_label_ = ui::label(QString(), theme::FONT_SM, "muted");
  status_label_->setObjectName(QStringLiteral("status_label"));
  status_label_->setAlignment(Qt::AlignHCenter);
  status_label_->setWordWrap(true);
  auto* status_box = new QVBoxLayout;
  status_box->setContentsMargins(12, 0, 12, 6);
  status_box->addWidget(status_label_);
  lay->addLayout(status_box);
}

void TargetPanel::add_header_button(QPushButton* button) {
  header_->addWidget(button);
}

int TargetPanel::row_height() {
  // A row is as high as its check box (its state label is smaller), as the style draws it now.
  ElidedCheckBox probe(QStringLiteral("X"));
  probe.setFont(theme::font(theme::FONT));
  probe.ensurePolished();
  return probe.sizeHint().height();
}

void TargetPanel::show_at_least(int rows) {
  rows = std::max(rows, 1);
  scroll_->setMinimumHeight(rows * row_height() + (rows - 1) * ROW_SPACING);
}

void TargetPanel::show_rows(const QList<Row>& rows, bool tick_all) {
  forget_departed(rows);
  rows_ = rows;
  message_.reset();
  if (tick_all) {
    unticked_.clear();
    chosen_.reset();
  }
  render();
}

void TargetPanel::show_message(const QString& text, const char* tone) {
  message_ = std::make_pair(text, QString::fromLatin1(tone));
  render();
}

QStringList TargetPanel::selected_ids() const {
  QStringList ids;
  for (const Row& r : rows_) {
    if (!r.ready) continue;
    if (multi ? !unticked_.contains(r.id) : chosen_ == r.id) ids.append(r.id);
  }
  return ids;
}

void TargetPanel::forget_departed(const QList<Row>& rows) {
  const qint64 now = clock_.elapsed();
  QSet<QString> listed;
  for (const Row& r : rows) listed.insert(r.id);
  // A target back after a long absence starts afresh, as one that stays away loses its state.
  for (auto it = gone_.begin(); it != gone_.end();) {
    const bool back = listed.contains(it.key());
    if (now - it.value() >= STATE_KEPT_MS && !jobs::claimed(it.key())) {
      states_.remove(it.key());
      it = gone_.erase(it);
    } else {
      it = back ? gone_.erase(it) : std::next(it);
    }
  }
  for (auto it = states_.cbegin(); it != states_.cend(); ++it)
    if (!listed.contains(it.key()) && !gone_.contains(it.key())) gone_.insert(it.key(), now);
}

void TargetPanel::set_state(const QString& id, const QString& text, const char* tone,
                            const QString& tooltip) {
  State state{text, QString::fromLatin1(tone), tooltip};
  states_.insert(id, state);
  // A job's report on a target that is not listed keeps its state from then on.
  if (const auto gone = gone_.find(id); gone != gone_.end()) *gone = clock_.elapsed();
  if (QLabel* label = state_labels_.value(id)) apply_state(label, state);
  name_row(id);
}

void TargetPanel::clear_state(const QString& id) {
  states_.remove(id);
  gone_.remove(id);
  if (QLabel* label = state_labels_.value(id)) apply_state(label, {});
  name_row(id);
}

void TargetPanel::clear_states() {
  states_.clear();
  gone_.clear();
  for (QLabel* label : std::as_const(state_labels_)) apply_state(label, {});
  for (auto it = row_targets_.cbegin(); it != row_targets_.cend(); ++it) name_row(it.key());
}

QString TargetPanel::state_text(const QString& id) const {
  return states_.value(id).text;
}

void TargetPanel::apply_state(QLabel* label, const State& state) const {
  label->setText(state.text);
  label->setToolTip(state.tooltip);
  label->setProperty("tone", state.tone.isEmpty() ? QStringLiteral("muted") : state.tone);
  ui::repolish(label);
}

void TargetPanel::name_row(const QString& id) {
  QWidget* target = row_targets_.value(id);
  if (!target) return;
  const auto row =
      std::find_if(rows_.cbegin(), rows_.cend(), [&](const Row& r) { return r.id == id; });
  if (row == rows_.cend()) return;
  // Speech makes nothing of the device label's double space.
  QString name = row->text.simplified();
  const State state = states_.value(id);
  if (!state.text.isEmpty()) name += QStringLiteral(", ") + state.text;
  target->setAccessibleName(name);
  // The reason a row failed is otherwise only in its tooltip.
  target->setAccessibleDescription(state.tooltip);
}

void TargetPanel::clear_rows() {
  for (QWidget* w : std::as_const(row_widgets_)) delete w;
  row_widgets_.clear();
  shown_.clear();
  state_labels_.clear();
  row_targets_.clear();
  delete choice_;
  choice_ = nullptr;
}

QWidget* TargetPanel::make_row(const Row& r) {
  auto* line = new QWidget;
  auto* line_lay = new QHBoxLayout(line);
  line_lay->setContentsMargins(0, 0, 0, 0);
  line_lay->setSpacing(8);
  if (r.ready) {
    // A label is plain text here: '&' would otherwise turn into a keyboard accelerator.
    QString text = r.text;
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAbstractButton* button = multi ? static_cast<QAbstractButton*>(new ElidedCheckBox(text))
                                    : static_cast<QAbstractButton*>(new ElidedRadioButton(text));
    button->setToolTip(r.text);
    button->setFont(theme::font(theme::FONT));
    button->setCursor(Qt::PointingHandCursor);
    button->setContentsMargins(0, 2, 0, 2);
    if (choice_) choice_->addButton(button);
    button->setChecked(multi ? !unticked_.contains(r.id) : chosen_ == r.id);
    const QString id = r.id;
    connect(button, &QAbstractButton::toggled, this, [this, id](bool on) {
      if (building_) return;
      if (multi) {
        if (on)
          unticked_.remove(id);
        else
          unticked_.insert(id);
      } else if (on) {
        chosen_ = id;
      }
      emit ticks_changed();
    });
    line_lay->addWidget(button, 1);
    row_targets_.insert(r.id, button);
  } else {
    auto* waiting = new ElidedLabel(r.text);
    waiting->setProperty("elides", true);
    waiting->setFont(theme::font(theme::FONT));
    waiting->setTextFormat(Qt::PlainText);
    waiting->setProperty("tone", QStringLiteral("muted"));
    waiting->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    waiting->setToolTip(r.text);
    waiting->setObjectName(QStringLiteral("not_ready_row"));
    waiting->setEnabled(false);
    waiting->setContentsMargins(0, 2, 0, 2);
    line_lay->addWidget(waiting, 1);
    row_targets_.insert(r.id, waiting);
  }
  QLabel* state = ui::label(QString(), theme::FONT_SM, "muted");
  state->setObjectName(QStringLiteral("row_state"));
  state->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The state is what the row is read for: it keeps the width its text needs.
  state->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  apply_state(state, states_.value(r.id));
  line_lay->addWidget(state, 0);
  state_labels_.insert(r.id, state);
  name_row(r.id);
  return line;
}

void TargetPanel::render() {
  delete empty_;
  empty_ = nullptr;
  const auto show_text = [this](const QString& text, const QString& tone) {
    auto* box = new QWidget;
    auto* box_lay = new QVBoxLayout(box);
    box_lay->setContentsMargins(0, 20, 0, 20);
    QLabel* label = ui::label(text, theme::FONT_SM);
    label->setProperty("tone", tone);
    label->setObjectName(QStringLiteral("empty_label"));
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    box_lay->addWidget(label);
    list_layout_->insertWidget(0, box);
    empty_ = box;
  };
  if (message_) {
    clear_rows();
    show_text(message_->first, message_->second);
    status_label_->clear();
    return;
  }

  int ready = 0;
  for (const Row& r : rows_) ready += r.ready;
  const int not_ready = static_cast<int>(rows_.size()) - ready;
  QString count = ready == 0 ? texts_.zero : texts_.count.arg(ready);
  if (not_ready > 0) count += QStringLiteral(", %1 not ready").arg(not_ready);
  status_label_->setText(count);
  if (rows_.isEmpty()) {
    clear_rows();
    if (!texts_.empty.isEmpty()) show_text(texts_.empty, QStringLiteral("muted"));
    return;
  }

  // In single-choice mode one ready row is always chosen while there is one.
  if (!multi) {
    const bool still_there = chosen_ && std::any_of(rows_.begin(), rows_.end(), [&](const Row& r) {
                               return r.ready && r.id == *chosen_;
                             });
    if (!still_there) {
      chosen_.reset();
      for (const Row& r : rows_)
        if (r.ready) {
          chosen_ = r.id;
          break;
        }
    }
    if (!choice_) choice_ = new QButtonGroup(this);
  }

  building_ = true;
  // A row that stays as it was keeps its widgets: a bench where tablets come and go all day
  // builds only the rows that changed. Ready rows first, then those that are not, each in the
  // order given.
  QList<const Row*> ordered;
  for (const Row& r : rows_)
    if (r.ready) ordered.append(&r);
  for (const Row& r : rows_)
    if (!r.ready) ordered.append(&r);
  QHash<QString, Shown> kept;
  QList<QWidget*> lines;
  QList<QWidget*> made;
  for (const Row* r : ordered) {
    Shown view = shown_.take(r->id);
    if (view.ready != r->ready || view.text != r->text) view = {};  // its widgets go below
    if (view.line) {
      if (r->ready)
        static_cast<QAbstractButton*>(row_targets_.value(r->id))
            ->setChecked(multi ? !unticked_.contains(r->id) : chosen_ == r->id);
    } else {
      view = {make_row(*r), r->text, r->ready};
      made.append(view.line);
    }
    kept.insert(r->id, view);
    lines.append(view.line);
  }
  for (QWidget* w : std::as_const(row_widgets_))
    if (!lines.contains(w)) delete w;
  for (auto it = shown_.cbegin(); it != shown_.cend(); ++it) {
    state_labels_.remove(it.key());
    row_targets_.remove(it.key());
  }
  shown_ = kept;
  // The rows in list order, in the layout and among the panel's children alike (the order in
  // which a screen reader and a search of the panel meet them). Rows kept come in the order
  // they had, and new ones after them; only when that is not the list's order is it redone.
  QList<QWidget*> as_made;
  for (QWidget* w : std::as_const(row_widgets_))
    if (lines.contains(w)) as_made.append(w);
  as_made += made;
  if (as_made == lines) {
    for (qsizetype i = 0; i < lines.size(); ++i)
      if (made.contains(lines[i])) list_layout_->insertWidget(int(i), lines[i]);
  } else {
    for (QWidget* w : std::as_const(lines)) list_layout_->removeWidget(w);
    for (qsizetype i = 0; i < lines.size(); ++i) {
      list_layout_->insertWidget(int(i), lines[i]);
      lines[i]->raise();
    }
  }
  row_widgets_ = lines;
  building_ = false;
}

void show_phase(TargetPanel* panel, const QString& id, jobs::Phase phase, const QString& reason,
                const PhaseWords& words) {
  switch (phase) {
    case jobs::Phase::Waiting:
      panel->set_state(id, QStringLiteral("Waiting"), "muted");
      return;
    case jobs::Phase::Working:
      panel->set_state(id, words.working, "info");
      return;
    case jobs::Phase::Ok:
      panel->set_state(id, words.done, "success");
      return;
    case jobs::Phase::Failed:
      panel->set_state(id, QStringLiteral("Failed"), "danger", reason);
      return;
    case jobs::Phase::Stopped:
      panel->set_state(id, QStringLiteral("Stopped"), "warning");
      return;
    case jobs::Phase::NotStarted:
      panel->set_state(id, QStringLiteral("Not started"), "muted", reason);
      return;
  }
}

}  // namespace vek
