#include "app_list_model.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QStyleOptionButton>
#include <algorithm>

#include "theme.h"

namespace vek {

namespace {

// Space around a row, and the package's margins on its left and right.
constexpr int ROW_MARGIN = 2;
constexpr int PACKAGE_LEFT = 8;
constexpr int PACKAGE_RIGHT = 4;

}  // namespace

AppListModel::AppListModel(QHash<QString, bool>* ticks, QObject* parent)
    : QAbstractListModel(parent), ticks_(ticks) {}

void AppListModel::set_apps(const QList<cloner::CloneApp>& apps) {
  beginResetModel();
  apps_ = apps;
  endResetModel();
}

int AppListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(apps_.size());
}

QVariant AppListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= apps_.size()) return {};
  const cloner::CloneApp& app = apps_.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
      return app.name;
    case PackageRole:
      return app.package;
    case Qt::ToolTipRole:  // a row may show either cut short
      return app.name + QLatin1Char('\n') + app.package;
    case Qt::CheckStateRole:
      return ticks_->value(app.package, false) ? Qt::Checked : Qt::Unchecked;
    default:
      return {};
  }
}

bool AppListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= apps_.size()) return false;
  ticks_->insert(apps_.at(index.row()).package, value.toInt() == Qt::Checked);
  emit dataChanged(index, index, {Qt::CheckStateRole});
  return true;
}

Qt::ItemFlags AppListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
}

AppRowDelegate::AppRowDelegate(QWidget* view)
    : QStyledItemDelegate(view),
      look_(new QCheckBox(view)),
      name_font_(theme::font(theme::FONT)),
      package_font_(theme::font(theme::MONO)) {
  look_->setObjectName(QStringLiteral("app_check_look"));
  look_->setFont(name_font_);
  look_->hide();
  look_->ensurePolished();
}

QStyleOptionButton AppRowDelegate::button_option(const QRect& row_rect, const QModelIndex& index,
                                                 QStyle::State extra) const {
  const QRect row = row_rect.adjusted(ROW_MARGIN, ROW_MARGIN, -ROW_MARGIN, -ROW_MARGIN);
  const QString package = index.data(AppListModel::PackageRole).toString();
  const int package_width =
      QFontMetrics(package_font_).horizontalAdvance(package) + PACKAGE_LEFT + PACKAGE_RIGHT;

  QStyleOptionButton opt;
  opt.initFrom(look_);
  opt.fontMetrics = QFontMetrics(name_font_);
  opt.state = QStyle::State_Enabled | extra |
              (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On
                                                                     : QStyle::State_Off);
  opt.state &= ~QStyle::State_HasFocus;
  // The name as a check box shows it; Qt would read a lone "&" as an accelerator.
  const auto escaped = [](QString text) {
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  };
  const QString name = index.data(Qt::DisplayRole).toString();
  const QSize text_size = opt.fontMetrics.size(Qt::TextShowMnemonic, escaped(name));
  const QSize whole = look_->style()->sizeFromContents(QStyle::CT_CheckBox, &opt, text_size, look_);
  // The name's box keeps at least half the row, so a long package never pushes it out of
  // sight; the package gives way beside it instead.
  const int room = std::max(row.width() / 2, row.width() - package_width);
  const int width = std::min(whole.width(), std::max(0, room));
  QString shown = name;
  if (width < whole.width()) {
    // Too narrow for the whole name: it is cut, the package keeps its place.
    const int chrome = whole.width() - text_size.width();
    shown = opt.fontMetrics.elidedText(name, Qt::ElideRight, std::max(0, width - chrome));
  }
  opt.text = escaped(shown);
  opt.rect =
      QRect(row.left(), row.top() + (row.height() - whole.height()) / 2, width, whole.height());
  return opt;
}

QRect AppRowDelegate::check_rect(const QRect& row_rect, const QModelIndex& index) const {
  return button_option(row_rect, index, {}).rect;
}

namespace {

// The package's room in a row whose check box is `check_width` wide.
QRect package_room(const QRect& row_rect, int check_width) {
  const QRect row = row_rect.adjusted(ROW_MARGIN, ROW_MARGIN, -ROW_MARGIN, -ROW_MARGIN);
  return row.adjusted(check_width + PACKAGE_LEFT, 0, -PACKAGE_RIGHT, 0);
}

}  // namespace

QRect AppRowDelegate::package_rect(const QRect& row_rect, const QModelIndex& index) const {
  return package_room(row_rect, check_rect(row_rect, index).width());
}

void AppRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
  const QStyle::State hover = option.state & QStyle::State_MouseOver;
  const QStyleOptionButton opt = button_option(option.rect, index, hover);
  painter->save();
  painter->setFont(name_font_);
  look_->style()->drawControl(QStyle::CE_CheckBox, &opt, painter, look_);

  const QRect row = option.rect.adjusted(ROW_MARGIN, ROW_MARGIN, -ROW_MARGIN, -ROW_MARGIN);
  const QRect room = package_room(option.rect, opt.rect.width());
  painter->setFont(package_font_);
  painter->setPen(theme::color(theme::MUTED));
  // Cut in the middle where it does not fit: both ends of a package name tell apps apart.
  const QString package = QFontMetrics(package_font_)
                              .elidedText(index.data(AppListModel::PackageRole).toString(),
                                          Qt::ElideMiddle, std::max(0, room.width()));
  painter->drawText(room, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, package);
  // The row the keyboard is on, when the list has the focus.
  if (option.state & QStyle::State_HasFocus) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(theme::color(theme::PRIMARY), 1.5));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(row).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
  }
  painter->restore();
}

QSize AppRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  Q_UNUSED(option);
  Q_UNUSED(index);
  // Every row has the same height, so the view can lay out thousands at once.
  const int check = look_->sizeHint().height();
  const int package = QFontMetrics(package_font_).height();
  return QSize(0, std::max(check, package) + 2 * ROW_MARGIN);
}

bool AppRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (!(index.flags() & Qt::ItemIsUserCheckable)) return false;
  bool toggle = false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      // Taken, so that a press on the check box does not also act on the row.
      const auto* mouse = static_cast<QMouseEvent*>(event);
      return mouse->button() == Qt::LeftButton &&
             check_rect(option.rect, index).contains(mouse->position().toPoint());
    }
    case QEvent::MouseButtonRelease: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      toggle = mouse->button() == Qt::LeftButton &&
               check_rect(option.rect, index).contains(mouse->position().toPoint());
      break;
    }
    case QEvent::KeyPress: {
      const int key = static_cast<QKeyEvent*>(event)->key();
      toggle = key == Qt::Key_Space || key == Qt::Key_Select;
      break;
    }
    default:
      break;
  }
  if (!toggle) return false;
  const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
  return model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

}  // namespace vek
