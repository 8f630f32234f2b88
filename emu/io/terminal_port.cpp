#include <cstdio>
#include <string>

#include "emu/terminal.h"

namespace emu {

bool TerminalPort::poll(int wait_ms) {
  if (terminal_.sending()) terminal_.send(wait_ms);
  const Terminal::Setting setting = terminal_.setting();
  // No more than two slices' worth at the line rate waits in the board: the rest waits in the
  // terminal, which then holds its writer back.
  const std::size_t pending = board_.usart1_pending();
  const std::vector<std::uint8_t> in =
      terminal_.take_input(pending < max_pending_input ? max_pending_input - pending : 0);
  if (!in.empty()) {
    board_.usart1_input(in.data(), in.size(), setting.baud != 0 ? setting.baud : 115200);
  }
  if (!told_setting_) tell_setting(setting);
  return !in.empty();
}

void TerminalPort::tell_setting(const Terminal::Setting& setting) {
  std::uint32_t baud = 0;
  bool parity = false;
  if (board_.usart1_setting(baud, parity) &&
      (setting.parity != parity || setting.bits != 8 || setting.two_stop || setting.baud == 0 ||
       setting.baud * 50 < baud * 49 || setting.baud * 49 > baud * 50)) {
    told_setting_ = true;
    char line[256];
    std::snprintf(line, sizeof line,
                  "the terminal is set to %s, USART1 to %u 8%c1%s; its bytes pass as they are (a "
                  "pseudo-terminal carries bytes, not the line's bits)",
                  setting.text().c_str(), baud, parity ? 'E' : 'N',
                  parity ? " (the ROM boot loader)" : "");
    log_(line);
  }
}

void TerminalPort::ran(Status /*status*/) { terminal_.send(0); }

void TerminalPort::finish() {
  terminal_.send(0);
  if (terminal_.dropped() != 0) {
    log_(std::to_string(terminal_.dropped()) +
         " bytes of USART1 went to the terminal while nobody had it open");
  }
}

}  // namespace emu
