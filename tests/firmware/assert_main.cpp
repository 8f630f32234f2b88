// A firmware image whose check fails on purpose, so that the emulated board can show the
// assert report on USART2 and the fault path's LED.
#include "board.h"
#include "fault.h"

namespace {
volatile int reading = 2;  // not a constant: the check happens at run time
}

[[gnu::constructor]] void premain() { init(); }

int main() {
  Serial1.begin(115200);
  Serial1.println("start");
  BARO_ASSERT(reading == 3);
  Serial1.println("not reached");
  for (;;) {
  }
}
