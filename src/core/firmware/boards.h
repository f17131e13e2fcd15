#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "firmware/serial_ports.h"

// The relay boards on the bench as the flasher knows them: one per serial port, each with its
// chip once detected.
namespace vek::firmware {

struct Board {
  QString port;
  QString label;                // as the port menu labels the port
  std::optional<QString> chip;  // from its last detect, until it is unplugged
};

class BoardBench {
 public:
  // Takes the ports listed now, in the system's order. A board whose port is gone loses its
  // chip (another board may be plugged in there); returns the ports that appeared since the
  // last list, in list order (none with the first list).
  QStringList follow(const QList<PortRecord>& ports);
  bool listed() const { return listed_; }
  const QList<Board>& boards() const { return boards_; }
  bool has(const QString& port) const;

  // A detect's answer for `port`; none when the port has gone meanwhile.
  void set_chip(const QString& port, const std::optional<QString>& chip);
  std::optional<QString> chip(const QString& port) const;
  // The chip the firmware list is for: the first detected board's, in list order.
  std::optional<QString> first_chip() const;

 private:
  QList<Board> boards_;
  bool listed_ = false;
};

// The ticked boards that a flash may write: those detected, in list order, with their chips.
QList<Board> detected_boards(const QList<Board>& boards, const QStringList& ticked);

// Which of the ports that just appeared are flashed as they are plugged in: none unless the
// technician asked for it and a build is chosen, and only ticked ones (a port unticked before
// keeps its untick when it comes back).
QStringList flash_on_arrival(const QStringList& appeared, const QStringList& ticked, bool asked,
                             bool build_chosen);

}  // namespace vek::firmware
