// The transform kernels for processors with AVX2 and FMA (this file is built with -mavx2
// -mfma; fft2d.cpp calls it only when the processor has both).
#include "engine/fft2d_plan.h"

namespace korvane::fft::detail {
namespace avx2 {
#include "engine/fft2d_kernels.inc"
}  // namespace avx2

KernelTable<float> avx2_float_kernels() {
    return avx2::kernel_table<float>();
}
KernelTable<double> avx2_double_kernels() {
    return avx2::kernel_table<double>();
}

}  // namespace korvane::fft::detail
