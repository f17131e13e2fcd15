/*
 * Checks the round trip between serial port records and their display labels, and the lookup of a
 * device name in a port list.
 */
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "firmware/serial_ports.h"

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

using namespace vek::firmware;

TEST(Ports, LabelsAndTheDeviceBehindThem) {
  // The first description holds " - " itself, so a label has to be cut at its first separator:
  // cutting at the last would give "COM3 - USB Serial Device".
  const QList<PortRecord> ports{
      {"COM3", QString("USB Serial Device - Port 2")},
      {"COM4", std::nullopt},
      {"/dev/ttyUSB0", QString("N/A")},
      {"/dev/ttyUSB1", QString("NONE")},
      {"/dev/ttyS0", QString("   ")},
      {"/dev/ttyS1", QString(" CP2102 ")},
  };
  const QStringList labels = port_labels(ports);
  EXPECT_EQ(labels, (QStringList{"COM3 - USB Serial Device - Port 2", "COM4 - Unknown Device",
                                 "/dev/ttyUSB0 - Unknown Device", "/dev/ttyUSB1 - Unknown Device",
                                 "/dev/ttyS0 - Unknown Device", "/dev/ttyS1 - CP2102"}));
  for (int i = 0; i < ports.size(); ++i) EXPECT_EQ(clean_port(labels[i]), ports[i].device);

  // An empty list still yields one entry, a placeholder that clean_port must map to no device.
  EXPECT_EQ(port_labels({}), QStringList{"No COM ports found"});
}

TEST(Ports, CleanPortEdges) {
  const struct {
    QString label;
    std::optional<QString> device;
  } cases[] = {
      {QString(), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"No COM ports found", std::nullopt},
      {"  No COM ports found  ", std::nullopt},
      {" COM7 ", QString("COM7")},
      {"COM9 -x", QString("COM9 -x")},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_port(c.label), c.device) << c.label.toStdString();
}

TEST(Ports, PresenceIsExact) {
  const QList<PortRecord> ports{{"com3", std::nullopt}, {"/dev/ttyUSB0", QString("x")}};
  // Case counts, even for COM names: "COM3" does not match a listed "com3".
  EXPECT_FALSE(port_present(ports, "COM3"));
  EXPECT_TRUE(port_present(ports, "com3"));
  EXPECT_TRUE(port_present(ports, "/dev/ttyUSB0"));
  EXPECT_FALSE(port_present({}, "COM3"));
}
