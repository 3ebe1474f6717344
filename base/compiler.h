#pragma once

// Small helpers of hot loops are forced inline so that their by-reference
// arguments stay in registers.
#define QV_FORCE_INLINE [[gnu::always_inline]] inline

#include <cstdint>

namespace qv {

// Hides `value` from the optimiser from here on, so that choices made from it
// stay conditional moves: otherwise it may branch on the value to specialise
// the code after it, which costs mispredictions where the value is random.
QV_FORCE_INLINE void keepOpaque(std::uint32_t& value) {
#if defined(__GNUC__)
    asm("" : "+r"(value));
#else
    (void)value;
#endif
}

}  // namespace qv
