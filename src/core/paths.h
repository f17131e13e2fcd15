#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "result.h"

// Where the tool reads its shipped files and where it writes.
namespace vek::paths {

enum class Os { Windows, MacOS, Other };

inline const QString APP_DIR_NAME = QStringLiteral("Vek Provisioning Tool");

Os current_os();

// Data folder for a given system and environment; pure, creates nothing.
QString data_root_for(Os os, const QProcessEnvironment& env, const QString& home);

// The data folder, worked out again on every call and created when missing.
QString user_data_root();
QString user_data(const QString& relative);

// Resource root: the first candidate folder that holds assets/, else the program's folder.
QStringList resource_root_candidates(Os os, const QString& app_dir);
QString resource_root_for(Os os, const QString& app_dir);
QString resource_root();
QString resource(const QString& relative);

// The adb program to run: a private copy at the resource root, then PATH, then the bare name.
QString find_adb_for(Os os, const QString& resource_root, const QString& path_env);
QString find_adb();

// Cache folders, fixed by load().
const QString& apk_cache_dir();
const QString& firmware_cache_dir();

// Works out and creates the data folder and both caches. Fails with "Could not create the
// folder {path}" and that folder's path, as it was worked out, as the detail.
Status load();

}  // namespace vek::paths
