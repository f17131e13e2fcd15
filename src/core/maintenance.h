#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// Emptying the download caches.
namespace vek::maintenance {

struct ClearResult {
  int removed = 0;               // files (and links) deleted
  std::optional<QString> error;  // the system's text for the first failure; the walk stops there
};

// Deletes every file at any depth under each folder, keeping the folders themselves. A symbolic
// link or junction is deleted as an entry and never followed, so nothing outside is touched.
ClearResult clear_folders(const QStringList& folders);

}  // namespace vek::maintenance
