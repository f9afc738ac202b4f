// The per-row kernels of the normalisation for processors with AVX2 and FMA (this file is
// built with -mavx2 -mfma; the engine calls it only when the processor has both). The scores
// and column sums of eight windows or columns at a time; the rest of a row goes through the
// portable kernels of row_kernels.inc, compiled here with the same instructions.
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>

#include "engine/detail/row_kernels.h"

namespace korvane::engine {
namespace avx2 {
#include "engine/row_kernels.inc"

// A row's constants and running bounds, four doubles per register (the window sums and the
// correlation are computed in double).
struct Avx2Row {
    __m256d inv_dft, inv_area, norm, error_num, zero, one, minus_one, half, guard_scale, near_scale,
        margin, extra_near, extra_far, abs_mask;
    __m256d max_lo, max_hi, min_lo, min_hi;
};

// Window sums (non-negative and below 2^52) from prefix sums, as doubles: the difference's
// bits over the exponent of 2^52, less 2^52.
inline __m256d window_sum(const std::int64_t* p, int x, int w) {
    const __m256i d =
        _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x + w)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x)));
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(d, magic)),
                         _mm256_set1_pd(4503599627370496.0));
}

inline void avx2_prepare(const RowInputs& in, int x, const Avx2Row& c, __m256d& num, __m256d& diff2,
                         __m256d& flat) {
    num = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(in.corr + x)), c.inv_dft);
    __m256d wnd_mean2 = c.zero;
    for (int k = 0; k < in.cn; ++k) {
        const __m256d t = window_sum(in.cs[k], x, in.w);
        wnd_mean2 = _mm256_add_pd(wnd_mean2, _mm256_mul_pd(t, t));
        const __m256d centred =
            _mm256_sub_pd(_mm256_mul_pd(t, c.inv_area), _mm256_set1_pd(in.offset[k]));
        num = _mm256_sub_pd(num, _mm256_mul_pd(_mm256_set1_pd(in.sigma[k]), centred));
    }
    wnd_mean2 = _mm256_mul_pd(wnd_mean2, c.inv_area);
    const __m256d wnd_sum2 = window_sum(in.cq, x, in.w);
    diff2 = _mm256_max_pd(_mm256_sub_pd(wnd_sum2, wnd_mean2), c.zero);
    const __m256d guard = _mm256_min_pd(_mm256_mul_pd(c.guard_scale, wnd_sum2), c.half);
    flat = _mm256_cmp_pd(diff2, guard, _CMP_LE_OQ);
}

// The double-precision part of eight windows' scores, four at a time: the spread of each
// window (flat ones flagged) and the correlation's correction for the template's own rounded
// mean, sum_k sigma_k (S_k / n - offset_k).
inline void avx2_sums(const RowInputs& in, int x, const Avx2Row& c, __m256d& diff2, __m256d& flat,
                      __m256d& correction) {
    __m256d wnd_mean2 = c.zero;
    correction = c.zero;
    for (int k = 0; k < in.cn; ++k) {
        const __m256d t = window_sum(in.cs[k], x, in.w);
        wnd_mean2 = _mm256_fmadd_pd(t, t, wnd_mean2);
        const __m256d centred = _mm256_fmsub_pd(t, c.inv_area, _mm256_set1_pd(in.offset[k]));
        correction = _mm256_fmadd_pd(_mm256_set1_pd(in.sigma[k]), centred, correction);
    }
    const __m256d wnd_sum2 = window_sum(in.cq, x, in.w);
    diff2 = _mm256_max_pd(_mm256_fnmadd_pd(wnd_mean2, c.inv_area, wnd_sum2), c.zero);
    const __m256d guard = _mm256_min_pd(_mm256_mul_pd(c.guard_scale, wnd_sum2), c.half);
    flat = _mm256_cmp_pd(diff2, guard, _CMP_LE_OQ);
}

// Two registers of double masks as one register of float masks, in order.
inline __m256 narrow_mask(__m256d lo, __m256d hi) {
    const __m256 odd =
        _mm256_shuffle_ps(_mm256_castpd_ps(lo), _mm256_castpd_ps(hi), _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), _MM_SHUFFLE(3, 1, 2, 0)));
}

inline __m256 narrow(__m256d lo, __m256d hi) {
    return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

// Scores four windows from their correlation, the product of the norms `t` and its inverse.
inline void avx2_finish(int x, __m256d num, __m256d flat, __m256d t, __m256d inv_t, Avx2Row& c,
                        float* score, float* err) {
    // Flat windows (t may be 0, its inverse infinite) are counted inside and zeroed at the end.
    const __m256d a = _mm256_and_pd(num, c.abs_mask);
    const __m256d inside = _mm256_cmp_pd(a, t, _CMP_LT_OQ);
    __m256d s = _mm256_mul_pd(num, inv_t);
    __m256d e = _mm256_fmadd_pd(c.error_num, inv_t, c.margin);
    if (_mm256_movemask_pd(_mm256_or_pd(inside, flat)) != 0xF) {
        // A ratio pushed to or past 1 by round-off: TM_CCOEFF_NORMED's clipping rules.
        const __m256d near = _mm256_cmp_pd(a, _mm256_mul_pd(t, c.near_scale), _CMP_LT_OQ);
        const __m256d unit =
            _mm256_blendv_pd(c.minus_one, c.one, _mm256_cmp_pd(num, c.zero, _CMP_GT_OQ));
        s = _mm256_blendv_pd(_mm256_and_pd(unit, near), s, inside);
        const __m256d extra =
            _mm256_blendv_pd(_mm256_blendv_pd(c.extra_far, c.extra_near, near), c.zero, inside);
        e = _mm256_add_pd(e, extra);
    }
    s = _mm256_andnot_pd(flat, s);
    e = _mm256_andnot_pd(flat, e);
    const __m128 sf = _mm256_cvtpd_ps(s);
    const __m128 ef = _mm256_cvtpd_ps(e);
    _mm_storeu_ps(score + x, sf);
    _mm_storeu_ps(err + x, ef);
    const __m256d sd = _mm256_cvtps_pd(sf);
    const __m256d ed = _mm256_cvtps_pd(ef);
    const __m256d lo = _mm256_sub_pd(sd, ed);
    const __m256d hi = _mm256_add_pd(sd, ed);
    c.max_lo = _mm256_max_pd(c.max_lo, lo);
    c.max_hi = _mm256_max_pd(c.max_hi, hi);
    c.min_lo = _mm256_min_pd(c.min_lo, lo);
    c.min_hi = _mm256_min_pd(c.min_hi, hi);
}

// The square root and the division in single precision, eight windows at a time: their
// relative error (a few units in 2^-24) stays far inside the 1e-6 margin of every bound, the
// windows near the maximum are recomputed exactly anyway, and single-precision roots and
// quotients cost a fraction of double ones.
RowBounds score_row(const RowInputs& in, float* score, float* err) {
    Avx2Row c;
    c.inv_dft = _mm256_set1_pd(in.inv_dft);
    c.inv_area = _mm256_set1_pd(in.inv_area);
    c.norm = _mm256_set1_pd(in.templ_norm);
    c.error_num = _mm256_set1_pd(in.error_num);
    c.zero = _mm256_setzero_pd();
    c.one = _mm256_set1_pd(1.0);
    c.minus_one = _mm256_set1_pd(-1.0);
    c.half = _mm256_set1_pd(0.5);
    c.guard_scale = _mm256_set1_pd(10 * FLT_EPSILON);
    c.near_scale = _mm256_set1_pd(1.125);
    c.margin = _mm256_set1_pd(1e-6);
    c.extra_near = _mm256_set1_pd(0.125);
    c.extra_far = _mm256_set1_pd(2.0);
    c.abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    c.max_lo = _mm256_set1_pd(-1e300);
    c.max_hi = c.max_lo;
    c.min_lo = _mm256_set1_pd(1e300);
    c.min_hi = c.min_lo;
    const __m256 norm_f = _mm256_set1_ps(static_cast<float>(in.templ_norm));
    const __m256 one_f = _mm256_set1_ps(1.0f);
    const __m256 inv_dft_f = _mm256_set1_ps(static_cast<float>(in.inv_dft));
    const __m256 error_f = _mm256_set1_ps(static_cast<float>(in.error_num));
    const __m256 margin_f = _mm256_set1_ps(1e-6f);
    const __m256 abs_f = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 max_lo_f = _mm256_set1_ps(-3e38f);
    __m256 max_hi_f = max_lo_f;
    __m256 min_lo_f = _mm256_set1_ps(3e38f);
    __m256 min_hi_f = min_lo_f;
    int x = 0;
    // Eight windows at a time: the window sums in double, the rest in single precision. The
    // roots, quotients and products add a few units in 2^-24 to a score, far inside the 1e-6
    // margin of its bound, and the windows near the maximum are recomputed exactly anyway.
    for (; x + 8 <= in.cols; x += 8) {
        __m256d diff0, flat0, corr0, diff1, flat1, corr1;
        avx2_sums(in, x, c, diff0, flat0, corr0);
        avx2_sums(in, x + 4, c, diff1, flat1, corr1);
        const __m256 flat = narrow_mask(flat0, flat1);
        const __m256 num =
            _mm256_fmsub_ps(_mm256_loadu_ps(in.corr + x), inv_dft_f, narrow(corr0, corr1));
        const __m256 t = _mm256_mul_ps(_mm256_sqrt_ps(narrow(diff0, diff1)), norm_f);
        const __m256 inv_t = _mm256_div_ps(one_f, t);
        const __m256 a = _mm256_and_ps(num, abs_f);
        const __m256 inside = _mm256_cmp_ps(a, t, _CMP_LT_OQ);
        __m256 sc = _mm256_mul_ps(num, inv_t);
        __m256 e = _mm256_fmadd_ps(error_f, inv_t, margin_f);
        if (_mm256_movemask_ps(_mm256_or_ps(inside, flat)) != 0xFF) {
            // A ratio pushed to or past 1 by round-off: TM_CCOEFF_NORMED's clipping rules.
            const __m256 near =
                _mm256_cmp_ps(a, _mm256_mul_ps(t, _mm256_set1_ps(1.125f)), _CMP_LT_OQ);
            const __m256 unit = _mm256_blendv_ps(
                _mm256_set1_ps(-1.0f), one_f, _mm256_cmp_ps(num, _mm256_setzero_ps(), _CMP_GT_OQ));
            sc = _mm256_blendv_ps(_mm256_and_ps(unit, near), sc, inside);
            const __m256 extra = _mm256_blendv_ps(
                _mm256_blendv_ps(_mm256_set1_ps(2.0f), _mm256_set1_ps(0.125f), near),
                _mm256_setzero_ps(), inside);
            e = _mm256_add_ps(e, extra);
        }
        // Flat windows (t may be 0, its inverse infinite) score 0 with no error.
        sc = _mm256_andnot_ps(flat, sc);
        e = _mm256_andnot_ps(flat, e);
        _mm256_storeu_ps(score + x, sc);
        _mm256_storeu_ps(err + x, e);
        const __m256 lo = _mm256_sub_ps(sc, e);
        const __m256 hi = _mm256_add_ps(sc, e);
        max_lo_f = _mm256_max_ps(max_lo_f, lo);
        max_hi_f = _mm256_max_ps(max_hi_f, hi);
        min_lo_f = _mm256_min_ps(min_lo_f, lo);
        min_hi_f = _mm256_min_ps(min_hi_f, hi);
    }
    for (; x + 4 <= in.cols; x += 4) {
        __m256d num, diff2, flat;
        avx2_prepare(in, x, c, num, diff2, flat);
        const __m256d t = _mm256_mul_pd(_mm256_sqrt_pd(diff2), c.norm);
        avx2_finish(x, num, flat, t, _mm256_div_pd(c.one, t), c, score, err);
    }
    alignas(32) double v[4][4];
    _mm256_store_pd(v[0], c.max_lo);
    _mm256_store_pd(v[1], c.max_hi);
    _mm256_store_pd(v[2], c.min_lo);
    _mm256_store_pd(v[3], c.min_hi);
    RowBounds rb = no_bounds();
    for (int i = 0; i < 4; ++i) {
        rb.max_lo = larger(rb.max_lo, v[0][i]);
        rb.max_hi = larger(rb.max_hi, v[1][i]);
        rb.min_lo = smaller(rb.min_lo, v[2][i]);
        rb.min_hi = smaller(rb.min_hi, v[3][i]);
    }
    // The single-precision sums and differences are within 2^-24 of their value in double,
    // which is what the candidate scan computes: widen each bound by 2^-23 on its safe side.
    alignas(32) float f[4][8];
    _mm256_store_ps(f[0], max_lo_f);
    _mm256_store_ps(f[1], max_hi_f);
    _mm256_store_ps(f[2], min_lo_f);
    _mm256_store_ps(f[3], min_hi_f);
    auto down = [](float v) {
        return v - __builtin_fabs(static_cast<double>(v)) * 0x1p-23 - 1e-30;
    };
    auto up = [](float v) { return v + __builtin_fabs(static_cast<double>(v)) * 0x1p-23 + 1e-30; };
    for (int i = 0; i < (in.cols >= 8 ? 8 : 0); ++i) {
        rb.max_lo = larger(rb.max_lo, down(f[0][i]));
        rb.max_hi = larger(rb.max_hi, up(f[1][i]));
        rb.min_lo = smaller(rb.min_lo, down(f[2][i]));
        rb.min_hi = smaller(rb.min_hi, up(f[3][i]));
    }
    score_windows(in, x, score, err, rb);
    return rb;
}

// One row of a gray capture out of the running column sums and one into them, eight columns
// at a time.
void slide_gray(const std::uint8_t* out, const std::uint8_t* in, std::int32_t* ps, std::int32_t* pq,
                int cols) {
    int j = 0;
    for (; j + 8 <= cols; j += 8) {
        std::int64_t a8 = 0;
        std::int64_t b8 = 0;
        __builtin_memcpy(&a8, in + j, 8);
        __builtin_memcpy(&b8, out + j, 8);
        const __m256i a = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(a8));
        const __m256i b = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(b8));
        __m256i* s = reinterpret_cast<__m256i*>(ps + j);
        __m256i* q = reinterpret_cast<__m256i*>(pq + j);
        _mm256_storeu_si256(s, _mm256_add_epi32(_mm256_loadu_si256(s), _mm256_sub_epi32(a, b)));
        const __m256i d2 = _mm256_sub_epi32(_mm256_mullo_epi32(a, a), _mm256_mullo_epi32(b, b));
        _mm256_storeu_si256(q, _mm256_add_epi32(_mm256_loadu_si256(q), d2));
    }
    slide_columns(out, in, ps, pq, j, cols);
}

// Eight columns at a time; max(c, hi) and min(c, lo) pick as the portable comparisons do.
void fold_extremes(const float* c, float* hi, float* lo, int cols) {
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
        const __m256 v = _mm256_loadu_ps(c + x);
        _mm256_storeu_ps(hi + x, _mm256_max_ps(v, _mm256_loadu_ps(hi + x)));
        _mm256_storeu_ps(lo + x, _mm256_min_ps(v, _mm256_loadu_ps(lo + x)));
    }
    fold_columns(c, hi, lo, x, cols);
}

// Sixteen products at a time: the bytes widened to 16 bits, pairs of products summed into eight
// 32-bit lanes (each gains at most 2 x 255^2 per step); the lanes are widened to 64 bits before
// they have taken 2^13 steps (2^14 x 255^2 < 2^31). The last len % 16 bytes of each row go
// through the portable loop.
std::int64_t dot_u8(const std::uint8_t* a, std::ptrdiff_t astep, const std::uint8_t* b,
                    std::ptrdiff_t bstep, int len, int rows) {
    constexpr int kMaxSteps = 8192;
    const int row_steps = len / 16;
    std::int64_t total = 0;
    __m256i acc = _mm256_setzero_si256();
    int pending = 0;
    auto flush = [&] {
        alignas(32) std::int32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
        for (const std::int32_t lane : lanes) {
            total += lane;
        }
        acc = _mm256_setzero_si256();
        pending = 0;
    };
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* pa = a + y * astep;
        const std::uint8_t* pb = b + y * bstep;
        int i = 0;
        while (i + 16 <= len) {
            if (pending == kMaxSteps) {
                flush();
            }
            const int steps = std::min((len - i) / 16, kMaxSteps - pending);
            for (int s = 0; s < steps; ++s, i += 16) {
                const __m256i x =
                    _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + i)));
                const __m256i v =
                    _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + i)));
                acc = _mm256_add_epi32(acc, _mm256_madd_epi16(x, v));
            }
            pending += steps;
        }
        if (i < len) {
            total += dot_bytes(pa, pb, i, len);
        }
    }
    if (row_steps > 0) {
        flush();
    }
    return total;
}

}  // namespace avx2

RowKernels avx2_row_kernels() {
    return {avx2::score_row, avx2::slide_gray, avx2::fold_extremes, avx2::dot_u8};
}

}  // namespace korvane::engine
