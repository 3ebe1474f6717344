#pragma once

// Small helpers of hot loops are forced inline so that their by-reference
// arguments stay in registers.
#define QV_FORCE_INLINE [[gnu::always_inline]] inline
