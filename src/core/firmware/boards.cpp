#include "firmware/boards.h"

#include <algorithm>

namespace vek::firmware {

QStringList BoardBench::follow(const QList<PortRecord>& ports) {
  const QStringList labels = port_labels(ports);
  QList<Board> now;
  QStringList appeared;
  for (qsizetype i = 0; i < ports.size(); ++i) {
    Board board{ports[i].device, labels.value(i), std::nullopt};
    const auto known = std::find_if(boards_.begin(), boards_.end(),
                                    [&](const Board& b) { return b.port == board.port; });
    if (known != boards_.end())
      board.chip = known->chip;
    else if (listed_)
      appeared << board.port;
    now << board;
  }
  boards_ = now;
  listed_ = true;
  return appeared;
}

bool BoardBench::has(const QString& port) const {
  return std::any_of(boards_.begin(), boards_.end(),
                     [&](const Board& b) { return b.port == port; });
}

void BoardBench::set_chip(const QString& port, const std::optional<QString>& chip) {
  for (Board& b : boards_)
    if (b.port == port) b.chip = chip;
}

std::optional<QString> BoardBench::chip(const QString& port) const {
  for (const Board& b : boards_)
    if (b.port == port) return b.chip;
  return std::nullopt;
}

std::optional<QString> BoardBench::first_chip() const {
  for (const Board& b : boards_)
    if (b.chip) return b.chip;
  return std::nullopt;
}

QList<Board> detected_boards(const QList<Board>& boards, const QStringList& ticked) {
  QList<Board> out;
  for (const Board& b : boards)
    if (b.chip && ticked.contains(b.port)) out << b;
  return out;
}

QStringList flash_on_arrival(const QStringList& appeared, const QStringList& ticked, bool asked,
                             bool build_chosen) {
  if (!asked || !build_chosen) return {};
  QStringList out;
  for (const QString& port : appeared)
    if (ticked.contains(port)) out << port;
  return out;
}

}  // namespace vek::firmware
