// Memory-mapped register blocks: a struct laid out like the peripheral, placed at its base.
#pragma once

#include <cstdint>

namespace reg {

using rw32 = volatile uint32_t;

template <typename Block, uintptr_t base>
inline Block& at() {
  return *reinterpret_cast<Block*>(base);
}

}  // namespace reg
