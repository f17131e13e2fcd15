#include "widgets.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QVBoxLayout>

#include "config.h"
#include "paths.h"

namespace vek {

IconManager::IconManager(QString root) : root_(std::move(root)) {}

QIcon IconManager::get(const QString& name, int size) {
  const auto key = qMakePair(name, size);
  if (auto it = cache_.constFind(key); it != cache_.constEnd()) return *it;
  const QString root = root_.isEmpty() ? paths::resource_root() : root_;
  const QString path = root + QStringLiteral("/assets/icons/") + name + QStringLiteral(".png");
  if (!QFileInfo(path).isFile()) return {};
  QImageReader reader(path, "png");
  const QImage image = reader.read();
  if (image.isNull()) return {};
  // Drawn from a large picture at 1x and 2x so that scaled displays stay sharp.
  QIcon icon;
  for (int scale : {1, 2}) {
    QPixmap pm = QPixmap::fromImage(
        image.scaled(size * scale, size * scale, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pm.setDevicePixelRatio(scale);
    icon.addPixmap(pm);
  }
  cache_.insert(key, icon);
  return icon;
}

IconManager& icons() {
  static IconManager shared;
  return shared;
}

LogBox::LogBox(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("LogBox"));
  setReadOnly(true);
  setUndoRedoEnabled(false);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setFont(theme::font(theme::MONO));
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void LogBox::log(const QString& message, const QString& kind) {
  const QTime now = QTime::currentTime();
  const bool on_ui_thread = thread() == QThread::currentThread();
  bool post_drain = false;
  {
    QMutexLocker lock(&mutex_);
    while (!on_ui_thread && pending_.size() >= MAX_BACKLOG) drained_.wait(&mutex_, 100);
    pending_.append({now, message, kind});
    if (!on_ui_thread && !drain_posted_) {
      drain_posted_ = true;
      post_drain = true;
    }
  }
  if (on_ui_thread) {
    drain();  // earlier lines from workers go first, keeping call order
  } else if (post_drain) {
    // Queued behind nothing the caller posts later, so a line logged before a
    // UI change is shown before that change.
    QMetaObject::invokeMethod(
        this, [this] { drain(); }, Qt::QueuedConnection);
  }
}

jobs::Sinks LogBox::job_sinks(const QString& record_as) {
  jobs::Sinks sinks;
  sinks.log = [this](const QString& message, const QString& kind) { log(message, kind); };
  sinks.record_as = record_as;
  return sinks;
}

QTextCharFormat LogBox::format_for(const QString& kind) const {
  const char* colour = theme::TEXT;
  if (kind == QLatin1String("success"))
    colour = theme::SUCCESS;
  else if (kind == QLatin1String("error"))
    colour = theme::DANGER;
  else if (kind == QLatin1String("info"))
    colour = theme::PRIMARY;
  else if (kind == QLatin1String("warn"))
    colour = theme::WARNING;
  else if (kind == QLatin1String("dim"))
    colour = theme::MUTED;
  QTextCharFormat fmt;
  fmt.setForeground(theme::color(colour));
  return fmt;
}

void LogBox::drain() {
  QList<Pending> batch;
  {
    QMutexLocker lock(&mutex_);
    batch.swap(pending_);
    drain_posted_ = false;
  }
  drained_.wakeAll();
  if (batch.isEmpty()) return;
  const QTextCharFormat stamp_fmt = format_for(QStringLiteral("dim"));
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  for (const Pending& p : batch) {
    cursor.insertText(QStringLiteral("[%1] ").arg(p.time.toString(QStringLiteral("HH:mm:ss"))),
                      stamp_fmt);
    const QTextCharFormat fmt = format_for(p.kind);
    // Each line of the message keeps the kind's colour; insertText turns \n into blocks.
    cursor.insertText(p.message + QLatin1Char('\n'), fmt);
    lines_.append({p.message, p.kind});
  }
  cursor.endEditBlock();
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

void LogBox::clear() {
  {
    QMutexLocker lock(&mutex_);
    pending_.clear();
  }
  drained_.wakeAll();
  lines_.clear();
  QPlainTextEdit::clear();
}

namespace {
thread_local device_service::DeviceService* g_live_devices = nullptr;
}

LiveDevicesScope::LiveDevicesScope(device_service::DeviceService* service)
    : previous_(g_live_devices) {
  g_live_devices = service;
}

LiveDevicesScope::~LiveDevicesScope() {
  g_live_devices = previous_;
}

device_service::DeviceService* LiveDevicesScope::current() {
  return g_live_devices;
}

DevicePanel::DevicePanel(QWidget* parent, bool multi) : QFrame(parent), multi(multi) {
  setProperty("role", QStringLiteral("card"));
  setAttribute(Qt::WA_StyledBackground, true);
  setObjectName(QStringLiteral("device_panel"));

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(12, 12, 12, 4);
  header->addWidget(ui::label(TITLE, theme::FONT_LG));
  header->addStretch();
  QPushButton* refresh_btn = ui::secondary_button(
      QStringLiteral(" Refresh"), QStringLiteral("refresh-cw"), 14, 28, theme::FONT_SM);
  refresh_btn->setObjectName(QStringLiteral("refresh_btn"));
  refresh_btn->setFixedWidth(88);
  connect(refresh_btn, &QPushButton::clicked, this, [this] { refresh(); });
  header->addWidget(refresh_btn);
  lay->addLayout(header);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_ = new QWidget;
  list_layout_ = new QVBoxLayout(list_);
  list_layout_->setContentsMargins(4, 0, 4, 0);
  list_layout_->setSpacing(4);
  list_layout_->addStretch();
  scroll->setWidget(list_);
  auto* list_box = new QVBoxLayout;
  list_box->setContentsMargins(8, 4, 8, 4);
  list_box->addWidget(scroll);
  lay->addLayout(list_box, 1);

  status_label_ = ui::label(QString(), theme::FONT_SM, "muted");
  status_label_->setObjectName(QStringLiteral("status_label"));
  status_label_->setAlignment(Qt::AlignHCenter);
  auto* status_box = new QVBoxLayout;
  status_box->setContentsMargins(12, 0, 12, 10);
  status_box->addWidget(status_label_);
  lay->addLayout(status_box);

  if (device_service::DeviceService* live = LiveDevicesScope::current()) {
    // Empty until the service's first list: the window never waits for adb.
    show_empty();
    follow(live);
  } else {
    show_devices(adb::get_connected_devices(), true);
  }
}

void DevicePanel::clear_rows() {
  for (QAbstractButton* row : rows_) delete row;
  rows_.clear();
  delete empty_;
  empty_ = nullptr;
  delete choice_;
  choice_ = nullptr;
  devices_.clear();
}

void DevicePanel::show_empty() {
  auto* box = new QWidget;
  auto* box_lay = new QVBoxLayout(box);
  box_lay->setContentsMargins(0, 20, 0, 20);
  QLabel* text = ui::label(EMPTY_TEXT, theme::FONT_SM, "muted");
  text->setObjectName(QStringLiteral("empty_label"));
  text->setAlignment(Qt::AlignHCenter);
  text->setWordWrap(true);
  box_lay->addWidget(text);
  list_layout_->insertWidget(0, box);
  empty_ = box;
}

void DevicePanel::refresh() {
  if (read_job_.running()) return;
  read_job_ = jobs::start(
      this, {}, [](jobs::Reporter&) { return adb::get_connected_devices(); },
      [this](const QList<adb::DeviceRecord>& found) { show_devices(found, true); });
}

void DevicePanel::follow(device_service::DeviceService* service) {
  disconnect(follow_);
  follow_ = {};
  if (!service) return;
  follow_ = connect(service, &device_service::DeviceService::devices_changed, this,
                    [this](const QList<adb::DeviceRecord>& all) { show_devices(all, false); });
  if (service->devices()) show_devices(*service->devices(), false);
}

void DevicePanel::relist() {
  // Before the first list there is nothing to show again; the exclusion applies on arrival.
  if (listed_) show_devices(all_, true);
}

void DevicePanel::show_devices(const QList<adb::DeviceRecord>& all, bool tick_all) {
  QList<adb::DeviceRecord> shown;
  for (const adb::DeviceRecord& d : all)
    if (!exclude_serial_ || d.serial != *exclude_serial_) shown.append(d);

  // Which rows come ticked. A live update keeps every tick the technician set; rows are
  // matched by serial, in order, so that two tablets with one serial keep a tick each.
  QList<bool> ticks;
  if (tick_all || !listed_) {
    for (qsizetype i = 0; i < shown.size(); ++i) ticks.append(multi || i == 0);
  } else {
    if (shown == devices_) {
      all_ = all;
      return;  // nothing to redraw, and nothing the technician set is touched
    }
    QHash<QString, QList<bool>> before;
    for (qsizetype i = 0; i < devices_.size() && i < rows_.size(); ++i)
      before[devices_[i].serial].append(rows_[i]->isChecked());
    bool chosen = false;
    for (const adb::DeviceRecord& d : shown) {
      QList<bool>& old = before[d.serial];
      const bool tick = old.isEmpty() ? multi : old.takeFirst();
      ticks.append(multi ? tick : tick && !chosen);
      chosen = chosen || ticks.last();
    }
    if (!multi && !chosen && !ticks.isEmpty()) ticks[0] = true;  // the choice left the bench
  }

  all_ = all;
  listed_ = true;
  clear_rows();
  devices_ = shown;
  if (devices_.isEmpty()) {
    show_empty();
    status_label_->setText(QStringLiteral("0 devices connected"));
    return;
  }

  if (!multi) choice_ = new QButtonGroup(this);
  for (qsizetype i = 0; i < devices_.size(); ++i) {
    // A label is plain text here: '&' would otherwise turn into a keyboard accelerator.
    QString text = adb::get_device_label(devices_[i]);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAbstractButton* row = multi ? static_cast<QAbstractButton*>(new QCheckBox(text))
                                 : static_cast<QAbstractButton*>(new QRadioButton(text));
    row->setFont(theme::font(theme::FONT));
    row->setCursor(Qt::PointingHandCursor);
    row->setContentsMargins(0, 2, 0, 2);
    if (choice_) choice_->addButton(row);
    row->setChecked(ticks[i]);
    list_layout_->insertWidget(static_cast<int>(rows_.size()), row);
    rows_.append(row);
  }
  status_label_->setText(QStringLiteral("%1 device(s) connected").arg(devices_.size()));
}

QList<adb::DeviceRecord> DevicePanel::get_selected() const {
  QList<adb::DeviceRecord> picked;
  for (qsizetype i = 0; i < rows_.size() && i < devices_.size(); ++i)
    if (rows_[i]->isChecked()) picked.append(devices_[i]);
  return picked;
}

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

QWidget* scroll_column(QWidget* content) {
  auto* scroll = new QScrollArea;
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

void section_label(QVBoxLayout* column, const QString& text) {
  column->addWidget(label(text, theme::FONT_LG, nullptr, column->parentWidget()));
  column->addSpacing(8);
}

DevicePanel* target_devices(QVBoxLayout* column, QWidget* parent) {
  section_label(column, QStringLiteral("STEP 2: Target devices"));
  auto* panel = new DevicePanel(parent, true);
  panel->setMinimumHeight(180);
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
