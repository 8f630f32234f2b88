/*
 * Turns text and integers into single bytes that all leave through write(uint8_t), the one output
 * the other overloads build on.
 */
#include "print.h"

void Print::write(const char* text) {
  while (*text != '\0') write(static_cast<uint8_t>(*text++));
}

void Print::write(const void* bytes, uint32_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < length; ++i) write(p[i]);
}

void Print::print(const char* text) { write(text); }

void Print::print(int32_t value, int base) {
  if (base < 2 || base > 16) base = 10;
  // Decimal is signed; other bases show the word's bits as an unsigned number.
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (base == 10 && value < 0) {
    write(static_cast<uint8_t>('-'));
    // Unsigned negation also covers the lowest value: -2147483648 gives 2147483648, which int32_t
    // cannot hold.
    magnitude = 0u - magnitude;
  }
  char digits[32];  // enough for 32 binary digits
  int n = 0;
  // Digits come out lowest first and are sent in reverse; testing at the end lets 0 print one
  // digit.
  do {
    digits[n++] = "0123456789abcdef"[magnitude % static_cast<uint32_t>(base)];
    magnitude /= static_cast<uint32_t>(base);
  } while (magnitude != 0);
  while (n > 0) write(static_cast<uint8_t>(digits[--n]));
}

void Print::println() { write("\r\n"); }

void Print::println(const char* text) {
  write(text);
  println();
}

void Print::println(int32_t value, int base) {
  print(value, base);
  println();
}
