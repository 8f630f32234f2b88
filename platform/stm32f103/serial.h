// The board's serial ports beyond the application's console.
#pragma once

#include "hardware_serial.h"

// USART2, transmit only (TX on PA2): the port of the assert report.
extern usart_dev usart2;

// Waits, bounded, until the port has sent its last bit.
void usart_drain(usart_dev* dev);
