// Entry point of the permutation unit (compiled with AVX-512 F only) for the
// batch unit: two packed states in place, rows of state k at x[12k .. 12k+11],
// 64-byte aligned. A plain function, not a template: an instantiation shared
// by two units would be a weak symbol.
#pragma once

#include "mine512/row_ops.h"

namespace mine512 {

void permute_rows_2(V* x);

}  // namespace mine512
