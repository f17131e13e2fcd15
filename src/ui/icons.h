#pragma once

#include <QHash>
#include <QIcon>
#include <QPair>
#include <QString>

namespace vek {

// Loads icon pictures by name and size, once per size for the whole run.
class IconManager {
 public:
  explicit IconManager(QString root = {});  // empty root: the resource root, read lazily

  // The icon as a size x size picture, or a null icon when it cannot be had.
  QIcon get(const QString& name, int size = 18);

 private:
  QString root_;
  QHash<QPair<QString, int>, QIcon> cache_;
};

// The one shared icon loader.
IconManager& icons();

}  // namespace vek
