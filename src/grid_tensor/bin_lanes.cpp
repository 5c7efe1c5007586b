/*
 * Reports which bin-summing widths this processor runs and picks the widest, trying AVX-512 and
 * then AVX2 before falling back to the portable pairs.
 */
#include "grid_tensor/bin_lanes.hpp"

namespace zun {

bool bin_lanes_available(BinLanes lanes) {
    switch (lanes) {
        case BinLanes::portable:
            return true;
        case BinLanes::avx2:
            return __builtin_cpu_supports("avx2");
        case BinLanes::avx512:
            // This width works out a sample's words as AVX2 does.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
    }
    // Reached only for a value that is none of the three enumerators.
    return false;
}

BinLanes best_bin_lanes() {
    for (const BinLanes lanes : {BinLanes::avx512, BinLanes::avx2}) {
        if (bin_lanes_available(lanes)) {
            return lanes;
        }
    }
    return BinLanes::portable;
}

}  // namespace zun
