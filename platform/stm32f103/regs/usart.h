// Universal synchronous/asynchronous receiver-transmitter.
#pragma once

#include <cstddef>

#include "regs/mmio.h"

namespace reg {

struct Usart {
  rw32 SR, DR, BRR, CR1, CR2, CR3;
};
static_assert(offsetof(Usart, CR3) == 0x14);

inline constexpr uintptr_t USART1_BASE = 0x4001'3800;
inline constexpr uintptr_t USART2_BASE = 0x4000'4400;

inline constexpr uint32_t USART_SR_ORE = 1u << 3;
inline constexpr uint32_t USART_SR_RXNE = 1u << 5;
inline constexpr uint32_t USART_SR_TC = 1u << 6;
inline constexpr uint32_t USART_SR_TXE = 1u << 7;

inline constexpr uint32_t USART_CR1_RE = 1u << 2;
inline constexpr uint32_t USART_CR1_TE = 1u << 3;
inline constexpr uint32_t USART_CR1_RXNEIE = 1u << 5;
inline constexpr uint32_t USART_CR1_UE = 1u << 13;

// BRR holds clock / baud in sixteenths: the mantissa in bits 15:4, the fraction in bits 3:0.
constexpr uint32_t usart_brr(uint32_t clock_hz, uint32_t baud) {
  return (clock_hz + baud / 2) / baud;
}
static_assert(usart_brr(72'000'000, 115'200) == 0x271);
static_assert(usart_brr(36'000'000, 9'600) == 0xEA6);

}  // namespace reg
