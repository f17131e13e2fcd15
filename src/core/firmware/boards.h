#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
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

// The chip the firmware list is for: the one most of the ticked, detected boards carry (a tie
// goes to the chip met first in list order), and the ticked boards of other chips, left out
// ("{port} ({chip})", in list order).
struct ListChip {
  std::optional<QString> chip;
  QStringList left_out;
};
ListChip list_chip(const QList<Board>& boards, const QStringList& ticked);

// The boards this tool has written, by MAC address, and the build it wrote on each: remembered
// while the board stays plugged in and for KEEP_MS after it leaves, so that neither a second
// press nor a board that re-enumerates gets the same build again. It also knows which board a
// detect last read on each port. Shared by the jobs of one page; safe from any thread.
class BoardMemory {
 public:
  static constexpr qint64 KEEP_MS = 30000;
  using Clock = std::function<qint64()>;  // milliseconds, never going back
  explicit BoardMemory(Clock clock = {});

  // A detect read the board `mac` on `port`: it is plugged in there, in its loader.
  void seen(const QString& port, const QString& mac);
  // `build` was written on the board `mac` on `port`; the board now runs it.
  void written(const QString& port, const QString& mac, const QString& build);
  // The ports listed now: a board whose port is gone starts its KEEP_MS.
  void follow(const QStringList& ports);

  // The board a detect read on `port`, while the port stays listed.
  std::optional<QString> mac_on(const QString& port) const;
  // The build written on `mac`, while it is remembered.
  std::optional<QString> written_build(const QString& mac) const;
  // Whether the board left its loader for its firmware after a write, with no detect since.
  bool left_loader(const QString& mac) const;

 private:
  struct Entry {
    QString port;
    QString build;
    bool running = false;
    std::optional<qint64> left;  // when its port went away
  };
  qint64 now() const;
  void forget_expired() const;  // with mutex_ held

  Clock clock_;
  mutable std::mutex mutex_;
  mutable QHash<QString, Entry> written_;  // by MAC
  QHash<QString, QString> on_port_;        // port to MAC
};

// Which of the ports that just appeared are flashed as they are plugged in: none unless the
// technician asked for it and a build is chosen, and only ticked ones (a port unticked before
// keeps its untick when it comes back).
QStringList flash_on_arrival(const QStringList& appeared, const QStringList& ticked, bool asked,
                             bool build_chosen);

}  // namespace vek::firmware
