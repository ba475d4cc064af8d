#ifndef VOSTRINE_PYTHON_PYNUMBERCASTERS_H
#define VOSTRINE_PYTHON_PYNUMBERCASTERS_H

// The casters of every number parameter of the module (integers, reals and
// complex numbers, alone or as the elements of lists): a numpy scalar is
// read as the Python number of its kind and value, so that an int parameter
// refuses numpy.float32(2.5) as it refuses 2.5, a real one refuses
// numpy.complex128(1+2j) as it refuses 1+2j, and none takes a datetime or a
// timedelta. The number is then converted by pybind11's own caster, as
// pybind11 converts every number.
//
// Every unit of the module must see the same caster of a type: each includes
// this header before anything that reads a number, through PyBindings.h or its
// own first header (scripts/check-number-casters.py checks that none goes without).
// long long, unsigned long long and long double keep pybind11's caster, to
// which the others hand the number: no parameter of the module takes one.

#include "python/PyNumberArrays.h"

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <optional>
#include <type_traits>
#include <utility>

namespace pybind11::detail {
namespace numbers {

/// The caster of a parameter of type T: NumberInput::single reads the
/// argument, then pybind11's caster of Wide (the widest type of T's family,
/// which keeps pybind11's own caster) converts it; a value that T does not
/// hold matches no parameter, as in pybind11's caster of T.
template <typename T, typename Wide>
class NumberCaster
{
public:
  PYBIND11_TYPE_CASTER(T, make_caster<Wide>::name);

  bool load(handle src, bool convert)
  {
    // Python's own numbers are read as they are, without a reference more.
    if (vostrine::NumberInput::isPythonNumber(src))
      return loadNumber(src, convert);
    const std::optional<object> number = vostrine::NumberInput::single(src, convert);
    return number && loadNumber(*number, convert);
  }

  static handle cast(T src, return_value_policy policy, handle parent)
  {
    return make_caster<Wide>::cast(static_cast<Wide>(src), policy, parent);
  }

private:
  bool loadNumber(handle number, bool convert)
  {
    make_caster<Wide> wide;
    if (!wide.load(number, convert))
      return false;
    const Wide w = cast_op<Wide>(std::move(wide));
    if constexpr (std::is_integral_v<T>) {
      if (!std::in_range<T>(w))
        return false;
    }
    value = static_cast<T>(w);
    return true;
  }
};

template <typename T>
using SignedCaster = NumberCaster<T, long long>;
template <typename T>
using UnsignedCaster = NumberCaster<T, unsigned long long>;
template <typename T>
using RealCaster = NumberCaster<T, long double>;

} // namespace numbers

// bool keeps pybind11's caster: it takes numbers by their truth value.
template <>
class type_caster<signed char> : public numbers::SignedCaster<signed char>
{};
template <>
class type_caster<short> : public numbers::SignedCaster<short>
{};
template <>
class type_caster<int> : public numbers::SignedCaster<int>
{};
template <>
class type_caster<long> : public numbers::SignedCaster<long>
{};
template <>
class type_caster<unsigned char> : public numbers::UnsignedCaster<unsigned char>
{};
template <>
class type_caster<unsigned short> : public numbers::UnsignedCaster<unsigned short>
{};
template <>
class type_caster<unsigned int> : public numbers::UnsignedCaster<unsigned int>
{};
template <>
class type_caster<unsigned long> : public numbers::UnsignedCaster<unsigned long>
{};
template <>
class type_caster<float> : public numbers::RealCaster<float>
{};
template <>
class type_caster<double> : public numbers::RealCaster<double>
{};
template <>
class type_caster<std::complex<float>>
    : public numbers::NumberCaster<std::complex<float>, std::complex<long double>>
{};
template <>
class type_caster<std::complex<double>>
    : public numbers::NumberCaster<std::complex<double>, std::complex<long double>>
{};

} // namespace pybind11::detail

#endif
