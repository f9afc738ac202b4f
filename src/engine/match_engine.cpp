#include "engine/match_engine.h"

#include "engine/fft2d.h"

#include <immintrin.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace korvane {

namespace {

std::atomic<MatchBackend> g_default_backend{MatchBackend::engine};

// Windows whose score may be within the error bound of the maximum (or minimum) are
// recomputed exactly; beyond this many the float scores are kept.
constexpr std::size_t kMaxRefined = 4096;
// Safety factor over the typical round-off of a single-precision spectral correlation.
constexpr double kErrorFactor = 16.0;

bool counts(double score) {
    return std::isfinite(score);
}

// Exact sums of one template: per channel the sum and the sum of squares, and the channel
// sum of n * SS - S * S (zero exactly when every channel is constant).
struct TemplStats {
    int n = 0;
    int cn = 1;
    std::int64_t sum[3] = {0, 0, 0};
    std::int64_t sqsum[3] = {0, 0, 0};
    std::int64_t spread = 0;
};

TemplStats template_stats(const cv::Mat& templ, const cv::Mat& mask01) {
    TemplStats ts;
    ts.cn = templ.channels();
    for (int y = 0; y < templ.rows; ++y) {
        const std::uint8_t* t = templ.ptr<std::uint8_t>(y);
        const std::uint8_t* m = mask01.empty() ? nullptr : mask01.ptr<std::uint8_t>(y);
        for (int x = 0; x < templ.cols; ++x) {
            if (m != nullptr && m[x] == 0) {
                continue;
            }
            ++ts.n;
            for (int k = 0; k < ts.cn; ++k) {
                const std::int64_t v = t[x * ts.cn + k];
                ts.sum[k] += v;
                ts.sqsum[k] += v * v;
            }
        }
    }
    for (int k = 0; k < ts.cn; ++k) {
        ts.spread += ts.n * ts.sqsum[k] - ts.sum[k] * ts.sum[k];
    }
    return ts;
}

std::int64_t dot_u8(const std::uint8_t* a, const std::uint8_t* b, int len) {
    std::int32_t acc = 0;
    for (int i = 0; i < len; ++i) {
        acc += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
    }
    return acc;
}

// TM_CCOEFF_NORMED's final step: the correlation over the product of the norms, with its
// guard for windows that are flat up to round-off.
inline double normed(double num, double diff2, double wnd_sum2, double templ_norm) {
    if (diff2 <= std::min(0.5, 10 * FLT_EPSILON * wnd_sum2)) {
        return 0.0;
    }
    const double t = std::sqrt(diff2) * templ_norm;
    if (std::fabs(num) < t) {
        return num / t;
    }
    if (std::fabs(num) < t * 1.125) {
        return num > 0 ? 1.0 : -1.0;
    }
    return 0.0;
}

bool row_major(cv::Point a, cv::Point b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
}

// One row of score-map windows: the correlation from the spectral product, normalised with the
// window sums of the capture.
struct RowInputs {
    const float* corr = nullptr;
    // Per channel, prefix sums along the row of the column sums over the template's height,
    // and the channel total of the same for the squared values: a window's sums are the
    // differences of the entries at its right and left edges.
    const std::int64_t* cs[3] = {nullptr, nullptr, nullptr};
    const std::int64_t* cq = nullptr;
    int cn = 1;
    int cols = 0;
    int w = 0;
    double inv_dft = 0;
    double inv_area = 0;
    double templ_norm = 0;
    double error_num = 0;
    double sigma[3] = {0, 0, 0};
    double offset[3] = {0, 0, 0};
};

struct RowBounds {
    double max_lo = -1e300;  // max over the row of score - error
    double max_hi = -1e300;  // max of score + error
    double min_lo = 1e300;   // min of score - error
    double min_hi = 1e300;   // min of score + error
};

// The score of one window and a bound on its error; TM_CCOEFF_NORMED's rules for windows that
// are flat up to round-off and for ratios pushed past 1 by round-off.
inline void score_window(const RowInputs& in, int x, float& sf, float& ef, RowBounds& rb) {
    double num = static_cast<double>(in.corr[x]) * in.inv_dft;
    double wnd_mean2 = 0;
    for (int k = 0; k < in.cn; ++k) {
        const double t = static_cast<double>(in.cs[k][x + in.w] - in.cs[k][x]);
        wnd_mean2 = wnd_mean2 + t * t;
        num = num - in.sigma[k] * (t * in.inv_area - in.offset[k]);
    }
    wnd_mean2 = wnd_mean2 * in.inv_area;
    const double wnd_sum2 = static_cast<double>(in.cq[x + in.w] - in.cq[x]);
    const double diff2 = std::max(wnd_sum2 - wnd_mean2, 0.0);
    const double guard = std::min(10 * FLT_EPSILON * wnd_sum2, 0.5);
    double s = 0.0;
    double e = 0.0;
    if (!(diff2 <= guard)) {
        const double t = std::sqrt(diff2) * in.templ_norm;
        const double a = std::fabs(num);
        e = in.error_num / t + 1e-6;
        if (a < t) {
            s = num / t;
        } else if (a < t * 1.125) {
            s = num > 0 ? 1.0 : -1.0;
            e += 0.125;
        } else {
            e += 2.0;
        }
    }
    sf = static_cast<float>(s);
    ef = static_cast<float>(e);
    const double lo = static_cast<double>(sf) - static_cast<double>(ef);
    const double hi = static_cast<double>(sf) + static_cast<double>(ef);
    rb.max_lo = std::max(rb.max_lo, lo);
    rb.max_hi = std::max(rb.max_hi, hi);
    rb.min_lo = std::min(rb.min_lo, lo);
    rb.min_hi = std::min(rb.min_hi, hi);
}

RowBounds score_row_scalar(const RowInputs& in, float* score, float* err) {
    RowBounds rb;
    for (int x = 0; x < in.cols; ++x) {
        score_window(in, x, score[x], err[x], rb);
    }
    return rb;
}

// The same with AVX2: the window sums and the correlation in double, four windows per
// register.
struct Avx2Row {
    __m256d inv_dft, inv_area, norm, error_num, zero, one, minus_one, half, guard_scale, near_scale,
        margin, extra_near, extra_far, abs_mask;
    __m256d max_lo, max_hi, min_lo, min_hi;
};

// Window sums (non-negative and below 2^52) from prefix sums, as doubles: the difference's
// bits over the exponent of 2^52, less 2^52.
__attribute__((target("avx2,fma"))) inline __m256d window_sum(const std::int64_t* p, int x, int w) {
    const __m256i d =
        _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x + w)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x)));
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(d, magic)),
                         _mm256_set1_pd(4503599627370496.0));
}

__attribute__((target("avx2,fma"))) inline void avx2_prepare(const RowInputs& in, int x,
                                                             const Avx2Row& c, __m256d& num,
                                                             __m256d& diff2, __m256d& flat) {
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
__attribute__((target("avx2,fma"))) inline void avx2_sums(const RowInputs& in, int x,
                                                          const Avx2Row& c, __m256d& diff2,
                                                          __m256d& flat, __m256d& correction) {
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
__attribute__((target("avx2,fma"))) inline __m256 narrow_mask(__m256d lo, __m256d hi) {
    const __m256 odd =
        _mm256_shuffle_ps(_mm256_castpd_ps(lo), _mm256_castpd_ps(hi), _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2,fma"))) inline __m256 narrow(__m256d lo, __m256d hi) {
    return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

// Scores four windows from their correlation, the product of the norms `t` and its inverse.
__attribute__((target("avx2,fma"))) inline void avx2_finish(int x, __m256d num, __m256d flat,
                                                            __m256d t, __m256d inv_t, Avx2Row& c,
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
__attribute__((target("avx2,fma"))) RowBounds score_row_avx2(const RowInputs& in, float* score,
                                                             float* err) {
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
    RowBounds rb;
    for (int i = 0; i < 4; ++i) {
        rb.max_lo = std::max(rb.max_lo, v[0][i]);
        rb.max_hi = std::max(rb.max_hi, v[1][i]);
        rb.min_lo = std::min(rb.min_lo, v[2][i]);
        rb.min_hi = std::min(rb.min_hi, v[3][i]);
    }
    // The single-precision sums and differences are within 2^-24 of their value in double,
    // which is what the candidate scan computes: widen each bound by 2^-23 on its safe side.
    alignas(32) float f[4][8];
    _mm256_store_ps(f[0], max_lo_f);
    _mm256_store_ps(f[1], max_hi_f);
    _mm256_store_ps(f[2], min_lo_f);
    _mm256_store_ps(f[3], min_hi_f);
    auto down = [](float v) { return v - std::fabs(static_cast<double>(v)) * 0x1p-23 - 1e-30; };
    auto up = [](float v) { return v + std::fabs(static_cast<double>(v)) * 0x1p-23 + 1e-30; };
    for (int i = 0; i < (in.cols >= 8 ? 8 : 0); ++i) {
        rb.max_lo = std::max(rb.max_lo, down(f[0][i]));
        rb.max_hi = std::max(rb.max_hi, up(f[1][i]));
        rb.min_lo = std::min(rb.min_lo, down(f[2][i]));
        rb.min_hi = std::min(rb.min_hi, up(f[3][i]));
    }
    for (; x < in.cols; ++x) {
        score_window(in, x, score[x], err[x], rb);
    }
    return rb;
}

RowBounds score_row(const RowInputs& in, float* score, float* err) {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return avx2 ? score_row_avx2(in, score, err) : score_row_scalar(in, score, err);
}

// The windows whose true score may reach the maximum (or, for `high` false, the minimum)
// of a map: within their error bound of the best guaranteed score. Collected in row-major
// order while the bound tightens.
struct Candidates {
    Candidates(std::size_t cap_, bool high_) : cap(cap_), high(high_) {}
    std::size_t cap;
    bool high;
    bool overflow = false;
    double bound =
        high ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    struct Item {
        cv::Point p;
        float s;
        float e;
    };
    std::vector<Item> items;
    std::vector<cv::Point> points;

    void scan(const float* s, const float* e, int cols, int y, const RowBounds& rb) {
        if (overflow) {
            return;
        }
        // Skip rows that cannot hold a candidate.
        if (high) {
            bound = std::max(bound, rb.max_lo);
            if (rb.max_hi < bound) {
                return;
            }
        } else {
            bound = std::min(bound, rb.min_hi);
            if (rb.min_lo > bound) {
                return;
            }
        }
        for (int x = 0; x < cols; ++x) {
            const double lo = static_cast<double>(s[x]) - e[x];
            const double hi = static_cast<double>(s[x]) + e[x];
            if (high) {
                bound = std::max(bound, lo);
                if (hi >= bound) {
                    items.push_back({{x, y}, s[x], e[x]});
                }
            } else {
                bound = std::min(bound, hi);
                if (lo <= bound) {
                    items.push_back({{x, y}, s[x], e[x]});
                }
            }
        }
        if (items.size() > 4 * cap) {
            prune();
            if (items.size() > cap) {
                overflow = true;
                items.clear();
            }
        }
    }
    void prune() {
        std::erase_if(items, [&](const Item& it) {
            return high ? static_cast<double>(it.s) + it.e < bound
                        : static_cast<double>(it.s) - it.e > bound;
        });
    }
    void finish() {
        if (!overflow) {
            prune();
            if (items.size() > cap) {
                overflow = true;
            }
        }
        points.clear();
        if (!overflow) {
            for (const Item& it : items) {
                points.push_back(it.p);
            }
        }
        items.clear();
    }
};

// Mappings given back by finished searches, for the next search to take: mapping and first
// touching fresh memory costs more here than the transforms that fill it. A buffer taken from
// here holds whatever the last search left in it; every user writes its buffers before reading
// them, so nothing of an earlier capture is ever read. At most kHeld bytes are kept.
class MappingPool {
  public:
    static MappingPool& instance() {
        static MappingPool pool;
        return pool;
    }

    // A mapping of at least `bytes` (and not much more), or {nullptr, 0}.
    std::pair<void*, std::size_t> take(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < free_.size(); ++i) {
            const std::size_t have = free_[i].second;
            if (have >= bytes && have - bytes <= bytes / 4) {
                const auto found = free_[i];
                free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
                held_ -= have;
                return found;
            }
        }
        return {nullptr, 0};
    }

    void give(void* ptr, std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            if (held_ + bytes <= kHeld) {
                free_.emplace_back(ptr, bytes);
                held_ += bytes;
                return;
            }
        }
        release(ptr, bytes);
    }

    static void* map(std::size_t bytes) {
#ifdef __linux__
        void* ptr =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ptr == MAP_FAILED) {
            throw std::bad_alloc();
        }
        madvise(ptr, bytes, MADV_HUGEPAGE);
#else
        void* ptr = std::calloc(bytes, 1);
        if (ptr == nullptr) {
            throw std::bad_alloc();
        }
#endif
        return ptr;
    }

    static void release(void* ptr, std::size_t bytes) {
#ifdef __linux__
        munmap(ptr, bytes);
#else
        (void)bytes;
        std::free(ptr);
#endif
    }

  private:
    // About the buffers of a full-frame and a half-frame 1080p search.
    static constexpr std::size_t kHeld = std::size_t{256} << 20;
    std::mutex mutex_;
    std::vector<std::pair<void*, std::size_t>> free_;
    std::size_t held_ = 0;
};

// Large buffers of one PreparedImage, taken from the mapping pool (or mapped fresh, advised
// for huge pages) and given back to it with the PreparedImage.
class Arena {
  public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (const auto& [ptr, bytes] : maps_) {
            MappingPool::instance().give(ptr, bytes);
        }
    }

    // A continuous matrix; its contents are undefined.
    cv::Mat mat(cv::Size size, int type) {
        const std::size_t bytes = static_cast<std::size_t>(size.area()) * CV_ELEM_SIZE(type) + 64;
        const std::size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
        auto [ptr, have] = MappingPool::instance().take(rounded);
        if (ptr == nullptr) {
            ptr = MappingPool::map(rounded);
            have = rounded;
        }
        {
            std::lock_guard lock(mutex_);
            maps_.emplace_back(ptr, have);
        }
        return cv::Mat(size, type, ptr);
    }

    // Makes `m` a matrix of `size` and `type` (contents undefined when it is new).
    void ensure(cv::Mat& m, cv::Size size, int type) {
        if (m.size() != size || m.type() != type) {
            m = mat(size, type);
        }
    }

    // Raw storage of at least `elems` values of `type` (a single row), kept when large
    // enough and at least doubled when not, so that a search's growing needs take few
    // buffers; returns its first element.
    template <typename T>
    T* storage(cv::Mat& m, std::size_t elems, int type) {
        if (m.type() != type || m.total() < elems) {
            const std::size_t grown = m.type() == type ? std::max(elems, 2 * m.total()) : elems;
            m = mat(cv::Size(static_cast<int>(std::max<std::size_t>(grown, 1)), 1), type);
        }
        return m.ptr<T>();
    }

  private:
    static constexpr std::size_t kAlign = std::size_t{2} << 20;
    std::mutex mutex_;
    std::vector<std::pair<void*, std::size_t>> maps_;
};

// One row of a gray capture out of the running column sums and one into them, eight columns
// at a time.
__attribute__((target("avx2"))) void slide_gray_avx2(const std::uint8_t* out,
                                                     const std::uint8_t* in, std::int32_t* ps,
                                                     std::int32_t* pq, int cols) {
    int j = 0;
    for (; j + 8 <= cols; j += 8) {
        std::int64_t a8 = 0;
        std::int64_t b8 = 0;
        std::memcpy(&a8, in + j, 8);
        std::memcpy(&b8, out + j, 8);
        const __m256i a = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(a8));
        const __m256i b = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(b8));
        __m256i* s = reinterpret_cast<__m256i*>(ps + j);
        __m256i* q = reinterpret_cast<__m256i*>(pq + j);
        _mm256_storeu_si256(s, _mm256_add_epi32(_mm256_loadu_si256(s), _mm256_sub_epi32(a, b)));
        const __m256i d2 = _mm256_sub_epi32(_mm256_mullo_epi32(a, a), _mm256_mullo_epi32(b, b));
        _mm256_storeu_si256(q, _mm256_add_epi32(_mm256_loadu_si256(q), d2));
    }
    for (; j < cols; ++j) {
        const std::int32_t a = in[j];
        const std::int32_t b = out[j];
        ps[j] += a - b;
        pq[j] += a * a - b * b;
    }
}

// Sums over the template's height of every column of the capture, kept up to date as the
// window row moves down: per column and channel the pixel sum, and per column the sum of the
// squares over all channels. Exact in 32 bits for templates up to 11000 rows.
struct RunningSums {
    std::vector<std::int32_t> s;  // (column, channel) interleaved like the pixels
    std::vector<std::int32_t> q;  // per column

    void start(const cv::Mat& image, int h) {
        const int n = image.cols * image.channels();
        s.assign(static_cast<std::size_t>(n), 0);
        q.assign(static_cast<std::size_t>(image.cols), 0);
        for (int r = 0; r < h; ++r) {
            slide(image, nullptr, image.ptr<std::uint8_t>(r));
        }
    }

    // Takes the row `out` (none when null) out of the sums and `in` into them.
    void slide(const cv::Mat& image, const std::uint8_t* out, const std::uint8_t* in) {
        const int cols = image.cols;
        const int cn = image.channels();
        std::int32_t* ps = s.data();
        std::int32_t* pq = q.data();
        if (cn == 1) {
            static const bool avx2 = __builtin_cpu_supports("avx2");
            if (avx2 && out != nullptr) {
                slide_gray_avx2(out, in, ps, pq, cols);
                return;
            }
            for (int j = 0; j < cols; ++j) {
                const std::int32_t a = in[j];
                const std::int32_t b = out != nullptr ? out[j] : 0;
                ps[j] += a - b;
                pq[j] += a * a - b * b;
            }
            return;
        }
        for (int j = 0; j < cols; ++j) {
            std::int32_t dq = 0;
            for (int k = 0; k < cn; ++k) {
                const std::int32_t a = in[j * cn + k];
                const std::int32_t b = out != nullptr ? out[j * cn + k] : 0;
                ps[j * cn + k] += a - b;
                dq += a * a - b * b;
            }
            pq[j] += dq;
        }
    }

    // Prefix sums along the row: cs[k][j] and cq[j] over the columns before j, so that the
    // window sums of the positions of a row are differences of two entries.
    void prefix(int cols, int cn, std::int64_t* const* cs, std::int64_t* cq) const {
        std::int64_t acc[3] = {0, 0, 0};
        std::int64_t qacc = 0;
        cq[0] = 0;
        if (cn == 1) {
            std::int64_t* c0 = cs[0];
            c0[0] = 0;
            for (int j = 0; j < cols; ++j) {
                acc[0] += s[static_cast<std::size_t>(j)];
                qacc += q[static_cast<std::size_t>(j)];
                c0[j + 1] = acc[0];
                cq[j + 1] = qacc;
            }
            return;
        }
        for (int k = 0; k < cn; ++k) {
            cs[k][0] = 0;
        }
        for (int j = 0; j < cols; ++j) {
            for (int k = 0; k < cn; ++k) {
                acc[k] += s[static_cast<std::size_t>(j * cn + k)];
                cs[k][j + 1] = acc[k];
            }
            qacc += q[static_cast<std::size_t>(j)];
            cq[j + 1] = qacc;
        }
    }
};

}  // namespace

struct Workspace {
    // Single precision.
    cv::Mat tplane;    // one zero-mean template channel
    cv::Mat tspec[3];  // row transforms of the template channels
    cv::Mat scratch;   // the transforms' row groups
    cv::Mat out;       // the correlation
    cv::Mat map_buf;
    std::vector<std::int64_t> col_s[3], col_q;
    RunningSums sums;
    std::vector<float> row_err;
    cv::Mat channel;
    // Double precision, masked matching.
    cv::Mat dplane;
    cv::Mat dmask_spec, dtspec[3], dscratch;
    cv::Mat dnum, dsq;
    cv::Mat ds[3];
    cv::Mat mask01;
    // Counters, summed into the object's stats after each call.
    MatchStats stats;
};

namespace {}  // namespace

struct PreparedImage::Impl {
    // Declared first so that it outlives every matrix that points into it.
    Arena arena;
    cv::Mat image;
    MatchOptions options;
    cv::Size dft_size;
    std::unique_ptr<fft::RealFft2d<float>> fft32;
    std::unique_ptr<fft::RealFft2d<double>> fft64;
    int cn = 1;
    std::mutex mutex;
    MatchStats stats;
    Workspace ws[2];

    // Single-precision spectra of the zero-mean planes, integral images.
    bool plain_ready = false;
    std::vector<cv::Mat> img_fft;  // spectra in the transforms' strip layout (one row each)
    std::vector<const float*> img_spec;
    double offset[3] = {0, 0, 0};
    double rms[3] = {0, 0, 0};

    // Double-precision spectra of the offset planes and of the sum of their squares.
    bool masked_ready = false;
    std::vector<cv::Mat> dimg_fft;
    std::vector<const double*> dimg_spec;
    cv::Mat dsq_fft;
    double doffset[3] = {0, 0, 0};

    bool supported(const cv::Mat& templ, const cv::Mat& mask) const {
        const int type = image.type();
        if (type != CV_8UC1 && type != CV_8UC3) {
            return false;
        }
        if (templ.type() != type || templ.dims != 2 || image.dims != 2) {
            return false;
        }
        if (templ.rows > image.rows || templ.cols > image.cols || templ.empty()) {
            return false;
        }
        if (!mask.empty() && (mask.type() != CV_8UC1 || mask.size() != templ.size())) {
            return false;
        }
        return true;
    }

    void ensure_plain() {
        if (plain_ready) {
            return;
        }
        if (!fft32) {
            fft32 = std::make_unique<fft::RealFft2d<float>>(dft_size.width, dft_size.height);
        }
        img_fft.assign(static_cast<std::size_t>(cn), cv::Mat());
        img_spec.assign(static_cast<std::size_t>(cn), nullptr);
        cv::Mat plane;
        cv::Mat roi = arena.mat(image.size(), CV_32F);
        const std::size_t elems = fft32->spectrum_elems(dft_size.height);
        float* work = arena.storage<float>(ws[0].scratch, fft32->scratch_elems(image.rows), CV_32F);
        for (int k = 0; k < cn; ++k) {
            if (cn == 1) {
                plane = image;
            } else {
                cv::extractChannel(image, plane, k);
            }
            const double mean = cv::mean(plane)[0];
            offset[k] = std::round(mean);
            plane.convertTo(roi, CV_32F, 1.0, -offset[k]);
            rms[k] = std::sqrt(roi.dot(roi) / static_cast<double>(image.total()));
            float* spectrum =
                arena.storage<float>(img_fft[static_cast<std::size_t>(k)], elems, CV_32F);
            fft32->forward(roi.ptr<float>(), static_cast<std::ptrdiff_t>(roi.step1()), image.rows,
                           image.cols, spectrum, work);
            img_spec[static_cast<std::size_t>(k)] = spectrum;
        }
        plain_ready = true;
    }

    void ensure_masked() {
        if (masked_ready) {
            return;
        }
        if (!fft64) {
            fft64 = std::make_unique<fft::RealFft2d<double>>(dft_size.width, dft_size.height);
        }
        dimg_fft.assign(static_cast<std::size_t>(cn), cv::Mat());
        dimg_spec.assign(static_cast<std::size_t>(cn), nullptr);
        cv::Mat plane;
        cv::Mat roi = arena.mat(image.size(), CV_64F);
        cv::Mat sq = arena.mat(image.size(), CV_64F);
        sq.setTo(0);
        const std::size_t elems = fft64->spectrum_elems(dft_size.height);
        double* work =
            arena.storage<double>(ws[0].dscratch, fft64->scratch_elems(image.rows), CV_64F);
        for (int k = 0; k < cn; ++k) {
            if (cn == 1) {
                plane = image;
            } else {
                cv::extractChannel(image, plane, k);
            }
            doffset[k] = std::round(cv::mean(plane)[0]);
            plane.convertTo(roi, CV_64F, 1.0, -doffset[k]);
            cv::accumulateSquare(roi, sq);
            double* spectrum =
                arena.storage<double>(dimg_fft[static_cast<std::size_t>(k)], elems, CV_64F);
            fft64->forward(roi.ptr<double>(), static_cast<std::ptrdiff_t>(roi.step1()), image.rows,
                           image.cols, spectrum, work);
            dimg_spec[static_cast<std::size_t>(k)] = spectrum;
        }
        double* spectrum = arena.storage<double>(dsq_fft, elems, CV_64F);
        fft64->forward(sq.ptr<double>(), static_cast<std::ptrdiff_t>(sq.step1()), image.rows,
                       image.cols, spectrum, work);
        masked_ready = true;
    }

    // The score map of `templ` (no mask) into ws.map_buf and its peaks: the maximum, and when
    // `want_min` the peak of the inverted template (the negated minimum). False when
    // cancelled.
    template <typename Cancel>
    bool plain_scores(Workspace& ws, const cv::Mat& templ, bool want_min, const Cancel& cancelled,
                      ScorePeak& best, ScorePeak& inv, cv::Mat& map) {
        const int w = templ.cols;
        const int h = templ.rows;
        const int rows = image.rows - h + 1;
        const int cols = image.cols - w + 1;
        arena.ensure(ws.map_buf, image.size(), CV_32F);
        map = ws.map_buf(cv::Rect(0, 0, cols, rows));
        const TemplStats ts = template_stats(templ, cv::Mat());
        ++ws.stats.maps;
        if (ts.spread == 0) {
            // A flat template: TM_CCOEFF_NORMED defines every score as 1.
            map.setTo(1.0);
            best = ScorePeak{1.0, {0, 0}};
            inv = best;
            return true;
        }
        const int n = ts.n;
        const double inv_area = 1.0 / n;
        const double templ_norm = std::sqrt(static_cast<double>(ts.spread) / n);
        double sigma[3] = {0, 0, 0};
        double error_scale = 0.0;

        arena.ensure(ws.out, image.size(), CV_32F);
        const float* tspec[3] = {nullptr, nullptr, nullptr};
        // Sized for the most rows any scale can have, so that every scale uses one buffer; it
        // is the row transforms' work space too.
        float* scratch = arena.storage<float>(ws.scratch, fft32->scratch_elems(image.rows), CV_32F);
        const std::size_t telems = fft32->spectrum_elems(fft::RealFft2d<float>::lane_rows(h));
        for (int k = 0; k < cn; ++k) {
            const double mean = static_cast<double>(ts.sum[k]) / n;
            if (cn == 1) {
                templ.convertTo(ws.tplane, CV_32F, 1.0, -mean);
            } else {
                cv::extractChannel(templ, ws.channel, k);
                ws.channel.convertTo(ws.tplane, CV_32F, 1.0, -mean);
            }
            sigma[k] = cv::sum(ws.tplane)[0];
            error_scale += rms[k] * std::sqrt(ws.tplane.dot(ws.tplane));
            float* spectrum = arena.storage<float>(ws.tspec[k], telems, CV_32F);
            fft32->forward_rows(ws.tplane.ptr<float>(),
                                static_cast<std::ptrdiff_t>(ws.tplane.step1()), h, w, spectrum,
                                scratch);
            tspec[k] = spectrum;
        }
        if (cancelled()) {
            return false;
        }
        fft32->correlate(img_spec.data(), tspec, cn, h, rows, cols, ws.out.ptr<float>(),
                         static_cast<std::ptrdiff_t>(ws.out.step1()), scratch);
        if (cancelled()) {
            return false;
        }

        RowInputs in;
        in.cn = cn;
        in.cols = cols;
        in.w = w;
        in.inv_dft = 1.0 / (static_cast<double>(dft_size.width) * dft_size.height);
        in.inv_area = inv_area;
        in.templ_norm = templ_norm;
        in.error_num = kErrorFactor * FLT_EPSILON *
                       std::log2(static_cast<double>(dft_size.area())) * error_scale;
        for (int k = 0; k < cn; ++k) {
            in.sigma[k] = sigma[k];
            in.offset[k] = offset[k];
        }
        const std::size_t strip = static_cast<std::size_t>(image.cols + 1);
        for (int k = 0; k < cn; ++k) {
            ws.col_s[k].resize(strip);
            in.cs[k] = ws.col_s[k].data();
        }
        ws.col_q.resize(strip);
        in.cq = ws.col_q.data();
        ws.row_err.resize(static_cast<std::size_t>(cols));
        Candidates hi(kMaxRefined, true);
        Candidates lo(kMaxRefined, false);
        std::int64_t* col_s[3] = {ws.col_s[0].data(), ws.col_s[1].data(), ws.col_s[2].data()};
        ws.sums.start(image, h);
        for (int y = 0; y < rows; ++y) {
            if (y > 0) {
                ws.sums.slide(image, image.ptr<std::uint8_t>(y - 1),
                              image.ptr<std::uint8_t>(y + h - 1));
            }
            ws.sums.prefix(image.cols, cn, col_s, ws.col_q.data());
            in.corr = ws.out.ptr<float>(y);
            float* mrow = map.ptr<float>(y);
            const RowBounds rb = score_row(in, mrow, ws.row_err.data());
            hi.scan(mrow, ws.row_err.data(), cols, y, rb);
            if (want_min) {
                lo.scan(mrow, ws.row_err.data(), cols, y, rb);
            }
        }
        hi.finish();
        lo.finish();
        if (hi.overflow) {
            ++ws.stats.unrefined_maps;
        }
        if (want_min && lo.overflow) {
            ++ws.stats.unrefined_maps;
        }
        auto refine = [&](cv::Point p) {
            map.at<float>(p) = static_cast<float>(exact_plain(templ, ts, templ_norm, p));
            ++ws.stats.refined;
        };
        for (const cv::Point& p : hi.points) {
            refine(p);
        }
        for (const cv::Point& p : lo.points) {
            if (!std::binary_search(hi.points.begin(), hi.points.end(), p, row_major)) {
                refine(p);
            }
        }
        if (hi.points.empty()) {
            best = find_peak(map);
        } else {
            best = ScorePeak{-std::numeric_limits<double>::infinity(), hi.points.front()};
            for (const cv::Point& p : hi.points) {
                const double s = map.at<float>(p);
                if (s > best.score) {
                    best = ScorePeak{s, p};
                }
            }
        }
        if (want_min) {
            if (lo.points.empty()) {
                inv = ScorePeak{std::numeric_limits<double>::infinity(), {-1, -1}};
                for (int y = 0; y < rows; ++y) {
                    const float* mrow = map.ptr<float>(y);
                    for (int x = 0; x < cols; ++x) {
                        if (mrow[x] < inv.score) {
                            inv = ScorePeak{mrow[x], {x, y}};
                        }
                    }
                }
            } else {
                inv = ScorePeak{std::numeric_limits<double>::infinity(), lo.points.front()};
                for (const cv::Point& p : lo.points) {
                    const double s = map.at<float>(p);
                    if (s < inv.score) {
                        inv = ScorePeak{s, p};
                    }
                }
            }
            // The inverted template's zero-mean values are the plain ones negated.
            inv.score = -inv.score;
        }
        return true;
    }

    // The score of one window from exact integer sums.
    double exact_plain(const cv::Mat& templ, const TemplStats& ts, double templ_norm,
                       cv::Point p) const {
        const int w = templ.cols;
        const int h = templ.rows;
        std::int64_t sit = 0;
        std::int64_t wsum[3] = {0, 0, 0};
        std::int64_t wsq = 0;
        for (int r = 0; r < h; ++r) {
            const std::uint8_t* row = image.ptr<std::uint8_t>(p.y + r) + p.x * cn;
            sit += dot_u8(row, templ.ptr<std::uint8_t>(r), w * cn);
            for (int i = 0; i < w * cn; ++i) {
                const std::int64_t v = row[i];
                wsum[i % cn] += v;
                wsq += v * v;
            }
        }
        const double inv_area = 1.0 / ts.n;
        std::int64_t nnum = static_cast<std::int64_t>(ts.n) * sit;
        double wnd_mean2 = 0;
        const double wnd_sum2 = static_cast<double>(wsq);
        for (int k = 0; k < cn; ++k) {
            const double t = static_cast<double>(wsum[k]);
            nnum -= wsum[k] * ts.sum[k];
            wnd_mean2 += t * t;
        }
        wnd_mean2 *= inv_area;
        const double diff2 = std::max(wnd_sum2 - wnd_mean2, 0.0);
        return normed(static_cast<double>(nnum) / ts.n, diff2, wnd_sum2, templ_norm);
    }

    // Masked TM_CCOEFF_NORMED in double precision. Every correlation of the masked formula is
    // an integer, so the spectral results are rounded to integers and combined exactly.
    template <typename Cancel>
    bool masked_scores(Workspace& ws, const cv::Mat& templ, const cv::Mat& mask, bool want_min,
                       const Cancel& cancelled, ScorePeak& best, ScorePeak& inv, cv::Mat& map) {
        const int w = templ.cols;
        const int h = templ.rows;
        const int rows = image.rows - h + 1;
        const int cols = image.cols - w + 1;
        arena.ensure(ws.map_buf, image.size(), CV_32F);
        map = ws.map_buf(cv::Rect(0, 0, cols, rows));
        cv::compare(mask, 0, ws.mask01, cv::CMP_NE);
        ws.mask01 &= 1;
        const TemplStats ts = template_stats(templ, ws.mask01);
        ++ws.stats.maps;
        if (ts.n == 0 || ts.spread == 0) {
            // No pixel takes part, or the masked template is flat: no correlation is defined.
            map.setTo(0.0);
            best = ScorePeak{0.0, {0, 0}};
            inv = best;
            return true;
        }
        const std::int64_t m = ts.n;
        for (cv::Mat* m : {&ws.dnum, &ws.dsq, &ws.ds[0], &ws.ds[1], &ws.ds[2]}) {
            if (m == &ws.ds[1] && cn < 2) {
                break;
            }
            arena.ensure(*m, image.size(), CV_64F);
        }
        // Row transforms of the mask and of the masked template channels; every correlation
        // below pairs a capture-side spectrum with one of them.
        const std::size_t telems = fft64->spectrum_elems(fft::RealFft2d<double>::lane_rows(h));
        ws.mask01.convertTo(ws.dplane, CV_64F);
        double* scratch =
            arena.storage<double>(ws.dscratch, fft64->scratch_elems(image.rows), CV_64F);
        double* mask_spec = arena.storage<double>(ws.dmask_spec, telems, CV_64F);
        fft64->forward_rows(ws.dplane.ptr<double>(), static_cast<std::ptrdiff_t>(ws.dplane.step1()),
                            h, w, mask_spec, scratch);
        const double* tm_spec[3] = {nullptr, nullptr, nullptr};
        for (int k = 0; k < cn; ++k) {
            if (cn == 1) {
                templ.convertTo(ws.dplane, CV_64F);
            } else {
                cv::extractChannel(templ, ws.channel, k);
                ws.channel.convertTo(ws.dplane, CV_64F);
            }
            ws.dplane.setTo(0, ws.mask01 == 0);
            double* spectrum = arena.storage<double>(ws.dtspec[k], telems, CV_64F);
            fft64->forward_rows(ws.dplane.ptr<double>(),
                                static_cast<std::ptrdiff_t>(ws.dplane.step1()), h, w, spectrum,
                                scratch);
            tm_spec[k] = spectrum;
        }
        if (cancelled()) {
            return false;
        }
        auto correlate = [&](const double* const* image_side, const double* const* templ_side,
                             int planes, cv::Mat& out) {
            fft64->correlate(image_side, templ_side, planes, h, rows, cols, out.ptr<double>(),
                             static_cast<std::ptrdiff_t>(out.step1()), scratch);
        };
        const double* masks[1] = {mask_spec};
        correlate(dimg_spec.data(), tm_spec, cn, ws.dnum);
        const double* sq_spec[1] = {dsq_fft.ptr<double>()};
        correlate(sq_spec, masks, 1, ws.dsq);
        for (int k = 0; k < cn; ++k) {
            if (cancelled()) {
                return false;
            }
            const double* img_k[1] = {dimg_spec[static_cast<std::size_t>(k)]};
            correlate(img_k, masks, 1, ws.ds[k]);
        }
        if (cancelled()) {
            return false;
        }

        const double inv_dft = 1.0 / (static_cast<double>(dft_size.width) * dft_size.height);
        const double templ_spread = static_cast<double>(ts.spread);
        double worst = 0.0;
        auto exact = [&](double v) {
            const double scaled = v * inv_dft;
            const double r = std::nearbyint(scaled);
            worst = std::max(worst, std::fabs(scaled - r));
            return static_cast<std::int64_t>(r);
        };
        for (int y = 0; y < rows; ++y) {
            const double* num_row = ws.dnum.ptr<double>(y);
            const double* sq_row = ws.dsq.ptr<double>(y);
            const double* s_rows[3] = {ws.ds[0].ptr<double>(y),
                                       cn > 1 ? ws.ds[1].ptr<double>(y) : nullptr,
                                       cn > 2 ? ws.ds[2].ptr<double>(y) : nullptr};
            float* mrow = map.ptr<float>(y);
            for (int x = 0; x < cols; ++x) {
                std::int64_t mnum = m * exact(num_row[x]);
                std::int64_t spread = m * exact(sq_row[x]);
                for (int k = 0; k < cn; ++k) {
                    const std::int64_t s = exact(s_rows[k][x]);
                    mnum -= s * ts.sum[k];
                    spread -= s * s;
                }
                double score = 0.0;
                if (spread > 0) {
                    score = static_cast<double>(mnum) /
                            std::sqrt(static_cast<double>(spread) * templ_spread);
                    score = std::clamp(score, -1.0, 1.0);
                }
                mrow[x] = static_cast<float>(score);
            }
        }
        ws.stats.masked_rounding = std::max(ws.stats.masked_rounding, worst);
        best = find_peak(map);
        if (want_min) {
            inv = ScorePeak{std::numeric_limits<double>::infinity(), {-1, -1}};
            for (int y = 0; y < rows; ++y) {
                const float* mrow = map.ptr<float>(y);
                for (int x = 0; x < cols; ++x) {
                    if (mrow[x] < inv.score) {
                        inv = ScorePeak{mrow[x], {x, y}};
                    }
                }
            }
            inv.score = -inv.score;
        }
        return true;
    }

    // Engine scores of one template; unsupported inputs go to cv::matchTemplate. Throws
    // cv::Exception on inputs cv::matchTemplate rejects.
    template <typename Cancel>
    bool scores(Workspace& ws, const cv::Mat& templ, const cv::Mat& mask, bool want_min,
                const Cancel& cancelled, ScorePeak& best, ScorePeak& inv, cv::Mat& map) {
        if (!supported(templ, mask)) {
            ++ws.stats.fallback_maps;
            reference_scores(templ, mask, want_min, best, inv, map);
            return true;
        }
        if (mask.empty()) {
            return plain_scores(ws, templ, want_min, cancelled, best, inv, map);
        }
        return masked_scores(ws, templ, mask, want_min, cancelled, best, inv, map);
    }

    void reference_scores(const cv::Mat& templ, const cv::Mat& mask, bool want_inv, ScorePeak& best,
                          ScorePeak& inv, cv::Mat& map) const {
        cv::matchTemplate(image, templ, map, cv::TM_CCOEFF_NORMED, mask);
        best = find_peak(map);
        if (want_inv) {
            cv::Mat inverted, inv_map;
            cv::subtract(cv::Scalar::all(255), templ, inverted);
            cv::matchTemplate(image, inverted, inv_map, cv::TM_CCOEFF_NORMED, mask);
            inv = find_peak(inv_map);
        }
    }

    void prepare_for(const cv::Mat& templ, const cv::Mat& mask) {
        if (!supported(templ, mask)) {
            return;
        }
        if (mask.empty()) {
            ensure_plain();
        } else {
            ensure_masked();
        }
    }

    void collect_stats() {
        for (Workspace& w : ws) {
            stats.maps += w.stats.maps;
            stats.refined += w.stats.refined;
            stats.unrefined_maps += w.stats.unrefined_maps;
            stats.fallback_maps += w.stats.fallback_maps;
            stats.masked_rounding = std::max(stats.masked_rounding, w.stats.masked_rounding);
            w.stats = MatchStats{};
        }
    }

    LadderOutcome search_reference(std::span<const LadderEntry> entries, double threshold);
    LadderOutcome search_engine(std::span<const LadderEntry> entries, double threshold);
};

namespace {

struct ScaleResult {
    bool done = false;
    bool skipped = false;
    bool has_inv = false;
    ScorePeak plain;
    ScorePeak inv;
    std::string error;
};

bool entry_fits(const LadderEntry& e, const cv::Mat& image) {
    return !e.templ.empty() && template_fits(e.templ.size(), image.size());
}

// The sequential loop's decision over per-scale peaks, in ladder order.
LadderOutcome decide(const std::vector<ScaleResult>& results, double threshold) {
    LadderOutcome out;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const ScaleResult& r = results[i];
        if (!r.error.empty()) {
            LadderOutcome failed;
            failed.error = r.error;
            return failed;
        }
        if (r.skipped) {
            continue;
        }
        const int index = static_cast<int>(i);
        auto consider = [&](const ScorePeak& p, MatchMode mode) {
            if (counts(p.score) && p.score > out.score) {
                out.score = p.score;
                out.index = index;
                out.mode = mode;
                out.location = p.location;
            }
            if (counts(p.score) && p.score >= threshold) {
                out = LadderOutcome{true, index, mode, p.score, p.location, {}};
                return true;
            }
            return false;
        };
        if (consider(r.plain, MatchMode::plain)) {
            return out;
        }
        if (r.has_inv && consider(r.inv, MatchMode::inverted)) {
            return out;
        }
    }
    return out;
}

}  // namespace

LadderOutcome PreparedImage::Impl::search_reference(std::span<const LadderEntry> entries,
                                                    double threshold) {
    std::vector<ScaleResult> results(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const LadderEntry& e = entries[i];
        ScaleResult& r = results[i];
        r.done = true;
        if (!entry_fits(e, image)) {
            r.skipped = true;
            continue;
        }
        try {
            cv::Mat map;
            cv::matchTemplate(image, e.templ, map, cv::TM_CCOEFF_NORMED, e.mask);
            r.plain = find_peak(map);
            if (counts(r.plain.score) && r.plain.score >= threshold) {
                break;
            }
            if (e.try_inverted) {
                cv::Mat inverted;
                cv::subtract(cv::Scalar::all(255), e.templ, inverted);
                cv::matchTemplate(image, inverted, map, cv::TM_CCOEFF_NORMED, e.mask);
                r.inv = find_peak(map);
                r.has_inv = true;
                if (counts(r.inv.score) && r.inv.score >= threshold) {
                    break;
                }
            }
        } catch (const std::exception& ex) {
            r.error = ex.what();
            break;
        }
    }
    return decide(results, threshold);
}

LadderOutcome PreparedImage::Impl::search_engine(std::span<const LadderEntry> entries,
                                                 double threshold) {
    const std::size_t n = entries.size();
    std::vector<ScaleResult> results(n);
    try {
        for (const LadderEntry& e : entries) {
            if (entry_fits(e, image)) {
                prepare_for(e.templ, e.mask);
            }
        }
    } catch (const std::exception& ex) {
        LadderOutcome failed;
        failed.error = ex.what();
        return failed;
    }

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> lowest_stop{n};
    auto lower_stop = [&](std::size_t i) {
        std::size_t cur = lowest_stop.load();
        while (i < cur && !lowest_stop.compare_exchange_weak(cur, i)) {
        }
    };
    // Claims scales in ladder order; with `first_only` returns after the first scale that is
    // computed (not skipped).
    auto run = [&](Workspace& w, bool first_only) {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            // Never start a scale above the lowest hit found so far.
            if (i >= n || i > lowest_stop.load()) {
                return;
            }
            const LadderEntry& e = entries[i];
            ScaleResult& r = results[i];
            if (!entry_fits(e, image)) {
                r.skipped = true;
                r.done = true;
                continue;
            }
            auto cancelled = [&] { return lowest_stop.load() < i; };
            try {
                cv::Mat map;
                if (!scores(w, e.templ, e.mask, e.try_inverted, cancelled, r.plain, r.inv, map)) {
                    continue;
                }
                r.has_inv = e.try_inverted;
                r.done = true;
                const bool hit = (counts(r.plain.score) && r.plain.score >= threshold) ||
                                 (r.has_inv && counts(r.inv.score) && r.inv.score >= threshold);
                if (hit) {
                    lower_stop(i);
                }
                if (first_only) {
                    return;
                }
            } catch (const std::exception& ex) {
                r.error = ex.what();
                r.done = true;
                lower_stop(i);
            }
        }
    };
    const int workers = std::clamp(options.workers, 1, 2);
    if (workers == 2 && n > 1) {
        // The first scale (the calibrated one) alone: a hit there, the common case, wastes no
        // work on a second scale. Then both workers share the rest.
        run(ws[0], true);
        if (lowest_stop.load() == n && next.load() < n) {
            std::jthread helper(run, std::ref(ws[1]), false);
            run(ws[0], false);
        }
    } else {
        run(ws[0], false);
    }
    collect_stats();
    return decide(results, threshold);
}

MatchBackend default_match_backend() {
    return g_default_backend.load();
}

void set_default_match_backend(MatchBackend backend) {
    g_default_backend.store(backend);
}

bool template_fits(cv::Size templ_size, cv::Size image_size) {
    return templ_size.width >= 5 && templ_size.height >= 5 &&
           templ_size.width <= image_size.width && templ_size.height <= image_size.height;
}

ScorePeak find_peak(const cv::Mat& map) {
    ScorePeak peak;
    bool any = false;
    for (int y = 0; y < map.rows; ++y) {
        const float* row = map.ptr<float>(y);
        for (int x = 0; x < map.cols; ++x) {
            const float v = row[x];
            if (!std::isfinite(v)) {
                continue;
            }
            if (!any || v > peak.score) {
                peak = ScorePeak{v, {x, y}};
                any = true;
            }
        }
    }
    return peak;
}

PreparedImage::PreparedImage(const cv::Mat& image, MatchOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->image = image;
    impl_->options = options;
    impl_->cn = std::max(1, image.channels());
    impl_->dft_size = cv::Size(fft::fft_size(image.cols, true), fft::fft_size(image.rows, false));
}

PreparedImage::~PreparedImage() = default;

const cv::Mat& PreparedImage::image() const {
    return impl_->image;
}

MatchBackend PreparedImage::backend() const {
    return impl_->options.backend;
}

bool PreparedImage::score_map(const cv::Mat& templ, const cv::Mat& mask, cv::Mat& map,
                              std::string* error) {
    std::lock_guard lock(impl_->mutex);
    try {
        if (impl_->options.backend == MatchBackend::reference) {
            cv::matchTemplate(impl_->image, templ, map, cv::TM_CCOEFF_NORMED, mask);
            return true;
        }
        impl_->prepare_for(templ, mask);
        ScorePeak best, inv;
        cv::Mat view;
        auto never = [] { return false; };
        impl_->scores(impl_->ws[0], templ, mask, false, never, best, inv, view);
        map = view.clone();
        impl_->collect_stats();
        return true;
    } catch (const std::exception& ex) {
        impl_->collect_stats();
        if (error != nullptr) {
            *error = ex.what();
        }
        return false;
    }
}

bool PreparedImage::best(const cv::Mat& templ, const cv::Mat& mask, ScorePeak& peak,
                         std::string* error) {
    std::lock_guard lock(impl_->mutex);
    try {
        if (impl_->options.backend == MatchBackend::reference) {
            cv::Mat map;
            cv::matchTemplate(impl_->image, templ, map, cv::TM_CCOEFF_NORMED, mask);
            peak = find_peak(map);
            return true;
        }
        impl_->prepare_for(templ, mask);
        ScorePeak inv;
        cv::Mat view;
        auto never = [] { return false; };
        impl_->scores(impl_->ws[0], templ, mask, false, never, peak, inv, view);
        impl_->collect_stats();
        return true;
    } catch (const std::exception& ex) {
        impl_->collect_stats();
        if (error != nullptr) {
            *error = ex.what();
        }
        return false;
    }
}

LadderOutcome PreparedImage::search(std::span<const LadderEntry> entries, double threshold) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->options.backend == MatchBackend::reference) {
        return impl_->search_reference(entries, threshold);
    }
    return impl_->search_engine(entries, threshold);
}

MatchStats PreparedImage::stats() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stats;
}

bool match_score_map(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask, cv::Mat& map,
                     MatchOptions options, std::string* error) {
    PreparedImage prepared(image, options);
    return prepared.score_map(templ, mask, map, error);
}

}  // namespace korvane
