/*
 * Checks number and value formatting against what Python prints: fixed decimals, the shortest repr
 * of a double, rounding, and the repr and str of JSON values. Tables pair an input with its
 * expected result and the tests walk them; two more tests draw seeded random doubles and check
 * properties instead of fixed texts. The functions are tied to each other as well: rounding a
 * value first must not change its fixed text, and doubles inside py_repr have the layout that
 * repr_float is tested for.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "support/py_format.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

// NaN equals nothing, itself included, so its rows are compared as text and the result of py_round
// goes through isnan.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One input with both texts. The sign of a NaN is dropped, while a zero keeps its own: -0.0 with 3
// decimals is "-0.000" in both columns. A negative value that rounds to zero keeps its minus too,
// as -0.220625 with 0 decimals gives "-0".
struct FixedCase {
    double x;
    int decimals;
    const char* fixed;    // '{:.Nf}'.format(x)
    const char* signed_;  // '{:+.Nf}'.format(x)
};

struct ReprCase {
    double x;
    const char* repr;
};

struct RoundCase {
    double x;
    int ndigits;
    double rounded;
};

// Texts as Python 3 prints them.
const FixedCase kFixed[] = {
    {0.125, 2, "0.12", "+0.12"},
    {0.375, 2, "0.38", "+0.38"},
    {2.675, 2, "2.67", "+2.67"},
    {1e+16, 2, "10000000000000000.00", "+10000000000000000.00"},
    {-0.0, 3, "-0.000", "-0.000"},
    {0.0, 0, "0", "+0"},
    {0.5, 0, "0", "+0"},
    {1.5, 0, "2", "+2"},
    {2.5, 0, "2", "+2"},
    {-2.5, 0, "-2", "-2"},
    {0.4123456, 4, "0.4123", "+0.4123"},
    {0.3333333333333333, 10, "0.3333333333", "+0.3333333333"},
    {1e+22, 1, "10000000000000000000000.0", "+10000000000000000000000.0"},
    {5e-324, 3, "0.000", "+0.000"},
    {0.05, 2, "0.05", "+0.05"},
    {-0.1, 2, "-0.10", "-0.10"},
    {0.005, 2, "0.01", "+0.01"},
    {0.015, 2, "0.01", "+0.01"},
    {1.0000005, 6, "1.000001", "+1.000001"},
    {kNan, 2, "nan", "+nan"},
    {-kNan, 2, "nan", "+nan"},
    {kInf, 1, "inf", "+inf"},
    {-kInf, 1, "-inf", "-inf"},
};

// Rows sit on both sides of the switch in layout: 0.0001 is written out while 1e-05 takes an
// exponent of at least two digits, and 123456789012345.6 is written out while 1e+16 is not.
const ReprCase kRepr[] = {
    {1.0, "1.0"},
    {100.0, "100.0"},
    {0.6799999999999999, "0.6799999999999999"},
    {0.68, "0.68"},
    {0.0001, "0.0001"},
    {1e-05, "1e-05"},
    {1.5e-07, "1.5e-07"},
    {1e+16, "1e+16"},
    {1.2345e+20, "1.2345e+20"},
    {123456789012345.6, "123456789012345.6"},
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {-2.5, "-2.5"},
    {1e+100, "1e+100"},
    {kNan, "nan"},
    {kInf, "inf"},
    {-kInf, "-inf"},
};

// Negative digits round left of the point, and ties go to the even neighbour: 250.0 in hundreds is
// 2.5 and gives 200.0, but 250.0001 is past the tie and gives 300.0. 2.675 is stored a little
// below its text, so it gives 2.67. Rounding far to the left leaves a zero with the sign of x, and
// 400 decimals leave x unchanged. The largest double would round up to 2e308, which no double
// holds, so the last row expects x itself.
const RoundCase kRound[] = {
    {2.675, 2, 2.67},
    {0.125, 2, 0.12},
    {0.375, 2, 0.38},
    {0.5, 0, 0.0},
    {1.5, 0, 2.0},
    {2.5, 0, 2.0},
    {-0.5, 0, -0.0},
    {0.4123456, 4, 0.4123},
    {-40.0, -2, -0.0},
    {150.0, -2, 200.0},
    {250.0, -2, 200.0},
    {250.0001, -2, 300.0},
    {60.0, -2, 100.0},
    {50.0, -2, 0.0},
    {999.9, -3, 1000.0},
    {1e+300, -400, 0.0},
    {-1e+300, -400, -0.0},
    {2.5, 400, 2.5},
    {1.7976931348623157e+308, -308, 1.7976931348623157e+308},  // Python raises here
};

// Random values; texts and results printed by Python 3.
const FixedCase kRandomFixed[] = {
    {-0.220625, 0, "-0", "-0"},
    {694.5, 2, "694.50", "+694.50"},
    {57.8, 0, "58", "+58"},
    {0.276, 0, "0", "+0"},
    {-0.56425, 0, "-1", "-1"},
    {-586.0, 4, "-586.0000", "-586.0000"},
    {-16.2125, 0, "-16", "-16"},
    {-0.157, 1, "-0.2", "-0.2"},
    {8.38, 4, "8.3800", "+8.3800"},
    {-53.9, 2, "-53.90", "-53.90"},
    {743.5, 4, "743.5000", "+743.5000"},
    {103.5, 3, "103.500", "+103.500"},
    {-0.0266875, 4, "-0.0267", "-0.0267"},
    {-0.02375, 1, "-0.0", "-0.0"},
    {68.15, 0, "68", "+68"},
    {0.16275, 2, "0.16", "+0.16"},
    {-40.125, 0, "-40", "-40"},
    {-1.030625, 1, "-1.0", "-1.0"},
    {28.375, 0, "28", "+28"},
    {-0.2675, 4, "-0.2675", "-0.2675"},
    {0.109375, 0, "0", "+0"},
    {-0.3945, 0, "-0", "-0"},
    {14.945, 4, "14.9450", "+14.9450"},
    {-0.0418125, 2, "-0.04", "-0.04"},
    {3.91, 1, "3.9", "+3.9"},
    {522.0, 1, "522.0", "+522.0"},
    {-24.2625, 3, "-24.262", "-24.262"},
    {66.6875, 1, "66.7", "+66.7"},
    {0.18125, 1, "0.2", "+0.2"},
    {0.941875, 3, "0.942", "+0.942"},
    {0.324, 1, "0.3", "+0.3"},
    {-58.025, 1, "-58.0", "-58.0"},
    {59.85, 0, "60", "+60"},
    {11.4125, 2, "11.41", "+11.41"},
    {-37.0875, 3, "-37.087", "-37.087"},
    {2.49375, 1, "2.5", "+2.5"},
    {0.37, 3, "0.370", "+0.370"},
    {14.25, 3, "14.250", "+14.250"},
    {-15.56875, 0, "-16", "-16"},
    {15.225, 0, "15", "+15"},
    {-319892.6955353132, 0, "-319893", "-319893"},
    {-795240.8045495558, 2, "-795240.80", "-795240.80"},
    {73237.37593687116, 5, "73237.37594", "+73237.37594"},
    {227474.5259508621, 1, "227474.5", "+227474.5"},
    {748664.7547476392, 6, "748664.754748", "+748664.754748"},
    {-702899.0293382171, 4, "-702899.0293", "-702899.0293"},
    {910936.0478429426, 5, "910936.04784", "+910936.04784"},
    {-51697.073536482174, 1, "-51697.1", "-51697.1"},
    {697873.8529692299, 7, "697873.8529692", "+697873.8529692"},
    {-39209.79076870298, 4, "-39209.7908", "-39209.7908"},
    {-828230.6768876688, 1, "-828230.7", "-828230.7"},
    {499347.84088486177, 4, "499347.8409", "+499347.8409"},
    {-42756.112980017555, 2, "-42756.11", "-42756.11"},
    {32669.037924643024, 3, "32669.038", "+32669.038"},
    {901971.1457494041, 8, "901971.14574940", "+901971.14574940"},
    {-276495.08198197896, 8, "-276495.08198198", "-276495.08198198"},
    {828291.5655827892, 8, "828291.56558279", "+828291.56558279"},
    {-403820.61930744, 1, "-403820.6", "-403820.6"},
    {392393.57181560365, 4, "392393.5718", "+392393.5718"},
    {36793.71426552208, 2, "36793.71", "+36793.71"},
};
// Magnitudes run from tiny to huge. The last rows return to the edges of the layout:
// 9.999999999999999e-05 against 0.0001, and 9999999999999998.0 against 1e+16, which are
// neighbouring doubles.
const ReprCase kRandomRepr[] = {
    {-2.299705533309499e+27, "-2.299705533309499e+27"},
    {-1.8152875472259695e-268, "-1.8152875472259695e-268"},
    {-1.340951915053711e+36, "-1.340951915053711e+36"},
    {3.5756154488815264e+98, "3.5756154488815264e+98"},
    {1.2161683923123608e-33, "1.2161683923123608e-33"},
    {-1.4112474306379881e+76, "-1.4112474306379881e+76"},
    {-9.800599726787817e+289, "-9.800599726787817e+289"},
    {-7.405865579710661e+126, "-7.405865579710661e+126"},
    {-2.9296072698316305e+69, "-2.9296072698316305e+69"},
    {-3.6750357091491054e+84, "-3.6750357091491054e+84"},
    {-6.911586757278118e-13, "-6.911586757278118e-13"},
    {4.3543875008633074e-29, "4.3543875008633074e-29"},
    {-6.557920459193003e-287, "-6.557920459193003e-287"},
    {3.0702749606219453e+130, "3.0702749606219453e+130"},
    {6.294905757587147e-273, "6.294905757587147e-273"},
    {3.3048388668046273e-274, "3.3048388668046273e-274"},
    {3.983292313551674e+36, "3.983292313551674e+36"},
    {433813316498.89923, "433813316498.89923"},
    {-2.8432273819176408e-71, "-2.8432273819176408e-71"},
    {-8.848314261175429e+254, "-8.848314261175429e+254"},
    {3.148672464616224e+243, "3.148672464616224e+243"},
    {-8.063979294399773e+230, "-8.063979294399773e+230"},
    {-6.411519582398264e+293, "-6.411519582398264e+293"},
    {-1.2335965589499978e+253, "-1.2335965589499978e+253"},
    {4.721003510919384e+141, "4.721003510919384e+141"},
    {7.626020178792336e-37, "7.626020178792336e-37"},
    {5.859122346581956e-29, "5.859122346581956e-29"},
    {4.055706927423711e-66, "4.055706927423711e-66"},
    {1.1350967896562138e-56, "1.1350967896562138e-56"},
    {-1.0963157232742688e-155, "-1.0963157232742688e-155"},
    {9.867240973582677e-07, "9.867240973582677e-07"},
    {6.492359322040674e-06, "6.492359322040674e-06"},
    {1.0171748199705833e-05, "1.0171748199705833e-05"},
    {0.0009182792781865614, "0.0009182792781865614"},
    {0.0040960621177911286, "0.0040960621177911286"},
    {0.06788197873257147, "0.06788197873257147"},
    {0.8511839270183972, "0.8511839270183972"},
    {2.079132677525239, "2.079132677525239"},
    {44.96821694379492, "44.96821694379492"},
    {740.343685262847, "740.343685262847"},
    {2793.8746310941474, "2793.8746310941474"},
    {90010.99039664086, "90010.99039664086"},
    {490532.5681732735, "490532.5681732735"},
    {6722579.993252863, "6722579.993252863"},
    {17807487.190321982, "17807487.190321982"},
    {951548810.8582165, "951548810.8582165"},
    {7496422578.115362, "7496422578.115362"},
    {51684448615.64646, "51684448615.64646"},
    {769017439723.8888, "769017439723.8888"},
    {1764273245060.3545, "1764273245060.3545"},
    {24297044540199.105, "24297044540199.105"},
    {993801120775450.2, "993801120775450.2"},
    {1247939656379492.8, "1247939656379492.8"},
    {6.317310721752561e+16, "6.317310721752561e+16"},
    {5.188184941250963e+17, "5.188184941250963e+17"},
    {6.902723709609871e+18, "6.902723709609871e+18"},
    {0.0001, "0.0001"},
    {9.999999999999999e-05, "9.999999999999999e-05"},
    {1000000000000000.0, "1000000000000000.0"},
    {9999999999999998.0, "9999999999999998.0"},
    {1e+16, "1e+16"},
    {1.2345678901234568e+17, "1.2345678901234568e+17"},
    {0.30000000000000004, "0.30000000000000004"},
    {9007199254740992.0, "9007199254740992.0"},
    {5e-324, "5e-324"},
    {1.7976931348623157e+308, "1.7976931348623157e+308"},
};
// Halves show the tie rule again: 456.5 gives 456.0 and 2089.5 gives 2090.0, the even neighbour
// each time.
const RoundCase kRandomRound[] = {
    {0.1488125, 3, 0.149},       {-30.575, 1, -30.6},        {-2383.5, 0, -2384.0},
    {-0.08496875, 3, -0.085},    {-385.75, 0, -386.0},       {-1.8925, 2, -1.89},
    {-0.33125, 2, -0.33},        {0.48975, 3, 0.49},         {-10.0075, 2, -10.01},
    {0.2848125, 3, 0.285},       {-8.93125, 1, -8.9},        {105.125, 0, 105.0},
    {-125.0, 0, -125.0},         {-54.425, 1, -54.4},        {-189.3125, 0, -189.0},
    {0.4365, 3, 0.436},          {2089.5, 0, 2090.0},        {-4.665, 2, -4.67},
    {-1.6995, 3, -1.7},          {-142.0, 0, -142.0},        {2.0875, 1, 2.1},
    {0.301375, 3, 0.301},        {-0.2946875, 2, -0.29},     {-0.05253125, 3, -0.053},
    {456.5, 0, 456.0},           {1.401875, 2, 1.4},         {-0.529, 3, -0.529},
    {-7.58, 2, -7.58},           {-12.35, 2, -12.35},        {-21.35, 1, -21.4},
    {-230254, -4, -230000},      {-170702.5, -2, -170700.0}, {-540650.9999, -3, -541000.0},
    {-205252.75, -3, -205000.0}, {757230.25, -1, 757230.0},  {-580962.9999, -4, -580000.0},
    {403014.25, -3, 403000.0},   {118331.5, -1, 118330.0},   {278464.25, -1, 278460.0},
    {283583.5, -4, 280000.0},    {-425666.5, -4, -430000.0}, {-93806.75, -1, -93810.0},
    {445977, -3, 446000},        {665258, -3, 665000},       {637720.5, -1, 637720.0},
};

// Tells 0.0 from -0.0, which == takes as equal, so the row that rounds -0.5 to 0 digits fails if
// the result loses its sign.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The side is chosen by the stored binary value, not by the decimal text. 0.125 is exact, a true
// tie, and goes to the even 0.12; 0.005 is stored slightly above and 0.015 slightly below, so both
// give 0.01 with two decimals.
TEST(FormatFixed, RoundsTheExactBinaryValueHalfToEven) {
    for (const FixedCase& c : kFixed) {
        EXPECT_EQ(format_fixed(c.x, c.decimals), c.fixed) << c.x;
        EXPECT_EQ(format_fixed_signed(c.x, c.decimals), c.signed_) << c.x;
    }
    for (const FixedCase& c : kRandomFixed) {
        EXPECT_EQ(format_fixed(c.x, c.decimals), c.fixed) << c.x;
        EXPECT_EQ(format_fixed_signed(c.x, c.decimals), c.signed_) << c.x;
    }
}

TEST(FormatFixed, ManyDecimalsShowTheExactValueThenZeros) {
    // 0.1 is exactly 0.1000000000000000055511151231257827021181583404541015625.
    EXPECT_EQ(format_fixed(0.1, 60),
              "0.100000000000000005551115123125782702118158340454101562500000");
    // 5e-324 is 2^-1074, which has 1074 decimals; asking for 1200 adds 126 zeros, and with "0." in
    // front the text has 1202 characters.
    const std::string tiny = format_fixed(5e-324, 1200);
    EXPECT_EQ(tiny.size(), 1202u);
    EXPECT_EQ(tiny.substr(0, 8), "0.000000");
    EXPECT_EQ(tiny.find_last_not_of('0'), 1075u);  // last digit of 2^-1074
    // A negative count of decimals acts as 0.
    EXPECT_EQ(format_fixed(1.25, -3), "1");
}

TEST(ReprFloat, LaysOutShortestDigitsAsPython) {
    for (const ReprCase& c : kRepr) {
        EXPECT_EQ(repr_float(c.x), c.repr) << c.repr;
    }
    for (const ReprCase& c : kRandomRepr) {
        EXPECT_EQ(repr_float(c.x), c.repr) << c.repr;
    }
}

// Number of significant digits in a shortest-form text.
std::size_t significant_digits(const std::string& text) {
    // Without an "e", find gives npos and substr takes the whole text.
    std::string mantissa = text.substr(0, text.find('e'));
    std::string digits;
    for (char ch : mantissa) {
        if (ch >= '0' && ch <= '9')
            digits.push_back(ch);
    }
    const auto first = digits.find_first_not_of('0');
    // Zero has no nonzero digit but counts as one, as in its shortest form 0e+00.
    if (first == std::string::npos)
        return 1;
    digits.erase(0, first);
    // Trailing zeros are padding (the ".0", or zeros before the point).
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    // 100.0 collects 1000 and ends as 1, the same as 1e+02.
    return digits.size();
}

// Each finite value must read back to the same bits, use as many significant digits as the
// shortest form of to_chars, and choose between point and exponent by its decimal exponent. ASSERT
// ends the test at the first failure instead of flooding the log.
TEST(ReprFloat, RandomDoublesReadBackToTheSameBitsWithTheFewestDigits) {
    // The fixed seed makes a run repeatable. The engine's sequence is set by the C++ standard, but
    // the distributions may give other values under another standard library.
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (int i = 0; i < 200000; ++i) {
        double x;
        if (i % 2 == 0) {
            // Raw bits spread over all binary exponents, subnormals included, so few values fall
            // where the text has no exponent. The other branch, scaled by 10^-30 to 10^30, fills
            // that range better.
            x = std::bit_cast<double>(rng());
            // Raw bits can also spell NaN or infinity, which have no digits to count.
            if (!std::isfinite(x))
                continue;
        } else {
            x = unit(rng) * std::pow(10.0, exponent(rng));
        }
        const std::string text = repr_float(x);
        ASSERT_TRUE(same_bits(std::strtod(text.c_str(), nullptr), x)) << text;
        // The longest shortest-form text has 24 characters, as in -1.7976931348623157e+308, so it
        // fits. to_chars writes no closing NUL, which is why the string is built up to res.ptr.
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
        const std::string shortest(buf, res.ptr);
        // Digits are counted rather than texts compared, since the layouts differ: 100.0 against
        // 1e+02.
        ASSERT_EQ(significant_digits(text), significant_digits(shortest))
            << text << " " << shortest;
        // Python's layout: scientific exactly when the decimal exponent is < -4 or >= 16.
        const int exp10 = std::atoi(shortest.c_str() + shortest.find('e') + 1);
        // 0.0001 has exponent -4 and 9999999999999998.0 has 15, so neither shows an "e"; 1e-05 and
        // 1e+16 do.
        ASSERT_EQ(text.find('e') != std::string::npos, x != 0.0 && (exp10 < -4 || exp10 >= 16))
            << text;
        // With neither point nor exponent the text would read as an integer in Python: 5 must be
        // 5.0.
        if (text.find('e') == std::string::npos) {
            ASSERT_NE(text.find('.'), std::string::npos) << text;
        }
    }
}

TEST(PyRound, IsDecidedOnTheExactValueWithTiesToEven) {
    for (const RoundCase& c : kRound) {
        EXPECT_TRUE(same_bits(py_round(c.x, c.ndigits), c.rounded))
            << c.x << " " << c.ndigits << " -> " << py_round(c.x, c.ndigits);
    }
    for (const RoundCase& c : kRandomRound) {
        EXPECT_TRUE(same_bits(py_round(c.x, c.ndigits), c.rounded))
            << c.x << " " << c.ndigits << " -> " << py_round(c.x, c.ndigits);
    }
    EXPECT_TRUE(std::isnan(py_round(kNan, 2)));
    EXPECT_EQ(py_round(kInf, 2), kInf);
    EXPECT_EQ(py_round(-kInf, -2), -kInf);
}

// Rounding first and then printing must give the same text as printing at once. The two part if
// the functions choose different sides for a value, or if one of them loses the minus of a small
// negative that becomes zero.
TEST(PyRound, AgreesWithFormatFixed) {
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
    for (int i = 0; i < 20000; ++i) {
        const double x = dist(rng);
        const int n = static_cast<int>(rng() % 6);
        EXPECT_EQ(format_fixed(py_round(x, n), n), format_fixed(x, n)) << x << " " << n;
    }
}

TEST(PyRepr, ShowsValuesAsPythonReprDoes) {
    // The braces hold pairs led by strings, so this becomes an object, and ordered_json keeps them
    // in the order written, which the expected text depends on. The largest unsigned 64-bit number
    // must not pass through a double, which cannot hold it exactly.
    const Json record = {{"template", "VEI.png"},
                         {"best_score", 0.4123},
                         {"pos", Json::array({1, 2})},
                         {"ok", true},
                         {"no", false},
                         {"none", nullptr},
                         {"big", std::numeric_limits<std::uint64_t>::max()},
                         {"neg", std::numeric_limits<std::int64_t>::min()},
                         {"r", 1e-05},
                         {"w", 100.0},
                         {"d", Json::object()},
                         {"l", Json::array()}};
    EXPECT_EQ(py_repr(record),
              "{'template': 'VEI.png', 'best_score': 0.4123, 'pos': [1, 2], 'ok': True, "
              "'no': False, 'none': None, 'big': 18446744073709551615, "
              "'neg': -9223372036854775808, 'r': 1e-05, 'w': 100.0, 'd': {}, 'l': []}");
    // These are Python's lower-case names, where json_dump_line writes NaN and Infinity.
    EXPECT_EQ(py_repr(Json::array({kNan, kInf, -kInf})), "[nan, inf, -inf]");
    EXPECT_EQ(py_repr(Json(-0.0)), "-0.0");
}

TEST(PyRepr, QuotesAndEscapesStringsAsPython) {
    struct Case {
        const char* text;
        const char* repr;
    };
    const Case cases[] = {
        {"VEI.png", "'VEI.png'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"tab\tnl\nret\r", "'tab\\tnl\\nret\\r'"},
        {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
        {"车辆菜单列表", "'车辆菜单列表'"},
        {"\u00a0nbsp\u00ad\u0085", "'\\xa0nbsp\\xad\\x85'"},
        {"\u3000ideo\u200bzw\u2028ls\ufeff", "'\\u3000ideo\\u200bzw\\u2028ls\\ufeff'"},
        {"\ue000pua\U0010ffff", "'\\ue000pua\\U0010ffff'"},
        {"emoji\U0001F600", "'emoji\U0001F600'"},
        {"full width ０１？", "'full width ０１？'"},
        {"é ß Ω Ж", "'é ß Ω Ж'"},
        {"", "''"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(py_repr(Json(c.text)), c.repr) << c.text;
    }
    // The length is given because a plain literal would end at the NUL.
    EXPECT_EQ(py_repr(Json(std::string("nul\0", 4))), "'nul\\x00'");
    // Keys follow the same rule, each string on its own: double quotes for it's, single for x.
    EXPECT_EQ(py_repr(Json{{"it's", "x"}}), "{\"it's\": 'x'}");
}

TEST(PyStr, AStringIsItselfAnythingElseItsRepr) {
    EXPECT_EQ(py_str(Json("it's 车")), "it's 车");
    EXPECT_EQ(py_str(Json(0.5)), "0.5");
    EXPECT_EQ(py_str(Json(3)), "3");
    EXPECT_EQ(py_str(Json(nullptr)), "None");
    EXPECT_EQ(py_str(Json(true)), "True");
    // Only a string at the top goes out bare; inside a list it keeps its quotes, as Python's str
    // of a list uses the repr of its items.
    EXPECT_EQ(py_str(Json::array({"a", 1.0})), "['a', 1.0]");
}

}  // namespace
}  // namespace korvane
