// The engine's transforms against OpenCV's double-precision DFT.

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "engine/fft2d.h"

namespace korvane::fft {
namespace {

// A real-to-complex 2-D transform and the correlation built on it are checked here against cv::dft
// and direct sums. Each case gives the size of the transform, then the top-left part of the plane
// that holds samples; the rest is zero. The two pairs run in opposite order: {18, 25, 7, 11} is a
// plane 18 wide and 25 high with samples in 7 rows and 11 columns. check_forward feeds that part
// alone to the transform, and check_correlate halves it to get the size of its templates.
struct SizeCase {
    int width, height;
    int rows, cols;  // the non-zero part of the input
};

// Small, odd-factored, single-row and 1080p-class sizes; inputs that fill the plane and
// inputs that leave rows and columns empty.
const SizeCase kSizes[] = {
    {2, 1, 1, 2},         {4, 3, 3, 4},       {6, 5, 2, 3},        {10, 9, 9, 10},
    {16, 16, 16, 16},     {18, 25, 7, 11},    {30, 45, 45, 30},    {40, 27, 13, 17},
    {64, 8, 8, 64},       {250, 96, 96, 250}, {360, 150, 60, 200}, {1920, 1080, 1080, 1920},
    {1920, 540, 60, 200},
};

// The 16 spare elements leave room for align64 to move the start up by as much as 63 bytes: they
// are 64 bytes of float or 128 of double.
template <typename T>
std::vector<T> aligned_zero(std::size_t n) {
    return std::vector<T>(n + 16, T(0));
}

// Rounds the start up to a multiple of 64 bytes, so address 100 becomes 128. The pointer does not
// own the memory: it is good only while the vector keeps its buffer.
template <typename T>
T* align64(std::vector<T>& v) {
    auto p = reinterpret_cast<std::uintptr_t>(v.data());
    return reinterpret_cast<T*>((p + 63) / 64 * 64);
}

// Reads bin (y, k) from the engine's layout: columns go in groups of L, and within a group each
// row stores L real parts followed by L imaginary parts. If L were 8, with 16 rows, y = 3 and k =
// 10, base would be (1 * 16 + 3) * 16 = 304, the real part at 306 and the imaginary part at 314.
template <typename T>
std::complex<double> at(const T* spectrum, int rows, int y, int k) {
    constexpr int L = lanes<T>();
    const std::size_t base = (static_cast<std::size_t>(k / L) * rows + y) * 2 * L;
    return {static_cast<double>(spectrum[base + k % L]),
            static_cast<double>(spectrum[base + L + k % L])};
}

// The same case and seed give the same plane again, which check_correlate relies on when it
// rebuilds its inputs for the direct sums.
cv::Mat random_plane(const SizeCase& c, std::uint64_t seed) {
    cv::Mat plane = cv::Mat::zeros(c.height, c.width, CV_64F);
    cv::RNG rng(seed);
    // A view into plane, so the fill writes through to it and the rest stays zero.
    cv::Mat part = plane(cv::Rect(0, 0, c.cols, c.rows));
    rng.fill(part, cv::RNG::UNIFORM, -128.0, 128.0);
    return plane;
}

template <typename T>
cv::Mat as(const cv::Mat& m) {
    cv::Mat out;
    m.convertTo(out, cv::DataType<T>::type);
    return out;
}

template <typename T>
double tolerance(const SizeCase& c) {
    // Round-off grows with log n; the magnitudes are those of sums of n samples of 128.
    const double eps = std::is_same_v<T, float> ? 1.2e-7 : 2.3e-16;
    // Samples of random sign add up like the square root of their count, hence the root of rows *
    // cols rather than the product. A full 16 x 16 plane in float gives 64 * 1.2e-7 * 9 * 128 *
    // 16, about 0.14.
    return 64 * eps * std::log2(2.0 * c.width * c.height) * 128 *
           std::sqrt(static_cast<double>(c.rows) * c.cols);
}

template <typename T>
void check_forward(const SizeCase& c, EngineIsa isa) {
    const RealFft2d<T> fft(c.width, c.height, isa);
    const cv::Mat plane = random_plane(c, 7);
    cv::Mat expected;
    cv::dft(plane, expected, cv::DFT_COMPLEX_OUTPUT);
    // Only the non-zero part is handed over, while the expected spectrum comes from the whole
    // plane, so forward must treat the missing rows and columns as zeros.
    const cv::Mat input = as<T>(plane(cv::Rect(0, 0, c.cols, c.rows)));
    auto store = aligned_zero<T>(fft.spectrum_elems(c.height));
    T* spectrum = align64(store);
    fft.forward(input.ptr<T>(), static_cast<std::ptrdiff_t>(input.step1()), c.rows, c.cols,
                spectrum);
    const double tol = tolerance<T>(c);
    double worst = 0;
    for (int y = 0; y < c.height; ++y) {
        // A real input has a conjugate-symmetric spectrum, so columns 0 to width / 2 determine the
        // others.
        for (int k = 0; k <= c.width / 2; ++k) {
            const cv::Vec2d e = expected.at<cv::Vec2d>(y, k);
            worst =
                std::max(worst, std::abs(at(spectrum, c.height, y, k) - std::complex(e[0], e[1])));
        }
    }
    EXPECT_LT(worst, tol) << c.width << "x" << c.height;
}

// Correlation of `planes` image planes with template planes, against the double-precision
// circular correlation; also the inverse of a product of spectra.
template <typename T>
void check_correlate(const SizeCase& c, EngineIsa isa, int planes) {
    const RealFft2d<T> fft(c.width, c.height, isa);
    const SizeCase full{c.width, c.height, c.height, c.width};
    // Half of a single row or column would be 0, so the template keeps at least one of each.
    const int trows = std::max(1, c.rows / 2);
    const int tcols = std::max(1, c.cols / 2);
    std::vector<std::vector<T>> image_store, templ_store;
    std::vector<const T*> image, templ;
    cv::Mat expected = cv::Mat::zeros(c.height, c.width, CV_64F);
    for (int k = 0; k < planes; ++k) {
        const cv::Mat img = random_plane(full, 11 + k);
        const cv::Mat tpl = random_plane({c.width, c.height, trows, tcols}, 23 + k);
        cv::Mat fi, ft, prod, corr;
        cv::dft(img, fi, cv::DFT_COMPLEX_OUTPUT);
        cv::dft(tpl, ft, cv::DFT_COMPLEX_OUTPUT);
        // The last argument conjugates the template's spectrum, which makes the product a
        // correlation instead of a convolution.
        cv::mulSpectrums(fi, ft, prod, 0, true);
        cv::dft(prod, corr, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT);
        expected += corr;
        const cv::Mat img_t = as<T>(img);
        image_store.push_back(aligned_zero<T>(fft.spectrum_elems(c.height)));
        fft.forward(img_t.ptr<T>(), static_cast<std::ptrdiff_t>(img_t.step1()), c.height, c.width,
                    align64(image_store.back()));
        // Growing the outer vector moves the inner ones without moving their buffers, so pointers
        // taken in earlier rounds stay valid.
        image.push_back(align64(image_store.back()));
        const cv::Mat tpl_t = as<T>(tpl(cv::Rect(0, 0, tcols, trows)));
        templ_store.push_back(aligned_zero<T>(fft.spectrum_elems(RealFft2d<T>::lane_rows(trows))));
        // The template goes through forward_rows into a buffer sized by lane_rows(trows), unlike
        // the image's full forward; correlate takes the two in these different forms.
        fft.forward_rows(tpl_t.ptr<T>(), static_cast<std::ptrdiff_t>(tpl_t.step1()), trows, tcols,
                         align64(templ_store.back()));
        templ.push_back(align64(templ_store.back()));
    }
    // Offsets at which the template fits without wrapping round. With height 25 and trows 3 there
    // are 23, and the last one, 22, reaches row 24.
    const int rows_out = std::max(1, c.height - trows + 1);
    const int cols_out = std::max(1, c.width - tcols + 1);
    auto scratch_store = aligned_zero<T>(fft.scratch_elems(rows_out));
    // The fill value is exact in float and double, so an element left untouched compares equal to
    // it below.
    cv::Mat out(c.height, c.width, cv::DataType<T>::type, cv::Scalar(-12345));
    fft.correlate(image.data(), templ.data(), planes, trows, rows_out, cols_out, out.ptr<T>(),
                  static_cast<std::ptrdiff_t>(out.step1()), align64(scratch_store));
    // Relative to the largest result: the transforms' round-off grows with log n. OpenCV's
    // own double-precision transform is less accurate than that at 1080p, so the double
    // results are checked against a long-double direct sum at sampled positions instead.
    double peak = 0;
    cv::minMaxLoc(cv::abs(expected), nullptr, &peak);
    const double eps = std::is_same_v<T, float> ? 1.2e-7 : 2.3e-16;
    const double tol = 32 * eps * std::log2(2.0 * c.width * c.height) * peak;
    double worst = 0;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const double got = static_cast<double>(out.at<T>(y, x));
            if (y < rows_out && x < cols_out) {
                if (std::is_same_v<T, float>) {
                    worst = std::max(worst, std::fabs(got - expected.at<double>(y, x)));
                }
            } else {
                ASSERT_EQ(got, -12345.0)
                    << "wrote outside the requested rows and columns at " << x << "," << y;
            }
        }
    }
    cv::RNG rng(5);
    for (int i = 0; i < 24; ++i) {
        // Sampled for float as well, on top of the full comparison, so worst covers both.
        const int y = rng.uniform(0, rows_out);
        const int x = rng.uniform(0, cols_out);
        long double sum = 0;
        for (int k = 0; k < planes; ++k) {
            const cv::Mat img = random_plane(full, 11 + k);
            const cv::Mat tpl = random_plane({c.width, c.height, trows, tcols}, 23 + k);
            for (int v = 0; v < trows; ++v) {
                for (int u = 0; u < tcols; ++u) {
                    sum += static_cast<long double>(tpl.at<double>(v, u)) *
                           img.at<double>((y + v) % c.height, (x + u) % c.width);
                }
            }
        }
        // The inverse DFT runs without DFT_SCALE, so correlations come out width * height times
        // the plain sum.
        sum *= static_cast<long double>(c.width) * c.height;
        worst = std::max(worst, static_cast<double>(std::fabs(out.at<T>(y, x) - sum)));
    }
    EXPECT_LT(worst, tol) << c.width << "x" << c.height << " planes " << planes;

    // The inverse of the first product through multiply_conj and inverse.
    auto prod_store = aligned_zero<T>(fft.spectrum_elems(c.height));
    T* prod = align64(prod_store);
    auto tfull_store = aligned_zero<T>(fft.spectrum_elems(c.height));
    T* tfull = align64(tfull_store);
    // Seed 23 rebuilds the template of plane 0, to pair with image[0]. It takes the full forward
    // this time, since multiply_conj works on two complete spectra.
    const cv::Mat tpl = random_plane({c.width, c.height, trows, tcols}, 23);
    const cv::Mat tpl_t = as<T>(tpl(cv::Rect(0, 0, tcols, trows)));
    fft.forward(tpl_t.ptr<T>(), static_cast<std::ptrdiff_t>(tpl_t.step1()), trows, tcols, tfull);
    fft.multiply_conj(image[0], tfull, prod, false);
    cv::Mat single(c.height, c.width, cv::DataType<T>::type, cv::Scalar(0));
    // The scratch buffer was sized for rows_out, so it serves again for the same number of rows.
    fft.inverse(prod, rows_out, cols_out, single.ptr<T>(),
                static_cast<std::ptrdiff_t>(single.step1()), align64(scratch_store));
    {
        const cv::Mat img = random_plane(full, 11);
        cv::Mat fi, ft, p1, corr;
        cv::dft(img, fi, cv::DFT_COMPLEX_OUTPUT);
        cv::dft(tpl, ft, cv::DFT_COMPLEX_OUTPUT);
        cv::mulSpectrums(fi, ft, p1, 0, true);
        cv::dft(p1, corr, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT);
        double w1 = 0;
        for (int y = 0; y < rows_out; ++y) {
            for (int x = 0; x < cols_out; ++x) {
                w1 = std::max(
                    w1, std::fabs(static_cast<double>(single.at<T>(y, x)) - corr.at<double>(y, x)));
            }
        }
        // Double: OpenCV's error dominates (see above); the product path is the same.
        const double limit = std::is_same_v<T, float> ? tol : 1e-11 * peak;
        EXPECT_LT(w1, limit) << "inverse " << c.width << "x" << c.height;
    }
}

class Fft2dSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(Fft2dSizes, ForwardMatchesDoublePrecisionDft) {
    for (const EngineIsa isa : {EngineIsa::avx2, EngineIsa::portable}) {
        check_forward<float>(GetParam(), isa);
        check_forward<double>(GetParam(), isa);
    }
}

// Three planes check that correlate adds up the planes' correlations; one plane checks the plain
// case.
TEST_P(Fft2dSizes, CorrelationMatchesDoublePrecisionDft) {
    for (const EngineIsa isa : {EngineIsa::avx2, EngineIsa::portable}) {
        check_correlate<float>(GetParam(), isa, 1);
        check_correlate<float>(GetParam(), isa, 3);
        check_correlate<double>(GetParam(), isa, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Fft2dSizes, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             const SizeCase& c = info.param;
                             // Test names must be unique and may hold only letters, digits and
                             // underscores. The non-zero part is printed columns first, so {18,
                             // 25, 7, 11} becomes 18x25_11x7.
                             return std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
                                    std::to_string(c.cols) + "x" + std::to_string(c.rows);
                         });

// Sizes are rounded up to products of 2, 3 and 5, and to even ones when the flag is set. The
// constructor does not round: it throws on a size it can't factor or an odd width.
TEST(Fft2d, SizesAreSmoothAndEvenWhereAsked) {
    EXPECT_EQ(fft_size(1, false), 1);
    EXPECT_EQ(fft_size(1, true), 2);
    EXPECT_EQ(fft_size(7, false), 8);
    EXPECT_EQ(fft_size(1079, false), 1080);
    // 1920 is too small, and 1944 = 8 * 243 is the next even size with no other prime factor.
    EXPECT_EQ(fft_size(1921, true), 1944);
    EXPECT_EQ(fft_size(15, true), 16);
    EXPECT_EQ(fft_size(49, false), 50);
    EXPECT_THROW(RealFft2d<float>(14, 8), std::invalid_argument);  // 7 is not a radix
    EXPECT_THROW(RealFft2d<float>(15, 8), std::invalid_argument);  // odd width
}

}  // namespace
}  // namespace korvane::fft
