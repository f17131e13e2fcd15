#pragma once

#include <QString>

#include "paths.h"

// Fixed configuration: endpoints, the running build's name and the product catalogue.
namespace vek::config {

// The running program's version.
inline const QString VERSION = QStringLiteral("1.4.2");

// Compiled-in deployment values (CMake cache variables).
QString blob_public_base();
QString tool_manifest_url();
QString apk_manifest_url();
QString firmware_manifest_url();
QString download_page_url();
// Who must have signed an update installer; empty when the build was not given one.
QString update_publisher();

// Test seam: point the endpoints elsewhere (a loopback blob store) or clear one.
struct Endpoints {
  QString tool_manifest;
  QString apk_manifest;
  QString firmware_manifest;
  QString download_page;
};
Endpoints default_endpoints();
Endpoints endpoints_for_base(const QString& base);
void set_endpoints(const Endpoints& endpoints);

QString tool_slug_for(paths::Os os);
QString tool_slug();

inline const QString OMBREL_PACKAGE = QStringLiteral("com.ormi.device_rental.ombrel");
inline const QString OMBREL_RECEIVER =
    QStringLiteral("com.ormi.device_rental.MyDeviceAdminReceiver");

struct Product {
  QString name;
  QString slug;
  QString package;
  QString apk_filename;
  QString dpc_command;
};

inline const Product PRODUCT{
    QStringLiteral("Vek Ombrel Protection"),
    QStringLiteral("ombrel"),
    OMBREL_PACKAGE,
    QStringLiteral("vek-ombrel.apk"),
    QStringLiteral("dpm set-device-owner %1/%2").arg(OMBREL_PACKAGE, OMBREL_RECEIVER),
};

}  // namespace vek::config
