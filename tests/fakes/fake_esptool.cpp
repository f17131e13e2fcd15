// A stand-in for Espressif's esptool that answers `flash-id` and `write-flash` in the shapes
// esptool 5.x prints. It is scripted by a JSON state file named in VEK_FAKE_ESPTOOL_STATE:
//
//   chip     "ESP8266" (default) or "ESP32": the chip it reports
//   mode     "ok" (default), "no_serial" (no answer from the board), "pyserial" (port cannot be
//            opened), "fail_write" (the chip stops responding during the write), "silent"
//            (exit 2 with no output), "no_chip" (succeeds without naming a chip), "v4" (an
//            esptool 4.x that rejects hyphenated commands)
//   fail_at  percentage at which "fail_write" gives up (default 45)
//   step_ms  pause between progress redraws (default 1)
//   hold     a path: while it exists, the run waits after its first lines
//   hold_write  a path: while it exists, the write waits after its first progress redraw
//   hold_at  the percentage of each file at which hold_write waits instead (default 0)
//   write_ms how long the write of each file takes (in place of step_ms)
//   unplug_at  the percentage at which the board is pulled out during its write
//   mac      the MAC address the board reports (default 5c:cf:7f:a1:b2:c3)
//   runs_after_write  true: as a real board, the chip leaves its loader for its firmware once
//            written (esptool resets it), so a later run with "--before no-reset" gets no answer
//            until a run that resets it ("--before" anything else, or none) takes it back
//   ports    an object by port name ("/dev/ttyUSB1": {...}) whose keys replace the ones above
//            for that port, so several boards can be told apart
//   log      a path: each run appends one JSON line {"args": [...], "no_color": "...", "pid": n}
//   written  a path: each file written appends one JSON line {"port": ..., "sha256": ...} with
//            the digest of the bytes read from it as its write ends
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <cstdio>

namespace {

const char* kTroubleshooting =
    "For troubleshooting steps visit: "
    "https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html\n";

void out(const QString& text) {
  const QByteArray b = text.toUtf8();
  std::fwrite(b.constData(), 1, b.size(), stdout);
  std::fflush(stdout);
}

void err(const QString& text) {
  const QByteArray b = text.toUtf8();
  std::fwrite(b.constData(), 1, b.size(), stderr);
  std::fflush(stderr);
}

int fatal(const QString& message) {
  err(QStringLiteral("\nA fatal error occurred: %1\n").arg(message));
  err(QString::fromLatin1(kTroubleshooting));
  return 2;
}

QString option(const QStringList& args, const QString& name, const QString& fallback = {}) {
  const qsizetype i = args.indexOf(name);
  return (i >= 0 && i + 1 < args.size()) ? args[i + 1] : fallback;
}

// Waits while `path` exists, at most `rounds` x 10 ms.
void wait_for_file(const QString& path, int rounds) {
  int i = 0;
  for (; !path.isEmpty() && QFile::exists(path) && i < rounds; ++i) QThread::msleep(10);
  if (i == rounds) out("\n(hold expired)\n");
}

void wait_for_hold(const QJsonObject& state) {
  wait_for_file(state.value("hold").toString(), 3000);
}

// Where the fake keeps that a port's chip runs its firmware (runs_after_write).
QString running_marker(const QString& port) {
  QString name = port;
  name.replace('/', '_').replace('\\', '_').replace(':', '_');
  return QFileInfo(qEnvironmentVariable("VEK_FAKE_ESPTOOL_STATE")).dir().filePath("running" + name);
}

// Connects and prints the chip lines; false with the exit code when the board cannot be reached.
bool connect_board(const QJsonObject& state, const QStringList& args, int* code) {
  const QString port = option(args, "--port", "/dev/ttyUSB0");
  QString mode = state.value("mode").toString("ok");
  if (option(args, "--before") != "no-reset")
    QFile::remove(running_marker(port));  // reset into the loader
  else if (QFile::exists(running_marker(port)))
    mode = "no_serial";  // the firmware runs and does not answer the loader's sync
  out(QStringLiteral("Serial port %1:\n").arg(port));
  wait_for_hold(state);
  if (mode == "pyserial") {
    err(QStringLiteral(
            "\nA fatal error occurred: Could not open %1, the port is busy or doesn't exist.\n"
            "([Errno 2] could not open port %1: [Errno 2] No such file or directory: '%1')\n\n"
            "Note: This error originates from pySerial. It is likely not a problem with esptool, "
            "but with the hardware connection or drivers.\n")
            .arg(port));
    err(QString::fromLatin1(kTroubleshooting));
    *code = 2;
    return false;
  }
  out("Connecting");
  for (int i = 0; i < 4; ++i) out(".");
  if (mode == "no_serial") {
    for (int i = 0; i < 30; ++i) out(".");
    out("\n");
    *code = fatal("Failed to connect to Espressif device: No serial data received.");
    return false;
  }
  out("\n");
  if (mode == "no_chip") {
    out("Connected.\nStaying in bootloader.\n");
    *code = 0;
    return false;
  }
  const QString chip = state.value("chip").toString("ESP8266");
  out(QStringLiteral("Connected to %1 on %2:\n").arg(chip, port));
  if (chip == "ESP32") {
    out("Chip type:          ESP32-D0WD-V3 (revision v3.1)\n"
        "Features:           Wi-Fi, BT, Dual Core + LP Core, 240MHz, Vref calibration in eFuse\n"
        "Crystal frequency:  40MHz\n");
  } else {
    out("Chip type:          ESP8266EX\n"
        "Features:           Wi-Fi, 160MHz\n"
        "Crystal frequency:  26MHz\n");
  }
  out(QStringLiteral("MAC:                %1\n\nStub flasher running.\n")
          .arg(state.value("mac").toString("5c:cf:7f:a1:b2:c3")));
  return true;
}

int flash_id(const QJsonObject& state, const QStringList& args) {
  int code = 0;
  if (!connect_board(state, args, &code)) return code;
  out("\nFlash Memory Information:\n=========================\n"
      "Manufacturer: 20\nDevice: 4016\nDetected flash size: 4MB\n\nStaying in bootloader.\n");
  return 0;
}

int write_flash(const QJsonObject& state, const QStringList& args) {
  const qsizetype cmd = args.indexOf("write-flash");
  QList<QPair<QString, QString>> pairs;
  bool erase = false;
  for (qsizetype i = cmd + 1; i < args.size(); ++i) {
    if (args[i] == "--erase-all") {
      erase = true;
    } else if (args[i].startsWith("0x") && i + 1 < args.size()) {
      pairs.append({args[i], args[i + 1]});
      ++i;
    }
  }
  for (const auto& [offset, path] : pairs) {
    if (!QFileInfo::exists(path)) {
      err(QStringLiteral("Usage: esptool write-flash [OPTIONS] <address> <filename>...\n"
                         "Error: Invalid value for '<address> <filename>': File '%1' does not "
                         "exist.\n")
              .arg(path));
      return 2;
    }
  }
  int code = 0;
  if (!connect_board(state, args, &code)) return code;
  out(QStringLiteral("Changing baud rate to %1...\nChanged.\n").arg(option(args, "--baud")));
  if (erase)
    out("\nErasing flash memory (this may take a while)...\nChip erase completed "
        "successfully in 0.1 s.\n");
  out("\nConfiguring flash size...\n");
  const bool fail = state.value("mode").toString() == "fail_write";
  const double fail_at = state.value("fail_at").toDouble(45);
  const int step_ms = state.contains("write_ms") ? state.value("write_ms").toInt() / 20
                                                 : state.value("step_ms").toInt(1);
  const double hold_at = state.value("hold_at").toDouble(0);
  const double unplug_at = state.value("unplug_at").toDouble(-1);
  for (const auto& [offset, path] : pairs) {
    bool held = false;
    const qint64 size = QFileInfo(path).size();
    const qint64 compressed = size / 2 + 1;
    const quint32 base = offset.toUInt(nullptr, 16);
    if (!erase)
      out(QStringLiteral("Flash will be erased from 0x%1 to 0x%2...\n")
              .arg(base, 8, 16, QLatin1Char('0'))
              .arg(base + quint32(size) - 1, 8, 16, QLatin1Char('0')));
    out(QStringLiteral("Compressed %1 bytes to %2...\n").arg(size).arg(compressed));
    for (int step = 0; step <= 20; ++step) {
      const double percent = step * 5.0 - (step > 0 && step < 20 ? 0.2 : 0.0);
      const int filled = int(percent / 100 * 30);
      const QString bar = QString(filled, '=') + (filled < 30 ? QStringLiteral(">") : QString()) +
                          QString(qMax(0, 29 - filled), ' ');
      out(QStringLiteral("\rWriting at 0x%1 [%2] %3% %4/%5 bytes...")
              .arg(base + quint32(size * percent / 100), 8, 16, QLatin1Char('0'))
              .arg(bar.left(30))
              .arg(percent, 5, 'f', 1)
              .arg(qint64(compressed * percent / 100))
              .arg(compressed));
      if (fail && percent >= fail_at) {
        out("\n");
        return fatal("The chip stopped responding.");
      }
      if (unplug_at >= 0 && percent >= unplug_at) {
        out("\n");
        return fatal(
            "device reports readiness to read but returned no data (device disconnected or "
            "multiple access on port?)");
      }
      if (!held && percent >= hold_at) {
        wait_for_file(state.value("hold_write").toString(), 3000);
        held = true;
      }
      QThread::msleep(step_ms);
    }
    if (const QString written = state.value("written").toString(); !written.isEmpty()) {
      QFile image(path);
      QFile f(written);
      if (image.open(QIODevice::ReadOnly) && f.open(QIODevice::Append)) {
        const QJsonObject entry{
            {"port", option(args, "--port")},
            {"sha256",
             QString::fromLatin1(
                 QCryptographicHash::hash(image.readAll(), QCryptographicHash::Sha256).toHex())}};
        f.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + "\n");
      }
    }
    out(QStringLiteral("\nWrote %1 bytes (%2 compressed) at 0x%3 in 0.1 seconds.\n"
                       "Hash of data verified.\n")
            .arg(size)
            .arg(compressed)
            .arg(base, 8, 16, QLatin1Char('0')));
  }
  out("\nHard resetting via RTS pin...\n");
  if (state.value("runs_after_write").toBool()) {
    QFile marker(running_marker(option(args, "--port", "/dev/ttyUSB0")));
    marker.open(QIODevice::WriteOnly);
  }
  return 0;
}

// esptool 4.x: underscored words only; hyphenated ones end in an argparse usage error.
int old_release(const QStringList& args) {
  out("esptool.py v4.7.0\n");
  for (const char* word : {"no-reset", "flash-id", "write-flash"}) {
    const bool is_reset = QLatin1String(word) == "no-reset";
    if (!args.contains(QLatin1String(word))) continue;
    err("usage: esptool [-h] [--chip {auto,esp8266,esp32,esp32s2,esp32s3}] [--port PORT] "
        "[--baud BAUD] [--before {default_reset,usb_reset,no_reset,no_reset_no_sync}] "
        "[--after {hard_reset,soft_reset,no_reset,no_reset_stub}] ...\n");
    err(QStringLiteral("esptool: error: %1: invalid choice: '%2' (choose from %3)\n")
            .arg(is_reset ? "argument --after/-a" : "argument operation", word,
                 is_reset ? "'hard_reset', 'soft_reset', 'no_reset', 'no_reset_stub'"
                          : "'load_ram', 'dump_mem', 'read_mem', 'write_mem', 'write_flash', "
                            "'run', 'image_info', 'flash_id', 'read_flash', 'erase_flash'"));
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  QJsonObject state;
  QFile file(qEnvironmentVariable("VEK_FAKE_ESPTOOL_STATE"));
  if (file.open(QIODevice::ReadOnly)) state = QJsonDocument::fromJson(file.readAll()).object();
  // This port's own keys over the shared ones.
  const QJsonObject mine = state.value("ports").toObject().value(option(args, "--port")).toObject();
  for (auto it = mine.begin(); it != mine.end(); ++it) state.insert(it.key(), it.value());

  const QString log = state.value("log").toString();
  if (!log.isEmpty()) {
    QFile f(log);
    if (f.open(QIODevice::Append)) {
      const QJsonObject entry{{"args", QJsonArray::fromStringList(args)},
                              {"no_color", qEnvironmentVariable("NO_COLOR")},
                              {"pid", QCoreApplication::applicationPid()}};
      // One write per line: several boards' runs append to the file at once.
      f.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + "\n");
    }
  }

  const QString mode = state.value("mode").toString("ok");
  if (mode == "silent") return 2;
  if (mode == "v4") return old_release(args);

  out("esptool v5.0.2\n");
  if (args.contains("flash-id")) return flash_id(state, args);
  if (args.contains("write-flash")) return write_flash(state, args);
  err("Usage: esptool [OPTIONS] COMMAND [ARGS]...\nTry 'esptool -h' for help.\n\n"
      "Error: No such command.\n");
  return 2;
}
