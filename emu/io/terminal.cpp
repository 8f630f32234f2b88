#include "emu/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace emu {

namespace {

struct Speed {
  speed_t code;
  std::uint32_t baud;
};
constexpr Speed speeds[] = {
    {B1200, 1200},       {B2400, 2400},       {B4800, 4800},       {B9600, 9600},
    {B19200, 19200},     {B38400, 38400},     {B57600, 57600},     {B115200, 115200},
    {B230400, 230400},   {B460800, 460800},   {B500000, 500000},   {B576000, 576000},
    {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
    {B4000000, 4000000},
};

std::string failure(const std::string& what) {
  return "cannot set up the pseudo-terminal: " + what + ": " +
         std::generic_category().message(errno);
}

}  // namespace

std::string Terminal::Setting::text() const {
  std::string t = baud == 0 ? std::string("an unknown speed") : std::to_string(baud);
  t += " ";
  t += static_cast<char>('0' + bits);
  t += parity ? (odd ? 'O' : 'E') : 'N';
  t += two_stop ? '2' : '1';
  return t;
}

Terminal::Terminal() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) throw std::runtime_error(failure("posix_openpt"));
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    const std::string e = failure("grantpt, unlockpt or ptsname");
    close(master_);
    throw std::runtime_error(e);
  }
  path_ = name;
  // The other side starts raw (no echo, no line editing, no newline translation) at the
  // console's rate; a program that opens it sets its own. Set through this side, so that the
  // other is never opened here: until a program has opened and closed it, it is not hung up.
  termios tio{};
  if (tcgetattr(master_, &tio) != 0) {
    const std::string e = failure("reading the setting of " + path_);
    close(master_);
    throw std::runtime_error(e);
  }
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  if (tcsetattr(master_, TCSANOW, &tio) != 0) {
    const std::string e = failure("setting " + path_ + " raw");
    close(master_);
    throw std::runtime_error(e);
  }
}

Terminal::~Terminal() {
  if (master_ >= 0) close(master_);
}

bool Terminal::hung_up() const {
  pollfd p{master_, 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

std::vector<std::uint8_t> Terminal::take_input(std::size_t max) const {
  std::vector<std::uint8_t> in;
  std::uint8_t buffer[4096];
  while (in.size() < max) {
    const ssize_t n = read(master_, buffer, std::min(sizeof buffer, max - in.size()));
    if (n > 0) {
      in.insert(in.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN: nothing more; EIO: nobody has it open
  }
  return in;
}

void Terminal::wait_input(int ms) const {
  pollfd p{master_, POLLIN, 0};
  const int r = poll(&p, 1, ms);
  if (r == 1 && (p.revents & POLLIN) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

Terminal::Setting Terminal::setting() const {
  Setting s;
  termios tio{};
  if (tcgetattr(master_, &tio) != 0) return s;
  const speed_t code = cfgetospeed(&tio);
  for (const Speed& sp : speeds) {
    if (sp.code == code) s.baud = sp.baud;
  }
  s.parity = (tio.c_cflag & PARENB) != 0;
  s.odd = (tio.c_cflag & PARODD) != 0;
  s.two_stop = (tio.c_cflag & CSTOPB) != 0;
  switch (tio.c_cflag & CSIZE) {
    case CS5:
      s.bits = 5;
      break;
    case CS6:
      s.bits = 6;
      break;
    case CS7:
      s.bits = 7;
      break;
    default:
      s.bits = 8;
  }
  return s;
}

// Writes what the terminal takes now; false when it takes no more (its buffer is full).
bool Terminal::write_out() {
  std::size_t done = 0;
  bool full = false;
  while (done < out_.size()) {
    if (hung_up()) {
      dropped_ += out_.size() - done;
      done = out_.size();
      break;
    }
    const ssize_t n = write(master_, out_.data() + done, out_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {  // EIO: the other side is gone
      dropped_ += out_.size() - done;
      done = out_.size();
      break;
    }
    full = true;
    break;
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
  return !full;
}

void Terminal::send(int wait_ms) {
  if (write_out() || wait_ms <= 0) return;
  pollfd p{master_, POLLOUT, 0};
  poll(&p, 1, wait_ms);
  write_out();
}

}  // namespace emu
