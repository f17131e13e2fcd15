#pragma once

#include <QAbstractListModel>
#include <QFont>
#include <QHash>
#include <QList>
#include <QStyledItemDelegate>

#include "cloner.h"

class QCheckBox;
class QStyleOptionButton;

namespace vek {

// The App Cloner's visible apps as rows of a list view: each row is an app's name with a check
// state bound to the page's tick for its package. Ten thousand apps cost one model reset and
// the few rows on screen, not a widget per app.
class AppListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  static constexpr int PackageRole = Qt::UserRole + 1;

  // `ticks` (tick state by package) belongs to the page and outlives the model.
  explicit AppListModel(QHash<QString, bool>* ticks, QObject* parent = nullptr);

  // Shows these apps, in this order.
  void set_apps(const QList<cloner::CloneApp>& apps);
  const QList<cloner::CloneApp>& apps() const { return apps_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  QHash<QString, bool>* ticks_;
  QList<cloner::CloneApp> apps_;
};

// Draws a row as a check box with the app's name at the left and its package at the right, in
// the style sheet's check box look. A click on the check box or its name, or Space on the
// current row, toggles the tick; a click on the package does not.
class AppRowDelegate : public QStyledItemDelegate {
 public:
  explicit AppRowDelegate(QWidget* view);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // Where the check box of a row drawn in `row_rect` lies, for clicks.
  QRect check_rect(const QRect& row_rect, const QModelIndex& index) const;
  // Where its package name is drawn, right of the check box and never over it.
  QRect package_rect(const QRect& row_rect, const QModelIndex& index) const;

 protected:
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

 private:
  QStyleOptionButton button_option(const QRect& row_rect, const QModelIndex& index,
                                   QStyle::State extra) const;

  QCheckBox* look_;  // never shown: it carries the style sheet's check box rules
  QFont name_font_;
  QFont package_font_;
};

}  // namespace vek
