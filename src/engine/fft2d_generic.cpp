// The transform kernels for the baseline instruction set.
#include "engine/fft2d_plan.h"

namespace korvane::fft::detail {
namespace generic {
#include "engine/fft2d_kernels.inc"
}  // namespace generic

KernelTable<float> generic_float_kernels() {
    return generic::kernel_table<float>();
}
KernelTable<double> generic_double_kernels() {
    return generic::kernel_table<double>();
}

}  // namespace korvane::fft::detail
