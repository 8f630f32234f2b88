// A serial port opened raw for reading, through termios.
#pragma once

#include <string>

namespace baro_log {

// Whether termios has a speed for this rate.
bool baud_supported(int baud);

// Opens `device` for reading at `baud` 8N1, raw, no flow control, not blocking. Returns the
// file descriptor, or -1 with `error` set to a message naming the device.
int open_serial_port(const std::string& device, int baud, std::string& error);

}  // namespace baro_log
