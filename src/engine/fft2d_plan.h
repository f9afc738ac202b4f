#pragma once

// Plain descriptions of a transform, shared by fft2d.cpp and the kernels it dispatches to
// (fft2d_kernels.inc). No functions here: only data and function-pointer tables.

namespace korvane::fft::detail {

// One pass of the self-sorting mixed-radix transform: `ip`-point butterflies over l1
// sub-transforms of length ido * ip. twr/twi hold the forward twiddles
// exp(-2 pi i a m / (ido ip)) at (m - 1) ido + a for m = 1 .. ip - 1; the inverse uses their
// conjugates.
template <typename T>
struct PassDesc {
    int ip, ido, l1;
    const T* twr;
    const T* twi;
};

template <typename T>
struct Plan1d {
    int n;
    int passes;
    PassDesc<T> pass[40];
};

template <typename T>
struct Plan2d {
    int width, height, half, strips;
    Plan1d<T> rows;   // length half (the real rows, two samples per complex value)
    Plan1d<T> cols;   // length height
    const T* rtw_re;  // exp(-2 pi i k / width), k = 0 .. half
    const T* rtw_im;
};

// Work space of one call, 64-byte aligned, in lane vectors of L values (see lanes()): a, b and
// acc hold max(half, height, L * strips) complex ones (2 L values each), block (width rounded
// up to L) + L real ones.
template <typename T>
struct WorkBuffers {
    T* a;
    T* b;
    T* acc;
    T* block;
};

template <typename T>
struct KernelTable {
    // Row groups g0 .. g1 - 1 (L rows each) of the rows below `rows`.
    void (*forward_rows)(const Plan2d<T>&, const T* src, long stride, int rows, int cols, T* out,
                         int out_rows, int g0, int g1, const WorkBuffers<T>&);
    // Strips s0 .. s1 - 1.
    void (*forward_cols)(const Plan2d<T>&, T* spectrum, int nz, int s0, int s1,
                         const WorkBuffers<T>&);
    void (*inverse)(const Plan2d<T>&, const T* spectrum, int rows_out, int cols_out, T* dst,
                    long stride, T* groups, const WorkBuffers<T>&);
    // A correlation's column steps for the strips s0 .. s1 - 1, into the row groups, then the
    // inverse row transforms of the row groups g0 .. g1 - 1.
    void (*correlate_cols)(const Plan2d<T>&, const T* const* image, const T* const* templ,
                           int planes, int templ_rows, int rows_out, T* groups, int s0, int s1,
                           const WorkBuffers<T>&);
    void (*inverse_rows)(const Plan2d<T>&, const T* groups, int rows_out, int cols_out, T* dst,
                         long stride, int g0, int g1, const WorkBuffers<T>&);
    void (*multiply_conj)(const T* a, const T* b, T* out, long items, bool accumulate);
};

KernelTable<float> generic_float_kernels();
KernelTable<double> generic_double_kernels();
KernelTable<float> avx2_float_kernels();
KernelTable<double> avx2_double_kernels();

}  // namespace korvane::fft::detail
