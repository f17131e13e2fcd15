/*
 * Keeps what is known about the boards on the serial ports from one port list to the next, and
 * decides from it which boards to flash and which chip to list firmware for. BoardBench carries a
 * chip forward by port name, and the free functions narrow a board or port list by the ticked
 * ports. BoardMemory is keyed by MAC instead, so a written board is recognised once a detect reads
 * it on another port. Its public methods hold the mutex while they use the two maps; BoardBench
 * has no lock of its own.
 */
#include "firmware/boards.h"

#include <QElapsedTimer>
#include <algorithm>

namespace vek::firmware {

QStringList BoardBench::follow(const QList<PortRecord>& ports) {
  const QStringList labels = port_labels(ports);
  QList<Board> now;
  QStringList appeared;
  for (qsizetype i = 0; i < ports.size(); ++i) {
    Board board{ports[i].device, labels.value(i), std::nullopt};
    // The match is on the port name alone and against the previous list, so a port missing from
    // just one list comes back without its chip and counts as appeared.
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

ListChip list_chip(const QList<Board>& boards, const QStringList& ticked) {
  const QList<Board> detected = detected_boards(boards, ticked);
  QStringList order;  // chips as first met
  QHash<QString, int> count;
  for (const Board& b : detected) {
    if (!count.contains(*b.chip)) order << *b.chip;
    ++count[*b.chip];
  }
  ListChip out;
  // Only a strictly higher count replaces the choice: one ESP32 and two ESP8266 boards choose
  // ESP8266, while one of each stays with the chip met first.
  for (const QString& chip : order)
    if (!out.chip || count.value(chip) > count.value(*out.chip)) out.chip = chip;
  for (const Board& b : detected)
    if (b.chip != out.chip) out.left_out << QStringLiteral("%1 (%2)").arg(b.port, *b.chip);
  return out;
}

BoardMemory::BoardMemory(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    // The lambda shares ownership of the timer, which keeps it alive after the constructor and
    // lets the clock be copied, as std::function requires.
    clock_ = [timer] { return timer->elapsed(); };
  }
}

qint64 BoardMemory::now() const {
  return clock_();
}

void BoardMemory::forget_expired() const {
  const qint64 t = now();
  // An entry without a leave time does not expire; one that left at 1000 is dropped from 31000 on.
  written_.removeIf([t](const QHash<QString, Entry>::iterator& it) {
    return it->left && t - *it->left >= KEEP_MS;
  });
}

void BoardMemory::seen(const QString& port, const QString& mac) {
  std::lock_guard lock(mutex_);
  on_port_.insert(port, mac);
  // Expiry comes before the lookup, or a board back too late would have its leave time cleared and
  // its old build remembered again.
  forget_expired();
  auto it = written_.find(mac);
  if (it == written_.end()) return;
  it->port = port;
  it->left.reset();
  it->running = false;  // a detect leaves the chip in its loader
}

void BoardMemory::written(const QString& port, const QString& mac, const QString& build) {
  std::lock_guard lock(mutex_);
  on_port_.insert(port, mac);
  written_.insert(mac, {port, build, true, std::nullopt});
}

void BoardMemory::follow(const QStringList& ports) {
  std::lock_guard lock(mutex_);
  forget_expired();
  on_port_.removeIf(
      [&](const QHash<QString, QString>::iterator& it) { return !ports.contains(it.key()); });
  const qint64 t = now();
  // A leave time already set is kept, so repeated lists do not restart the countdown.
  for (Entry& e : written_)
    if (!e.left && !ports.contains(e.port)) e.left = t;
}

std::optional<QString> BoardMemory::mac_on(const QString& port) const {
  std::lock_guard lock(mutex_);
  const auto it = on_port_.find(port);
  if (it == on_port_.end()) return std::nullopt;
  return *it;
}

std::optional<QString> BoardMemory::written_build(const QString& mac) const {
  std::lock_guard lock(mutex_);
  forget_expired();
  const auto it = written_.find(mac);
  if (it == written_.end()) return std::nullopt;
  return it->build;
}

bool BoardMemory::left_loader(const QString& mac) const {
  std::lock_guard lock(mutex_);
  forget_expired();
  const auto it = written_.find(mac);
  return it != written_.end() && it->running;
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
