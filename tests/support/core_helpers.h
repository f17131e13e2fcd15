#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QThread>
#include <functional>

namespace vek::test {

// Processes events until `done` holds or `timeout_ms` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

// Waits until no job or worker runs and all they reported is delivered, processing events.
bool wait_for_workers(int timeout_ms = 10000);

// A loopback port nothing listens on right now, for a private adb server, and that no other
// test on the machine is given while this process lives; or 0.
quint16 free_loopback_port();

// This test program's private data folder (XDG_DATA_HOME points into it).
QString data_home();

}  // namespace vek::test
