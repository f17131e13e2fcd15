#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>

#include "result.h"

// Emptying the download caches.
namespace vek::maintenance {

struct ClearResult {
  int removed = 0;     // files (and links) deleted
  Status status = {};  // fails with the system's text for the first failure; the walk stops there
};

// Deletes every file at any depth under each folder, keeping the folders themselves. A symbolic
// link or junction is deleted as an entry and never followed, so nothing outside is touched.
ClearResult clear_folders(const QStringList& folders);

// Whether a file name is a download's partial body, "{name}.XXXXXX.part" (six letters or
// digits), which a process ended mid-download leaves behind.
bool is_partial_download(const std::filesystem::path& filename);

// Removes partial downloads at any depth under each of `trees` and directly inside each of
// `flat`. Only plain files last written before `older_than` go, so a download that started since
// keeps its file; links are neither removed nor followed, and any name the system gives is
// handled. Returns how many were removed; errors only skip the entry.
int remove_partial_downloads(const QStringList& trees, const QStringList& flat,
                             std::filesystem::file_time_type older_than);

}  // namespace vek::maintenance
