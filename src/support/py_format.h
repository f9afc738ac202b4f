#pragma once

// Number and value texts exactly as Python writes them, for every log line, file and report
// that Korvane's texts define in those terms.

#include <string>

#include <nlohmann/json.hpp>

namespace korvane {

// '{:.Nf}'.format(x): the exact binary value rounded half-to-even at N decimals
// (so 0.125 -> "0.12", 2.675 -> "2.67"); "nan", "inf", "-inf"; "-0.000" kept.
std::string format_fixed(double x, int decimals);
// '{:+.Nf}'.format(x): as format_fixed with a sign always written ("+0.05", "-0.10").
std::string format_fixed_signed(double x, int decimals);
// repr(x) / str(x) of a Python float: the shortest text that reads back as x, with ".0" for
// whole values ("1.0", "0.6799999999999999", "1e-05", "1e+16", "nan", "inf").
std::string repr_float(double x);
// round(x, n) of Python: correctly rounded (decided on the exact binary value), ties to even.
double py_round(double x, int ndigits);
// repr() of a value read from JSON as Python shows the same value: dicts
// {'template': 'VEI.png', 'best_score': 0.4123}, lists [1, 2], True/False/None, strings in
// single quotes with Python's escaping, integers as integers, reals as repr_float.
std::string py_repr(const nlohmann::ordered_json& value);
// str() of such a value: a string is itself, anything else its repr.
std::string py_str(const nlohmann::ordered_json& value);

}  // namespace korvane
