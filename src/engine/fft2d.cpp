/*
 * Prepares the tables of a real two-dimensional transform once and hands them to a kernel set
 * picked in the constructor. Rows are planned as complex transforms of half the width, columns at
 * full height, and all twiddle factors share one vector. A forward transform runs rows then
 * columns; a correlation runs columns then rows, passing through row groups in the caller's
 * scratch. The range methods expose these stages piecewise, so the caller must finish one stage
 * before starting the next. Each call's mutable buffers come from the caller or are allocated for
 * that call.
 */
#include "engine/fft2d.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/fft2d_plan.h"

namespace korvane::fft {

namespace {

// Needs n of at least 1: zero is divisible by every p and would loop forever. Callers check or
// clamp the size first.
bool smooth(int n) {
    for (const int p : {2, 3, 5}) {
        while (n % p == 0) {
            n /= p;
        }
    }
    return n == 1;
}

// Radices for a length, fours first, then the rest in ascending order.
std::vector<int> factors(int n) {
    std::vector<int> f;
    // For 120 this yields 4, then 2, 3, 5; for 8 it yields 4, 2. A length of 1 gives no factors,
    // hence a plan without passes.
    while (n % 4 == 0) {
        f.push_back(4);
        n /= 4;
    }
    for (const int p : {2, 3, 5}) {
        while (n % p == 0) {
            f.push_back(p);
            n /= p;
        }
    }
    return f;
}

// Only declared, so a T without a specialisation below fails to link.
template <typename T>
detail::KernelTable<T> kernel_table(bool avx2);
template <>
detail::KernelTable<float> kernel_table<float>(bool avx2) {
    return avx2 ? detail::avx2_float_kernels() : detail::generic_float_kernels();
}
template <>
detail::KernelTable<double> kernel_table<double>(bool avx2) {
    return avx2 ? detail::avx2_double_kernels() : detail::generic_double_kernels();
}

// 64-byte aligned storage of T.
template <typename T>
struct Aligned {
    explicit Aligned(std::size_t n)
        : ptr(static_cast<T*>(::operator new[](n * sizeof(T) + 64, std::align_val_t{64}))) {}
    // The deallocation has to name the same alignment as the allocation.
    ~Aligned() { ::operator delete[](ptr, std::align_val_t{64}); }
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;
    T* ptr;
};

}  // namespace

// The smallest length from n up with no prime factor above 5, and even if asked. For n = 14 with
// even set, 14 fails on its factor 7, 15 is odd, and 16 is returned; values below 1 count as 1.
int fft_size(int n, bool even) {
    int m = std::max(1, n);
    while (!smooth(m) || (even && m % 2 != 0)) {
        ++m;
    }
    return m;
}

template <typename T>
struct RealFft2d<T>::Plan {
    detail::Plan2d<T> p{};
    detail::KernelTable<T> k{};
    std::vector<T> twiddles;
    std::size_t work_elems = 0;
    std::size_t longest = 0;  // lane vectors in each of the work buffers a, b and acc

    // Appends this plan's twiddles to the shared vector and records where each pass starts.
    // Offsets are kept instead of pointers because a later resize may move the storage.
    void plan1d(detail::Plan1d<T>& plan, int n, std::vector<std::size_t>& offsets) {
        plan.n = n;
        plan.passes = 0;
        int l1 = 1;
        for (const int ip : factors(n)) {
            // The product l1 * ip * ido stays n in every pass: for n = 120 the passes (ip, l1,
            // ido) are (4, 1, 30), (2, 4, 15), (3, 8, 5) and (5, 24, 1).
            const int ido = n / (l1 * ip);
            detail::PassDesc<T>& d = plan.pass[plan.passes++];
            d.ip = ip;
            d.ido = ido;
            d.l1 = l1;
            offsets.push_back(twiddles.size());
            // exp(-2 pi i a m / (ido ip)) for m = 1 .. ip - 1, a = 0 .. ido - 1, real parts
            // then imaginary parts.
            const std::size_t count = static_cast<std::size_t>(ip - 1) * ido;
            const std::size_t base = twiddles.size();
            twiddles.resize(base + 2 * count);
            for (int m = 1; m < ip; ++m) {
                for (int a = 0; a < ido; ++a) {
                    // The angle is worked out in double even for float plans, so only the final
                    // narrowing rounds to T.
                    const double angle = -2.0 * std::numbers::pi * static_cast<double>(a) * m /
                                         (static_cast<double>(ido) * ip);
                    // Rows start at m = 1, since the factors for m = 0 are all 1 and are not
                    // stored.
                    const std::size_t i = static_cast<std::size_t>(m - 1) * ido + a;
                    twiddles[base + i] = static_cast<T>(std::cos(angle));
                    twiddles[base + count + i] = static_cast<T>(std::sin(angle));
                }
            }
            l1 *= ip;
        }
    }
    // Must walk the passes with the same counts as plan1d, since the imaginary parts are found
    // count entries after the real ones.
    void bind1d(detail::Plan1d<T>& plan, const std::vector<std::size_t>& offsets) {
        for (int i = 0; i < plan.passes; ++i) {
            detail::PassDesc<T>& d = plan.pass[i];
            const std::size_t count = static_cast<std::size_t>(d.ip - 1) * d.ido;
            d.twr = twiddles.data() + offsets[static_cast<std::size_t>(i)];
            d.twi = d.twr + count;
        }
    }
};

template <typename T>
RealFft2d<T>::RealFft2d(int width, int height, EngineIsa isa) : plan_(std::make_unique<Plan>()) {
    // The range tests come first, so smooth never sees a zero or negative size. An even smooth
    // width also makes width / 2 smooth, as the row plan requires.
    if (width < 2 || width % 2 != 0 || height < 1 || !smooth(width) || !smooth(height)) {
        throw std::invalid_argument("unsupported transform size " + std::to_string(width) + "x" +
                                    std::to_string(height));
    }
    width_ = width;
    height_ = height;
    const int half = width / 2;
    constexpr int L = lanes<T>();
    // A real row has half + 1 distinct bins, rounded up to whole strips of L. With 8 lanes and
    // width 16, 9 bins take 2 strips.
    strips_ = (half + 1 + L - 1) / L;
    Plan& pl = *plan_;
    pl.p.width = width;
    pl.p.height = height;
    pl.p.half = half;
    pl.p.strips = strips_;
    std::vector<std::size_t> row_offsets, col_offsets;
    pl.plan1d(pl.p.rows, half, row_offsets);
    pl.plan1d(pl.p.cols, height, col_offsets);
    const std::size_t rtw = pl.twiddles.size();
    // Holds half + 1 cosines followed by as many sines, for k = 0 to half inclusive.
    pl.twiddles.resize(rtw + 2 * static_cast<std::size_t>(half + 1));
    for (int k = 0; k <= half; ++k) {
        const double angle = -2.0 * std::numbers::pi * k / width;
        pl.twiddles[rtw + static_cast<std::size_t>(k)] = static_cast<T>(std::cos(angle));
        pl.twiddles[rtw + static_cast<std::size_t>(half + 1 + k)] = static_cast<T>(std::sin(angle));
    }
    // Pointers last: the vector no longer grows.
    pl.bind1d(pl.p.rows, row_offsets);
    pl.bind1d(pl.p.cols, col_offsets);
    pl.p.rtw_re = pl.twiddles.data() + rtw;
    pl.p.rtw_im = pl.p.rtw_re + half + 1;
    pl.k = kernel_table<T>(runnable_engine_isa(isa) == EngineIsa::avx2);
    // One length serves row passes, column passes and a full row of padded strips, so it takes the
    // largest of the three.
    pl.longest = static_cast<std::size_t>(std::max({half, height, L * strips_}));
    // L rows of the width rounded up to whole vectors plus one spare vector: with 8 lanes and
    // width 20, (24 + 8) * 8 = 256 elements.
    const std::size_t block = static_cast<std::size_t>((width + L - 1) / L * L + L) * L;
    pl.work_elems = 3 * pl.longest * 2 * L + block;
}

template <typename T>
RealFft2d<T>::~RealFft2d() = default;

namespace {

// The work space of one call, from the plan's sizes: the caller's, or allocated here.
template <typename T>
struct CallWork {
    // A given buffer must hold work_elems() elements and must not serve two calls running at once.
    // With null, the allocation lives as long as this object.
    CallWork(std::size_t elems, std::size_t longest, T* given) {
        if (given == nullptr) {
            own = std::make_unique<Aligned<T>>(elems);
            given = own->ptr;
        }
        // These offsets must match the sum in the constructor: three buffers of complex lane
        // vectors, 2 * L scalars each, then the block.
        const std::size_t cx = longest * 2 * lanes<T>();
        buffers.a = given;
        buffers.b = given + cx;
        buffers.acc = given + 2 * cx;
        buffers.block = given + 3 * cx;
    }
    std::unique_ptr<Aligned<T>> own;
    detail::WorkBuffers<T> buffers{};
};

}  // namespace

template <typename T>
std::size_t RealFft2d<T>::group_elems(int rows_out) const {
    constexpr std::size_t L = lanes<T>();
    // A partly filled last group takes full room: with 8 lanes, 20 rows need 3 groups.
    const std::size_t groups = static_cast<std::size_t>((rows_out + lanes<T>() - 1) / lanes<T>());
    return groups * static_cast<std::size_t>(strips_) * L * 2 * L;
}

template <typename T>
std::size_t RealFft2d<T>::work_elems() const {
    return plan_->work_elems;
}

template <typename T>
std::size_t RealFft2d<T>::scratch_elems(int rows_out) const {
    return group_elems(rows_out) + work_elems();
}

template <typename T>
void RealFft2d<T>::forward(const T* src, std::ptrdiff_t stride, int rows, int cols, T* out,
                           T* work_space) const {
    CallWork<T> work(plan_->work_elems, plan_->longest, work_space);
    // Rows are written at a spacing of height_, leaving the column pass room to work in place.
    plan_->k.forward_rows(plan_->p, src, static_cast<long>(stride), rows, cols, out, height_, 0,
                          row_groups(rows), work.buffers);
    plan_->k.forward_cols(plan_->p, out, rows, 0, strips_, work.buffers);
}

template <typename T>
void RealFft2d<T>::forward_rows_range(const T* src, std::ptrdiff_t stride, int rows, int cols,
                                      T* out, T* work_space, int begin, int end) const {
    CallWork<T> work(plan_->work_elems, plan_->longest, work_space);
    plan_->k.forward_rows(plan_->p, src, static_cast<long>(stride), rows, cols, out, height_, begin,
                          end, work.buffers);
}

template <typename T>
void RealFft2d<T>::forward_cols_range(T* out, int rows, T* work_space, int begin, int end) const {
    // Every row group must be finished before any strip is transformed, because a strip gathers
    // values from all rows.
    CallWork<T> work(plan_->work_elems, plan_->longest, work_space);
    plan_->k.forward_cols(plan_->p, out, rows, begin, end, work.buffers);
}

template <typename T>
void RealFft2d<T>::forward_rows(const T* src, std::ptrdiff_t stride, int rows, int cols, T* out,
                                T* work_space) const {
    // Spaced by lane_rows(rows) instead of height_, so the result is compact and differs in layout
    // from what forward writes.
    CallWork<T> work(plan_->work_elems, plan_->longest, work_space);
    plan_->k.forward_rows(plan_->p, src, static_cast<long>(stride), rows, cols, out,
                          lane_rows(rows), 0, row_groups(rows), work.buffers);
}

template <typename T>
void RealFft2d<T>::inverse(const T* spectrum, int rows_out, int cols_out, T* dst,
                           std::ptrdiff_t stride, T* scratch) const {
    // The scratch holds the row groups first and the work buffers after them,
    // scratch_elems(rows_out) in total. It may not be null here, as the offset pointer would not
    // trigger CallWork's own allocation.
    CallWork<T> work(plan_->work_elems, plan_->longest, scratch + group_elems(rows_out));
    plan_->k.inverse(plan_->p, spectrum, rows_out, cols_out, dst, static_cast<long>(stride),
                     scratch, work.buffers);
}

template <typename T>
void RealFft2d<T>::correlate(const T* const* image, const T* const* templ, int planes,
                             int templ_rows, int rows_out, int cols_out, T* dst,
                             std::ptrdiff_t stride, T* scratch) const {
    T* work = scratch + group_elems(rows_out);
    correlate_cols_range(image, templ, planes, templ_rows, rows_out, scratch, work, 0, strips_);
    correlate_rows_range(scratch, rows_out, cols_out, dst, stride, work, 0, row_groups(rows_out));
}

template <typename T>
void RealFft2d<T>::correlate_cols_range(const T* const* image, const T* const* templ, int planes,
                                        int templ_rows, int rows_out, T* groups, T* work_space,
                                        int begin, int end) const {
    // Workers may split the strips if their ranges are disjoint and each brings its own
    // work_space; groups is the shared output that correlate_rows_range then reads.
    CallWork<T> work(plan_->work_elems, plan_->longest, work_space);
    plan_->k.correlate_cols(plan_->p, image, templ, planes, templ_rows, rows_out, groups, begin,
                            end, work.buffers);
}

template <typename T>
void RealFft2d<T>::correlate_rows_range(const T* groups, int rows_out, int cols_out, T* dst,
                                        std::ptrdiff_t stride, T* work_space, int begin,
                                        int end) const {
    CallWork<T> work(plan_->work_elems, plan_->longest, work_space);
    plan_->k.inverse_rows(plan_->p, groups, rows_out, cols_out, dst, static_cast<long>(stride),
                          begin, end, work.buffers);
}

template <typename T>
void RealFft2d<T>::multiply_conj(const T* a, const T* b, T* out, bool accumulate) const {
    // Widening before the multiplication keeps the count from being computed in int.
    plan_->k.multiply_conj(a, b, out, static_cast<long>(strips_) * height_, accumulate);
}

// The member definitions live in this source file, so other files can link only against the types
// instantiated here.
template class RealFft2d<float>;
template class RealFft2d<double>;

}  // namespace korvane::fft
