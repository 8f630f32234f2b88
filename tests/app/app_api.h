// The application's functions and state that the tests reach directly; the application keeps
// them in its one source unit without a header of its own.
#pragma once

#include <cstdint>

extern int32_t ac1, ac2, ac3;
extern uint32_t ac4, ac5, ac6;
extern int32_t b1, b2, mb, mc, md;
extern int32_t temperature, pressure;

void compensate(uint32_t ut, uint32_t up);
void writeRegister(uint8_t r, uint8_t v);
int32_t readIntRegister(uint8_t r);
int32_t readUP();
