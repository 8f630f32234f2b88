/*
 * Opens a serial device for reading as a raw 8N1 byte stream at a requested baud rate. One table
 * turns plain baud numbers into termios codes, and both the support check and the open look rates
 * up there, so they accept the same set. Opening yields a configured descriptor that the caller
 * must close, or -1 with the reason in the error string and no descriptor left open.
 */
#include "baro_log/serial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace baro_log {

namespace {

struct Speed {
  int baud;
  speed_t code;
};

constexpr Speed kSpeeds[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

std::optional<speed_t> speed_code(int baud) {
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) return s.code;
  }
  return std::nullopt;
}

}  // namespace

bool baud_supported(int baud) { return speed_code(baud).has_value(); }

int open_serial_port(const std::string& device, int baud, std::string& error) {
  const auto speed = speed_code(baud);
  if (!speed) {
    error = "no termios speed for " + std::to_string(baud) + " baud";
    return -1;
  }
  // No controlling terminal, and no wait for a modem's carrier line.
  const int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message below may change errno before the branches test
    // it.
    const int e = errno;
    error = "cannot open port " + device + ": " + std::strerror(e);
    if (e == ENOENT || e == ENODEV || e == ENXIO) {
      error += " (is the adapter plugged in? its name is in ls /dev/ttyUSB* /dev/ttyACM*)";
    } else if (e == EACCES || e == EPERM) {
      error +=
          " (serial ports belong to the dialout group: sudo usermod -aG dialout $USER, "
          "then log in again)";
    }
    return -1;
  }
  termios tio{};
  if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
    close(fd);
    error = "cannot open port " + device + ": not a serial port";
    return -1;
  }
  cfmakeraw(&tio);
  // Stop bits and RTS/CTS flow control are outside what cfmakeraw resets, so settings left by an
  // earlier user of the port would otherwise persist.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // O_NONBLOCK stays set on the descriptor, so a read with nothing waiting fails with EAGAIN
  // instead of blocking for this one byte.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, *speed) != 0 || cfsetospeed(&tio, *speed) != 0 ||
      tcsetattr(fd, TCSANOW, &tio) != 0) {
    close(fd);
    error = "cannot set port " + device + " to " + std::to_string(baud) +
            " 8N1: " + std::strerror(errno);
    return -1;
  }
  return fd;
}

}  // namespace baro_log
