/*
 * Binds the encoder to Python, and decides which overload takes a given Python number, list or
 * array. Small wrapper types (Real, Scalar, Values, CheckedValues) stand in the bound signatures;
 * their casters either read the argument completely or refuse it, upon which pybind11 tries the
 * next overload. Bulk input is read in place where possible and item by item otherwise. The
 * accepted numbers then go as plain int, double or complex values to the library. Tiles that come
 * back are tied to their context, and decoded values come back as numpy arrays.
 */
#include "python/PyBindings.h"
#include "python/PyNumberArrays.h"
#include "python/PyNumpyConversions.h"
#include "python/PyTileSupport.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include <complex>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vostrine {

namespace {

using Complex = std::complex<double>;

/// A real number: a complex value with a non-zero imaginary part is refused,
/// so that it reaches a complex form whole.
struct Real
{
  // Starts at zero because the caster below default-constructs its Real before load fills it.
  double value = 0;
};

// The wrappers exist to select a caster; toPlain strips them, so the library sees int, double or
// complex.
inline int toPlain(StrictInt v) { return v.value; }
inline double toPlain(Real v) { return v.value; }
// Has to be declared ahead of the templates that call toPlain: argument-dependent lookup for
// std::complex searches namespace std and would not find an overload declared later here.
inline Complex toPlain(const Complex& v) { return v; }

// The type a value has after unwrapping: int for StrictInt, double for Real, and Complex for
// itself. The vectors and scalars below are declared with it, so they can be handed to the library
// without another conversion.
template <typename E>
using PlainOf = decltype(toPlain(E{}));

/// The element caster through which the checks read objects as values of T.
template <typename T>
struct ElementOfValue;
// The mapping is the inverse of PlainOf: PlainOf of the type chosen for T is T again. The
// CheckedValues caster relies on this when it passes its vector of T to loadInput. The primary
// template has no definition, so an unsupported T fails to compile.
template <>
struct ElementOfValue<int>
{
  using type = StrictInt;
};
template <>
struct ElementOfValue<double>
{
  using type = Real;
};
template <>
struct ElementOfValue<Complex>
{
  using type = Complex;
};

/// The expected values of the checks (print_error_stats, assert_equals):
/// the numbers of whatever numpy makes an array of, in C order, each at its
/// value in T or refused.
template <typename T>
struct CheckedValues
{
  // Filled by the caster; its contents count only after a load that returned true, since a refused
  // input may leave it partly written.
  std::vector<T> values;
};

/// A single value to put into every slot. A sequence (a one-element numpy
/// array included) is never taken as one, so it reaches the list forms.
template <typename E>
struct Scalar
{
  PlainOf<E> value{};
};

/// The values of a list form: any sequence with a length except str and
/// bytes, as NumberInput::ofList reads it. An object that only looks like a
/// sequence (a 0-d numpy array) matches no list form instead of raising.
template <typename E>
struct Values
{
  std::vector<PlainOf<E>> value;
};

} // namespace
} // namespace vostrine

namespace pybind11::detail {

// This specialization must come before the first use of make_caster<Real>, which is why the file
// leaves namespace vostrine here and returns to it afterwards.
template <>
struct type_caster<vostrine::Real>
{
  // Declares the member named value that load fills, and makes Python signatures show float
  // instead of the wrapper's name.
  PYBIND11_TYPE_CASTER(vostrine::Real, const_name("float"));

  // Refusal is reported as false, with no Python exception left set, so that pybind11 can go on to
  // the next overload. It tries the overloads first with convert false and then with convert true.
  // In the second round 2+0j becomes 2.0, while 2+1j is refused and left to a complex form.
  bool load(handle src, bool convert)
  {
    const std::optional<object> number = vostrine::NumberInput::single(src, convert);
    if (!number)
      return false;
    // Without conversions pybind11's own double caster decides. Python floats and ints also take
    // this way when conversions are allowed, as they have no imaginary part to examine.
    if (!convert || PyFloat_Check(number->ptr()) || PyLong_Check(number->ptr()))
      return loadAsDouble(*number, convert);
    // Other numbers go through their complex value, whose imaginary part
    // must be zero (so that a complex form takes the others whole).
    const Py_complex c = PyComplex_AsCComplex(number->ptr());
    // PyComplex_AsCComplex signals failure by a real part of -1.0, which is also an ordinary
    // value; only a pending exception tells the two apart. The exception is cleared because
    // pybind11 continues with other overloads.
    if (c.real == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    // A NaN imaginary part compares unequal to zero and is refused too, whereas -0.0 passes.
    if (c.imag != 0)
      return false;
    value.value = c.real;
    return true;
  }

  // Returns a new reference, which is what pybind11 expects from a caster.
  static handle cast(vostrine::Real src, return_value_policy, handle)
  {
    return PyFloat_FromDouble(src.value);
  }

private:
  // Writes value only after the inner caster has succeeded. An integer too large for a double,
  // such as 10**400, fails there and is refused.
  bool loadAsDouble(handle src, bool convert)
  {
    make_caster<double> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = cast_op<double>(std::move(inner));
    return true;
  }
};

} // namespace pybind11::detail

namespace vostrine {

namespace {

// Lets castNumbers choose its branch at compile time, so that real() and imag() are not
// instantiated for plain number types.
template <typename T>
constexpr bool isComplex = false;
template <typename T>
constexpr bool isComplex<std::complex<T>> = true;

/// The numbers of the view as values of T, as numpy casts them; false where
/// a real T would lose a non-zero imaginary part.
template <typename T>
bool castNumbers(const NumberView& numbers, std::vector<T>& out)
{
  // Sized up front and written by index. On refusal the vector keeps its full size with some
  // elements converted: for a double T, 1+0j followed by 2+3j stores 1.0 and then returns false.
  // Callers must therefore discard it when the result is false.
  out.resize(static_cast<size_t>(numbers.size()));
  T* const values = out.data();
  // The generic lambda is compiled for the element types that visit passes to it, so the branch is
  // selected per pair of T and E and not per element at run time.
  return numbers.visit([&](auto elements) {
    using E = typename decltype(elements)::value_type;
    for (py::ssize_t i = 0; i < numbers.size(); ++i) {
      const E e = elements[i];
      if constexpr (isComplex<T> && isComplex<E>) {
        // Built from the two parts so that a complex E of another width converts as well.
        values[i] = T(e.real(), e.imag());
      } else if constexpr (isComplex<E>) {
        // Written as a negated equality so that a NaN imaginary part is refused, in agreement with
        // the caster of Real.
        if (!(e.imag() == 0))
          return false;
        values[i] = static_cast<T>(e.real());
      } else {
        // A plain cast does no range or fraction check: for an int T it would turn 2.7 into 2. The
        // takes check in loadInput must have accepted the input before this runs. For a complex T
        // a real 3 becomes 3+0i.
        values[i] = static_cast<T>(e);
      }
    }
    return true;
  });
}

/// The items of a sequence through the caster of E, one by one.
template <typename E>
bool loadElements(py::handle sequence, bool convert, std::vector<PlainOf<E>>& out)
{
  // Removes what an earlier load may have left, as the items are appended below.
  out.clear();
  // A negative size means that the length lookup raised; the exception is dropped and the sequence
  // counts as not matching this form.
  const Py_ssize_t size = PySequence_Size(sequence.ptr());
  if (size < 0) {
    PyErr_Clear();
    return false;
  }
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // PySequence_GetItem returns a new reference, so it is stolen; borrowing it would leak one
    // reference per item. A null item means that indexing raised, for instance because the
    // sequence became shorter while it was being read.
    const auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(sequence.ptr(), i));
    if (!item) {
      PyErr_Clear();
      return false;
    }
    // A single refused item refuses the whole sequence: for StrictInt, [1, 2.5] stores 1 and fails
    // at 2.5, after which pybind11 tries another form with a vector of its own.
    py::detail::make_caster<E> inner;
    if (!inner.load(item, convert))
      return false;
    out.push_back(toPlain(py::detail::cast_op<E>(std::move(inner))));
  }
  return true;
}

/// Whether a form takes the numbers of an input read in place.
using TakesNumbers = bool (*)(const NumberInput& input, bool convert);

/// out gets the numbers of input as the form of element E reads them: in
/// place when takes says the form takes them, else item by item through
/// E's caster.
template <typename E>
bool loadInput(const NumberInput& input,
               bool convert,
               TakesNumbers takes,
               std::vector<PlainOf<E>>& out)
{
  // In the in-place case takes must run before castNumbers, because the cast itself would truncate
  // or wrap silently. In the by-element case takes is not consulted, since E's caster judges the
  // items one at a time. Other readings match no form.
  switch (input.reading()) {
  case NumberInput::Reading::InPlace:
    return takes(input, convert) && castNumbers(input.numbers(), out);
  case NumberInput::Reading::ByElement:
    return loadElements<E>(input.elements(), convert, out);
  default:
    return false;
  }
}

/// The list forms take numbers read in place exactly as E's caster takes
/// each of them (numpy scalars; the int and float objects of a built-in
/// buffer).
template <typename E>
bool listTakes(const NumberInput& input, bool convert);

// The answer does not depend on convert, so an integer array can match this form in pybind11's
// first round. If an int64 array read in place holds 2**40, which an int cannot hold, this form
// refuses it in both rounds and the real form takes it as doubles in the second.
template <>
bool listTakes<StrictInt>(const NumberInput& input, bool /*convert*/)
{
  return input.integersFitInt();
}

// The size test lets an empty input through, as the loop in loadElements does for an empty
// sequence. A float32 array has item size 4 and is refused in the first round, then accepted in
// the second. Complex numbers pass here when convert is true; castNumbers still refuses them at
// the first non-zero imaginary part.
template <>
bool listTakes<Real>(const NumberInput& input, bool convert)
{
  // Without conversions only float objects: numpy's float64 scalars, a
  // built-in buffer's floats. With them any number whose imaginary part,
  // if any, is zero.
  const NumberView& numbers = input.numbers();
  return convert || numbers.size() == 0 ||
         (numbers.kind() == 'f' && (numbers.itemSize() == 8 || numbers.fromBuiltinBuffer()));
}

// A complex64 array has item size 8, so it has to wait for the round with conversions. Real and
// integer arrays pass in that round too, but by then the int and real forms registered earlier
// have been tried first.
template <>
bool listTakes<Complex>(const NumberInput& input, bool convert)
{
  // Without conversions only complex objects: numpy's complex128 scalars.
  const NumberView& numbers = input.numbers();
  return convert || numbers.size() == 0 ||
         (numbers.kind() == 'c' && numbers.itemSize() == 16 && !numbers.fromBuiltinBuffer());
}

/// The checks take numbers read in place wherever T holds them at their
/// values: the int form only integers an int holds, the real form no
/// complex numbers.
template <typename T>
bool checkTakes(const NumberInput& input, bool /*convert*/)
{
  // Unlike listTakes for Real, the double form refuses complex input read in place even if the
  // imaginary parts are zero, so that assert_equals compares it through its complex form.
  if constexpr (std::is_same_v<T, int>)
    return input.integersFitInt();
  else if constexpr (std::is_same_v<T, double>)
    return !input.holdsComplexNumbers();
  else
    return true;
}

} // namespace
} // namespace vostrine

namespace pybind11::detail {

// Takes one number through E's caster and stores it unwrapped. As encode registers several Scalar
// forms, E alone decides whether an int, a real or a complex value matches.
template <typename E>
struct type_caster<vostrine::Scalar<E>>
{
  PYBIND11_TYPE_CASTER(vostrine::Scalar<E>, make_caster<E>::name);

  bool load(handle src, bool convert)
  {
    // numpy arrays pass PySequence_Check whatever their dimension, so the 0-d case needs its own
    // test: np.array(3.5) is read as a single value, while np.array([3.5]) is refused here and
    // goes on to the list forms.
    if (PySequence_Check(src.ptr()) && !isZeroDimensionalArray(src))
      return false;
    make_caster<E> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = vostrine::toPlain(cast_op<E>(std::move(inner)));
    return true;
  }

  // The type is meant for arguments alone: a null handle tells pybind11 that the conversion
  // failed, so it can serve neither as a return type nor as a default value.
  static handle cast(const vostrine::Scalar<E>&, return_value_policy, handle) { return handle(); }

private:
  static bool isZeroDimensionalArray(handle src)
  {
    return isinstance<array>(src) && reinterpret_borrow<array>(src).ndim() == 0;
  }
};

// Reads a list argument into a vector of plain values, with listTakes deciding about numbers read
// in place and E's caster about separate items.
template <typename E>
struct type_caster<vostrine::Values<E>>
{
  PYBIND11_TYPE_CASTER(vostrine::Values<E>,
                       const_name("List[") + make_caster<E>::name + const_name("]"));

  bool load(handle src, bool convert)
  {
    // Both excluded types are sequences to Python: without this test b"ab" would be read as the
    // integers 97 and 98.
    if (!PySequence_Check(src.ptr()) || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()))
      return false;
    return vostrine::loadInput<E>(vostrine::NumberInput::ofList(src), convert,
                                  &vostrine::listTakes<E>, value.value);
  }

  static handle cast(const vostrine::Values<E>&, return_value_policy, handle) { return handle(); }
};

// Reads the expected values of a check. In the first round it accepts just arrays that already
// have T as their element type, so a float64 array passes by the int form and lands in the double
// form. A plain list or an int64 array waits for the second round, where the int form is tried
// first and takes the input if its integers fit.
template <typename T>
struct type_caster<vostrine::CheckedValues<T>>
{
  using Array = array_t<T, array::c_style | array::forcecast>;
  // Borrows the name of the numpy array type, so signatures show an array of T although lists are
  // accepted too.
  PYBIND11_TYPE_CASTER(vostrine::CheckedValues<T>, make_caster<Array>::name);

  bool load(handle src, bool convert)
  {
    // Without conversions only arrays of T, so that the overloads of
    // assert_equals take such an array in its own form.
    if (!convert && !Array::check_(src))
      return false;
    using Element = typename vostrine::ElementOfValue<T>::type;
    // Element decides how separate objects are judged, while the vector receives plain T values.
    return vostrine::loadInput<Element>(vostrine::NumberInput::ofArray(src), convert,
                                        &vostrine::checkTakes<T>, value.values);
  }

  static handle cast(const vostrine::CheckedValues<T>&, return_value_policy, handle)
  {
    return handle();
  }
};

} // namespace pybind11::detail

namespace vostrine {

namespace {

using EncoderClass = py::class_<Encoder, std::unique_ptr<Encoder>>;

/// Input is a Scalar or a Values.
template <typename Input>
PTile encodeInput(const Encoder& encoder, const Input& input, int chainIndex)
{
  // The tile is created on the encoder's own context and then filled. The type of input.value, a
  // single number or a vector, selects the library's encode overload, so one template serves the
  // six bound forms.
  PTile tile(encoder.getHeContext());
  encoder.encode(tile, input.value, chainIndex);
  return tile;
}

template <typename Input>
CTile encodeEncryptInput(const Encoder& encoder, const Input& input, int chainIndex)
{
  // Follows the same steps as encodeInput but fills a ciphertext, without passing a PTile through
  // Python.
  CTile tile(encoder.getHeContext());
  encoder.encodeEncrypt(tile, input.value, chainIndex);
  return tile;
}

// The library writes its report to a stream; collecting it in a string hands it to the Python
// caller instead of printing it. expected is taken by value so that its vector can be moved on
// rather than copied.
std::string printErrorStats(const Encoder& encoder,
                            CTile& actual,
                            CheckedValues<double> expected,
                            bool asCsv)
{
  std::ostringstream out;
  encoder.printErrorStats(actual, std::move(expected.values), out, asCsv);
  return std::move(out).str();
}

// T is given explicitly at binding time, as int, double or Complex, and the resulting vector type
// selects the library overload.
template <typename T>
double assertEquals(const Encoder& encoder,
                    const CTile& c,
                    const std::string& title,
                    const CheckedValues<T>& expected,
                    double eps,
                    bool percent)
{
  return encoder.assertEquals(c, title, expected.values, eps, percent);
}

// Shared by the three scalar overloads of encode. It gives no type for val because pybind11 prints
// a signature with the actual type for each overload.
constexpr const char* encodeScalarDoc = R"(
       Encodes a single value into all slots of a new PTile. This is usually
       faster than encoding a list.

       :param val: The value to encode in every slot.
       :param chain_index: The chain index of the result on a CKKS context;
                           ignored otherwise. Defaults to -1 (the top one).
       :type chain_index: int
       :return: The encoded tile.
       :rtype: PTile
       :raises ValueError: If the chain index is illegal.
       )";

constexpr const char* encodeListDoc = R"(
       Encodes a list of values into a new PTile. A list shorter than the
       number of slots leaves the remaining slots zero; a longer one raises an
       error.

       :param vals: The values to encode.
       :param chain_index: The chain index of the result on a CKKS context;
                           ignored otherwise. Defaults to -1 (the top one).
       :type chain_index: int
       :return: The encoded tile.
       :rtype: PTile
       :raises ValueError: If the chain index is illegal.
       )";

constexpr const char* encodeEncryptScalarDoc = R"(
       Encodes and encrypts a single value into all slots of a new CTile. This
       is usually faster than encrypting a list.

       :param val: The value to put in every slot.
       :param chain_index: The chain index of the result on a CKKS context;
                           ignored otherwise. Defaults to -1 (the top one).
       :type chain_index: int
       :return: The encrypted tile.
       :rtype: CTile
       :raises ValueError: If the chain index is illegal.
       )";

constexpr const char* encodeEncryptListDoc = R"(
       Encodes and encrypts a list of values into a new CTile. A list shorter
       than the number of slots leaves the remaining slots zero; a longer one
       raises an error.

       :param vals: The values to encrypt.
       :param chain_index: The chain index of the result on a CKKS context;
                           ignored otherwise. Defaults to -1 (the top one).
       :type chain_index: int
       :return: The encrypted tile.
       :rtype: CTile
       :raises ValueError: If the chain index is illegal.
       )";

constexpr const char* assertEqualsDoc = R"(
       Checks that c and expected_vals are equal: for every compared slot the
       absolute difference (percent False) or the difference relative to the
       decrypted value (percent True) is within eps.

       :param c: The ciphertext to check.
       :type c: CTile
       :param title: Names the check in the failure report.
       :type title: str
       :param expected_vals: The expected values.
       :param eps: The allowed difference. Defaults to 1e-6.
       :type eps: float
       :param percent: Whether the difference is relative. Defaults to False.
       :type percent: bool
       :return: The largest difference found.
       :rtype: float
       :raises RuntimeError: If the values differ, or if there are more
                             expected values than slots.
       )";

// In keep_alive<1, 2> the new encoder is 1 and he is 2: the Python context object lives at least
// as long as the encoder, even if the caller drops its own reference.
void bindSettings(EncoderClass& c)
{
  c.def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
       A constructor from HeContext, constructs an empty object.

       :param he: The heContext.
       :type he: HeContext
       )")
      .def("set_default_device", &Encoder::setDefaultDevice, py::arg("type"),
           py::arg("device_id") = 0, R"(
       Sets the default device of the ciphertexts and plaintexts made through
       this encoder.

       :param type: The device type.
       :type type: DeviceType
       :param device_id: The device id (default=0).
       :type device_id: int
       )")
      .def("get_default_device", &Encoder::getDefaultDevice, R"(
       Returns the default device of the ciphertexts and plaintexts made
       through this encoder.

       :rtype: DeviceType, int
       )")
      .def("set_default_scale", &Encoder::setDefaultScale, py::arg("scale"), R"(
       Sets the default scale. It matters to CKKS-like schemes: it is the scale
       at which values are encoded. Unset, the encoder uses the scheme's
       default; once set, the encoder uses the given value from then on.

       :param scale: The new default scale.
       :type scale: float
       :raises RuntimeError: If not supported by this encoder.
       )")
      .def("get_default_scale", &Encoder::getDefaultScale, py::arg("chain_index"), R"(
       Returns the scale set by set_default_scale, or else the context's
       default. When no other default was set, the chain index may change the
       scheme's default.

       :param chain_index: The chain index (-1 for the top one).
       :type chain_index: int
       :rtype: float
       :raises RuntimeError: If not supported by this encoder.
       )")
      .def("restore_default_scale", &Encoder::restoreDefaultScale, R"(
       Returns to the default scale defined by the context.

       :raises RuntimeError: If not supported by this encoder.
       )")
      .def("set_decrypt_added_noise_enabled", &Encoder::setDecryptAddedNoiseEnabled,
           py::arg("val"), R"(
       Turns on or off the noise added at decryption, which protects CKKS
       decryption results; on by default in backends that support it.

       :param val: Whether to add noise at decryption.
       :type val: bool
       :raises RuntimeError: If enabling it is not supported.
       )")
      .def("get_decrypt_added_noise_enabled", &Encoder::getDecryptAddedNoiseEnabled, R"(
       Returns whether noise is added at decryption.

       :rtype: bool
       )")
      .def("set_decrypt_added_noise_precision", &Encoder::setDecryptAddedNoisePrecision,
           py::arg("val"), R"(
       Sets the precision kept while adding decryption noise (ignored while
       the noise is off).

       :param val: The precision.
       :type val: int
       :raises RuntimeError: If the backend does not support decryption noise.
       )")
      .def("get_decrypt_added_noise_precision", &Encoder::getDecryptAddedNoisePrecision, R"(
       Returns the precision kept while adding decryption noise.

       :rtype: int
       :raises RuntimeError: If the backend does not support decryption noise.
       )");
}

// The integer forms take StrictInt, so a floating value of any kind (numpy
// float32 included) reaches a floating form instead of being truncated; the
// real forms refuse complex values; the scalar forms take no sequence, so
// every array reaches a list form.
void bindEncode(EncoderClass& c)
{
  const auto chainIndex = py::arg("chain_index") = -1;
  // Index 0 is the return value in pybind11's numbering: the returned tile keeps its context
  // alive, so it can outlive the encoder that made it.
  const auto tied = keep_context_alive<0>();
  // Within a round pybind11 tries overloads in the order of registration, so int must come before
  // real and real before complex; with conversions allowed the wider forms also take narrower
  // numbers. Thus 3 goes to the int form, 2.5 to the real one and 1+2j to the complex one. [1,
  // 2.5] is refused by the scalar forms as a sequence and by the int list at 2.5, and ends as the
  // doubles 1.0 and 2.5.
  c.def("encode", &encodeInput<Scalar<StrictInt>>, py::arg("val"), chainIndex, tied,
        encodeScalarDoc)
      .def("encode", &encodeInput<Scalar<Real>>, py::arg("val"), chainIndex, tied,
           encodeScalarDoc)
      .def("encode", &encodeInput<Scalar<Complex>>, py::arg("val"), chainIndex, tied,
           encodeScalarDoc)
      .def("encode", &encodeInput<Values<StrictInt>>, py::arg("val"), chainIndex, tied,
           encodeListDoc)
      .def("encode", &encodeInput<Values<Real>>, py::arg("vals"), chainIndex, tied,
           encodeListDoc)
      .def("encode", &encodeInput<Values<Complex>>, py::arg("vals"), chainIndex, tied,
           encodeListDoc)
      .def(
          "decode_int",
          [](const Encoder& e, const PTile& src) { return toNumpy(e.decodeInt(src)); },
          py::arg("src"), R"(
       Decodes the given PTile into an array of integers.

       :param src: The tile to decode.
       :type src: PTile
       :rtype: numpy.ndarray[numpy.int32]
       )")
      .def(
          "decode_double",
          [](const Encoder& e, const PTile& src) { return toNumpy(e.decodeDouble(src)); },
          py::arg("src"), R"(
       Decodes the given PTile into an array of doubles.

       :param src: The tile to decode.
       :type src: PTile
       :rtype: numpy.ndarray[numpy.float64]
       )")
      .def(
          "decode_complex",
          [](const Encoder& e, const PTile& src) { return toNumpy(e.decodeComplex(src)); },
          py::arg("src"), R"(
       Decodes the given PTile into an array of complex numbers.

       :param src: The tile to decode.
       :type src: PTile
       :rtype: numpy.ndarray[numpy.complex128]
       )");
}

// Keeps the overload order of bindEncode, for the same reason: a change to the order or to a
// wrapper type in one of them should be made in both, or the same argument would be encoded
// differently by the two methods.
void bindEncodeEncrypt(EncoderClass& c)
{
  const auto chainIndex = py::arg("chain_index") = -1;
  const auto tied = keep_context_alive<0>();
  c.def("encode_encrypt", &encodeEncryptInput<Scalar<StrictInt>>, py::arg("val"), chainIndex,
        tied, encodeEncryptScalarDoc)
      .def("encode_encrypt", &encodeEncryptInput<Scalar<Real>>, py::arg("val"), chainIndex,
           tied, encodeEncryptScalarDoc)
      .def("encode_encrypt", &encodeEncryptInput<Scalar<Complex>>, py::arg("val"), chainIndex,
           tied, encodeEncryptScalarDoc)
      .def("encode_encrypt", &encodeEncryptInput<Values<StrictInt>>, py::arg("vals"),
           chainIndex, tied, encodeEncryptListDoc)
      .def("encode_encrypt", &encodeEncryptInput<Values<Real>>, py::arg("vals"), chainIndex,
           tied, encodeEncryptListDoc)
      .def("encode_encrypt", &encodeEncryptInput<Values<Complex>>, py::arg("vals"),
           chainIndex, tied, encodeEncryptListDoc);
}

// encrypt_tile returns a tile and therefore needs the context tie; the decoding methods return
// numpy arrays, which carry no context.
void bindDecrypt(EncoderClass& c)
{
  c.def(
       "encrypt_tile",
       [](const Encoder& e, const Tile& src) {
         // The result starts on the encoder's context, and the library then fills it from src,
         // whichever kind of tile that is.
         CTile result(e.getHeContext());
         e.encryptTile(result, src);
         return result;
       },
       py::arg("src"), keep_context_alive<0>(), R"(
       Encrypts a tile: a PTile is encrypted and the resulting CTile returned;
       a CTile is returned as a copy.

       :param src: The tile to encrypt.
       :type src: Tile
       :rtype: CTile
       )")
      .def(
          "decrypt_decode_tile_double",
          [](const Encoder& e, const Tile& src) {
            return toNumpy(e.decryptDecodeTileDouble(src));
          },
          py::arg("src"), R"(
       Decrypts and decodes a CTile, or only decodes a PTile, into an array of
       doubles.

       :param src: The tile.
       :type src: Tile
       :rtype: numpy.ndarray[numpy.float64]
       )")
      .def(
          "decrypt_decode_double",
          [](const Encoder& e, const CTile& ctxt) { return toNumpy(e.decryptDecodeDouble(ctxt)); },
          py::arg("ctxt"), R"(
       Decrypts and decodes the given CTile into an array of doubles.

       :param ctxt: The ciphertext.
       :type ctxt: CTile
       :rtype: numpy.ndarray[numpy.float64]
       )")
      .def(
          "decrypt_decode_int",
          [](const Encoder& e, const CTile& ctxt) { return toNumpy(e.decryptDecodeInt(ctxt)); },
          py::arg("ctxt"), R"(
       Decrypts and decodes the given CTile into an array of integers.

       :param ctxt: The ciphertext.
       :type ctxt: CTile
       :rtype: numpy.ndarray[numpy.int32]
       )")
      .def(
          "decrypt_decode_complex",
          [](const Encoder& e, const CTile& ctxt) { return toNumpy(e.decryptDecodeComplex(ctxt)); },
          py::arg("ctxt"), R"(
       Decrypts and decodes the given CTile into an array of complex numbers.

       :param ctxt: The ciphertext.
       :type ctxt: CTile
       :rtype: numpy.ndarray[numpy.complex128]
       )");
}

// print_error_stats has a single double form, so integers given to it are converted, and a complex
// array is refused with a TypeError. assert_equals is registered as int, double and complex, in
// that order: the list [1, 2, 3] is compared as integers, while [1, 2.5] is refused by the int
// form and compared as doubles.
void bindChecks(EncoderClass& c)
{
  c.def("print_error_stats", &printErrorStats, py::arg("actual_c"), py::arg("expected_z"),
        py::arg("as_csv") = false, R"(
       Returns statistics of the difference between actual_c (decrypted and
       decoded) and expected_z, one value per slot.

       :param actual_c: The ciphertext.
       :type actual_c: CTile
       :param expected_z: The expected values, one per slot.
       :type expected_z: numpy.ndarray[numpy.float64]
       :param as_csv: Whether to report as CSV. Defaults to False.
       :type as_csv: bool
       :rtype: str
       :raises ValueError: If there are fewer expected values than slots.
       )")
      .def("assert_equals", &assertEquals<int>, py::arg("c"), py::arg("title"),
           py::arg("expected_vals"), py::arg("eps") = 1e-6, py::arg("percent") = false,
           assertEqualsDoc)
      .def("assert_equals", &assertEquals<double>, py::arg("c"), py::arg("title"),
           py::arg("expected_vals"), py::arg("eps") = 1e-6, py::arg("percent") = false,
           assertEqualsDoc)
      .def("assert_equals", &assertEquals<Complex>, py::arg("c"), py::arg("title"),
           py::arg("expected_vals"), py::arg("eps") = 1e-6, py::arg("percent") = false,
           assertEqualsDoc);
}

} // namespace

// The helpers add to one class object, and the overloads of a given method name sit inside one
// helper, so the order of the five calls does not affect which overload wins. HeContext,
// DeviceType and the tile classes should be registered earlier, or the generated signatures show
// their C++ names.
void bindEncoder(py::module_& m)
{
  EncoderClass c(m, "Encoder", R"(
      A class used to encode, encrypt, decode and decrypt ciphertexts and
      plaintexts (CTile and PTile objects).
      )");
  bindSettings(c);
  bindEncode(c);
  bindEncodeEncrypt(c);
  bindDecrypt(c);
  bindChecks(c);
}

} // namespace vostrine
