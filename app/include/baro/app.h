// What the application offers beside its cycle: the sensor's register access, the calibration
// it keeps and the compensation of a reading. The application's own source includes this, so
// the compiler holds the two to one another; the host tests call the same names. The names are
// the ones the firmware has always had, kept as they are.
#pragma once

#include <stdint.h>

// The calibration coefficients, as last read from the sensor's PROM: AC4 to AC6 zero-extended,
// the others sign-extended.
extern int32_t ac1, ac2, ac3;
extern uint32_t ac4, ac5, ac6;
extern int32_t b1, b2, mb, mc, md;

// The last good reading: compensate() sets both.
extern int32_t temperature;  // 0.1 degC
extern int32_t pressure;     // Pa

// The sensor's registers. A failed transfer marks the cycle failed; its bytes read as zero.
void writeRegister(uint8_t r, uint8_t v);
int32_t readIntRegister(uint8_t r);  // the big-endian word at r
uint32_t readUT();                   // a temperature conversion, its raw word
int32_t readUP();                    // a pressure conversion, its raw three bytes

// The data sheet's compensation of the raw temperature ut and pressure up (the raw word shifted
// down for the oversampling setting) under the calibration above.
void compensate(uint32_t ut, uint32_t up);

// The calibration read and one reading, as a cycle runs them.
void getCalibrationData();
void readSensor();

// The application's cycle: setup() once, then loop() for ever.
void setup();
void loop();
