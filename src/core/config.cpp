/*
 * Holds the endpoint addresses and hands them out singly. They start from compiled-in values and
 * can be replaced as a whole; g_lock lets readers and a writer be on different threads.
 */
#include "config.h"

#include <QReadWriteLock>

#include "build_config.h"

namespace vek::config {

namespace {

QReadWriteLock g_lock;
// Built on first use; the getters and set_endpoints call it with g_lock held.
Endpoints& current() {
  static Endpoints endpoints = default_endpoints();
  return endpoints;
}

}  // namespace

QString blob_public_base() {
  return QStringLiteral(VEK_BLOB_PUBLIC_BASE_VALUE);
}

QString update_publisher() {
  return QStringLiteral(VEK_UPDATE_PUBLISHER_VALUE).trimmed();
}

// The base is joined as is, so it should not end in a slash. The download page does not depend on
// it.
Endpoints endpoints_for_base(const QString& base) {
  return {base + QStringLiteral("/tools/release.json"), base + QStringLiteral("/apk/release.json"),
          base + QStringLiteral("/firmware/manifest.json"),
          QStringLiteral(VEK_DOWNLOAD_PAGE_URL_VALUE)};
}

Endpoints default_endpoints() {
  return endpoints_for_base(blob_public_base());
}

void set_endpoints(const Endpoints& endpoints) {
  QWriteLocker lock(&g_lock);
  current() = endpoints;
}

QString tool_manifest_url() {
  QReadLocker lock(&g_lock);
  return current().tool_manifest;
}
QString apk_manifest_url() {
  QReadLocker lock(&g_lock);
  return current().apk_manifest;
}
QString firmware_manifest_url() {
  QReadLocker lock(&g_lock);
  return current().firmware_manifest;
}
QString download_page_url() {
  QReadLocker lock(&g_lock);
  return current().download_page;
}

QString tool_slug_for(paths::Os os) {
  // Any system other than Windows gets the macOS slug.
  return os == paths::Os::Windows ? QStringLiteral("windows") : QStringLiteral("macos");
}

QString tool_slug() {
  return tool_slug_for(paths::current_os());
}

}  // namespace vek::config
