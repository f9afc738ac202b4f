#pragma once

// Two-dimensional real FFTs for the match engine, in single and double precision.
//
// Sizes: the width is even and both sides are products of 2, 3 and 5 (`fft_size` picks the
// smallest such size not below a given one). Transforms are unnormalised, like cv::dft without
// DFT_SCALE: an inverse after a forward gives the input times width * height.
//
// A spectrum holds the columns 0 .. width / 2 of the two-dimensional transform of a real plane
// (the rest follow by symmetry), split into real and imaginary parts and stored in strips of
// L columns, L = lanes<T>() (8 floats or 4 doubles, one 32-byte register): strip s, row y holds
// L real parts then L imaginary parts for the columns L s .. L s + L - 1. Every transform works
// on L rows or L columns at a time, one per SIMD lane, with the kernels of the instruction set
// it was made for (engine/engine_isa.h).

#include <cstddef>
#include <memory>

#include "engine/engine_isa.h"

namespace korvane::fft {

template <typename T>
constexpr int lanes() {
    return static_cast<int>(32 / sizeof(T));
}

// The smallest product of 2, 3 and 5 that is >= n (and even when `even`); n >= 1.
int fft_size(int n, bool even);

template <typename T>
class RealFft2d {
  public:
    // The kernels are those of `isa` where the processor runs them, the portable ones otherwise.
    RealFft2d(int width, int height, EngineIsa isa = default_engine_isa());
    ~RealFft2d();
    RealFft2d(const RealFft2d&) = delete;
    RealFft2d& operator=(const RealFft2d&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // `rows` rounded up to a whole number of lanes: the rows of a `forward_rows` output.
    static int lane_rows(int rows) { return (rows + lanes<T>() - 1) / lanes<T>() * lanes<T>(); }
    // Elements of T in a spectrum with `rows` rows (height() for a full one).
    std::size_t spectrum_elems(int rows) const {
        return static_cast<std::size_t>(strips_) * static_cast<std::size_t>(rows) * 2 * lanes<T>();
    }
    // Elements of T in the scratch buffer `correlate` and `inverse` need for `rows_out` rows
    // (it holds their work space too).
    std::size_t scratch_elems(int rows_out) const;
    // Elements of T in the work space of `forward` and `forward_rows`. Without one (null)
    // they allocate their own; callers that transform often pass one they keep, since fresh
    // memory costs a page fault per touch.
    std::size_t work_elems() const;

    // Forward transform of the plane whose first `rows` rows and `cols` columns are `src`
    // (row stride `stride` elements) and whose other samples are zero. `out` holds
    // spectrum_elems(height()) elements (32-byte aligned).
    void forward(const T* src, std::ptrdiff_t stride, int rows, int cols, T* out,
                 T* work = nullptr) const;

    // Only the row transforms of the above, for `rows` rows: `out` holds
    // spectrum_elems(lane_rows(rows)) elements. The input of `correlate`.
    void forward_rows(const T* src, std::ptrdiff_t stride, int rows, int cols, T* out,
                      T* work = nullptr) const;

    // Inverse transform of a full spectrum; writes the first `rows_out` rows and `cols_out`
    // columns of the real result to `dst` (row stride `stride`). `scratch` holds
    // scratch_elems(rows_out) elements (32-byte aligned).
    void inverse(const T* spectrum, int rows_out, int cols_out, T* dst, std::ptrdiff_t stride,
                 T* scratch) const;

    // The circular cross-correlation sum over k of image_k (*) templ_k, written like
    // `inverse`: the inverse transform of sum_k image[k] * conj(templ[k]), where image[k] are
    // full spectra and templ[k] are `forward_rows` outputs of planes with `templ_rows` rows.
    void correlate(const T* const* image, const T* const* templ, int planes, int templ_rows,
                   int rows_out, int cols_out, T* dst, std::ptrdiff_t stride, T* scratch) const;

    // `forward` and `correlate` in steps, each over a range of row groups (L rows each,
    // row_groups() of them) or of strips (strips() of them), so that the ranges of one step
    // can run at once on threads of their own, each with its own `work` of work_elems()
    // elements; a step starts once every range of the step before it has ended. `groups`
    // holds group_elems(rows_out) elements: a correlation's column steps write it and its row
    // steps read it.
    static int row_groups(int rows) { return (rows + lanes<T>() - 1) / lanes<T>(); }
    int strips() const { return strips_; }
    void forward_rows_range(const T* src, std::ptrdiff_t stride, int rows, int cols, T* out,
                            T* work, int begin, int end) const;
    void forward_cols_range(T* out, int rows, T* work, int begin, int end) const;
    void correlate_cols_range(const T* const* image, const T* const* templ, int planes,
                              int templ_rows, int rows_out, T* groups, T* work, int begin,
                              int end) const;
    void correlate_rows_range(const T* groups, int rows_out, int cols_out, T* dst,
                              std::ptrdiff_t stride, T* work, int begin, int end) const;
    std::size_t group_elems(int rows_out) const;

    // out = a * conj(b) (out may be a or b), or out += a * conj(b) with `accumulate`, over
    // full spectra.
    void multiply_conj(const T* a, const T* b, T* out, bool accumulate) const;

    struct Plan;

  private:
    int width_ = 0;
    int height_ = 0;
    int strips_ = 0;
    std::unique_ptr<Plan> plan_;
};

extern template class RealFft2d<float>;
extern template class RealFft2d<double>;

}  // namespace korvane::fft
