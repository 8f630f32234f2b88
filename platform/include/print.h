// Text output over a byte sink: every character leaves through write(uint8_t).
#pragma once

#include <cstdint>

class Print {
 public:
  virtual void write(uint8_t byte) = 0;
  void write(const char* text);
  void write(const void* bytes, uint32_t length);

  void print(const char* text);
  // Signed decimal, as "%ld" would write it (other bases: 2 to 16, unsigned digits).
  void print(int32_t value, int base = 10);

  void println();
  void println(const char* text);
  void println(int32_t value, int base = 10);

 protected:
  constexpr Print() = default;
  ~Print() = default;
};
