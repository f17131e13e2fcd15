/*
 * Turns a named PNG from assets/icons under the resource root into a QIcon holding a 1x and a 2x
 * picture, and keeps each loaded icon by name and size in one process-wide manager.
 */
#include "icons.h"

#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

#include "paths.h"

namespace vek {

IconManager::IconManager(QString root) : root_(std::move(root)) {}

QIcon IconManager::get(const QString& name, int size) {
  const auto key = qMakePair(name, size);
  if (auto it = cache_.constFind(key); it != cache_.constEnd()) return *it;
  const QString root = root_.isEmpty() ? paths::resource_root() : root_;
  const QString path = root + QStringLiteral("/assets/icons/") + name + QStringLiteral(".png");
  // Both failure paths return before the insert below, so a missing or unreadable picture is tried
  // again at the next call.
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

}  // namespace vek
