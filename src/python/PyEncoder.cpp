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
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vostrine {

namespace {

using Complex = std::complex<double>;

/// Values of element type T copied out of a numpy array of T, or, in the pass
/// with conversions, of whatever numpy casts (forced) into one, in C order.
/// With kindChecked, only inputs whose numpy kind acceptedKinds<T> lists are
/// cast, so that no overload of assert_equals drops the fractional or the
/// imaginary part of values that a later overload takes whole.
template <typename T, bool kindChecked>
struct ArrayValues
{
  std::vector<T> values;
};

/// The expected values of assert_equals.
template <typename T>
using ExpectedValues = ArrayValues<T, true>;

template <typename T>
constexpr const char* acceptedKinds();
template <>
constexpr const char* acceptedKinds<int>() { return "biu"; }
template <>
constexpr const char* acceptedKinds<double>() { return "biuf"; }
template <>
constexpr const char* acceptedKinds<Complex>() { return "biufc"; }

/// A real number: a complex value with a non-zero imaginary part is refused,
/// so that it reaches a complex form whole.
struct Real
{
  double value = 0;
};

inline int toPlain(StrictInt v) { return v.value; }
inline double toPlain(Real v) { return v.value; }
inline Complex toPlain(const Complex& v) { return v; }

template <typename E>
using PlainOf = decltype(toPlain(E{}));

template <typename T>
constexpr bool isComplex = false;
template <typename T>
constexpr bool isComplex<std::complex<T>> = true;

/// An element as numpy's forced cast gives it; a complex element only to a
/// complex T.
template <typename T, typename E>
T castElement(E e)
{
  if constexpr (isComplex<T>) {
    if constexpr (isComplex<E>)
      return T(e.real(), e.imag());
    else
      return T(static_cast<double>(e), 0);
  } else if constexpr (isComplex<E>) {
    return static_cast<T>(e.real());
  } else {
    return static_cast<T>(e);
  }
}

/// The numbers of the view, cast as numpy casts them; their kind must be one
/// of acceptedKinds<T>().
template <typename T>
std::vector<T> castNumbers(const NumberView& numbers)
{
  std::vector<T> out;
  out.reserve(static_cast<size_t>(numbers.size()));
  numbers.visit([&](auto elements) {
    using E = typename decltype(elements)::value_type;
    for (py::ssize_t i = 0; i < numbers.size(); ++i)
      out.push_back(castElement<T, E>(elements[i]));
  });
  return out;
}

bool hasKind(const char* kinds, char kind)
{
  return std::string_view(kinds).find(kind) != std::string_view::npos;
}

/// The list forms read a numpy array of numbers in one pass, taking or
/// refusing it exactly as they take or refuse the sequence of its elements
/// (numpy scalars; the int and float objects of a built-in buffer): each
/// rule below is that of the element caster, applied to the element type.
/// The values go to out; false refuses the array.
bool loadNumbers(const NumberView& numbers, bool /*convert*/, std::vector<int>& out)
{
  // Only integers that fit an int, in both passes; never a floating or
  // complex element.
  return numbers.visit([&](auto elements) {
    using E = typename decltype(elements)::value_type;
    if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool>) {
      out.reserve(static_cast<size_t>(numbers.size()));
      for (py::ssize_t i = 0; i < numbers.size(); ++i) {
        const E e = elements[i];
        if (!std::in_range<int>(e))
          return false;
        out.push_back(static_cast<int>(e));
      }
      return true;
    }
    return numbers.size() == 0;
  });
}

bool loadNumbers(const NumberView& numbers, bool convert, std::vector<double>& out)
{
  if (!convert) {
    // Only float objects: numpy's float64 scalars, a built-in buffer's floats.
    const bool floats = numbers.kind() == 'f' &&
                        (numbers.itemSize() == 8 || numbers.fromBuiltinBuffer());
    if (!floats && numbers.size() > 0)
      return false;
  }
  // Any real number, and complex numbers whose imaginary part is zero.
  return numbers.visit([&](auto elements) {
    using E = typename decltype(elements)::value_type;
    out.reserve(static_cast<size_t>(numbers.size()));
    for (py::ssize_t i = 0; i < numbers.size(); ++i) {
      const E e = elements[i];
      if constexpr (isComplex<E>) {
        if (!(e.imag() == 0))
          return false;
      }
      out.push_back(castElement<double, E>(e));
    }
    return true;
  });
}

bool loadNumbers(const NumberView& numbers, bool convert, std::vector<Complex>& out)
{
  // Without conversions, only complex objects: numpy's complex128 scalars.
  const bool complexObjects =
      numbers.kind() == 'c' && numbers.itemSize() == 16 && !numbers.fromBuiltinBuffer();
  if (!convert && !complexObjects && numbers.size() > 0)
    return false;
  out = castNumbers<Complex>(numbers);
  return true;
}

/// A single value to put into every slot. A sequence (a one-element numpy
/// array included) is never taken as one, so it reaches the list forms.
template <typename E>
struct Scalar
{
  PlainOf<E> value{};
};

/// The values of a list form: any sequence with a length except str and
/// bytes, element by element. An object that only looks like a sequence (a
/// 0-d numpy array) matches no list form instead of raising.
template <typename E>
struct Values
{
  std::vector<PlainOf<E>> value;
};

} // namespace
} // namespace vostrine

namespace pybind11::detail {

template <>
struct type_caster<vostrine::Real>
{
  PYBIND11_TYPE_CASTER(vostrine::Real, const_name("float"));

  bool load(handle src, bool convert)
  {
    if (!convert || PyFloat_Check(src.ptr()) || PyLong_Check(src.ptr()))
      return loadAsDouble(src, convert);
    // Other numbers go through their complex value, whose imaginary part
    // must be zero (numpy's complex scalars would otherwise lose it).
    const Py_complex c = PyComplex_AsCComplex(src.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (c.imag != 0)
      return false;
    value.value = c.real;
    return true;
  }

  static handle cast(vostrine::Real src, return_value_policy, handle)
  {
    return PyFloat_FromDouble(src.value);
  }

private:
  bool loadAsDouble(handle src, bool convert)
  {
    make_caster<double> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = cast_op<double>(std::move(inner));
    return true;
  }
};

template <typename E>
struct type_caster<vostrine::Scalar<E>>
{
  PYBIND11_TYPE_CASTER(vostrine::Scalar<E>, make_caster<E>::name);

  bool load(handle src, bool convert)
  {
    if (PySequence_Check(src.ptr()) && !isZeroDimensionalArray(src))
      return false;
    make_caster<E> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = vostrine::toPlain(cast_op<E>(std::move(inner)));
    return true;
  }

  static handle cast(const vostrine::Scalar<E>&, return_value_policy, handle) { return handle(); }

private:
  static bool isZeroDimensionalArray(handle src)
  {
    return isinstance<array>(src) && reinterpret_borrow<array>(src).ndim() == 0;
  }
};

template <typename E>
struct type_caster<vostrine::Values<E>>
{
  PYBIND11_TYPE_CASTER(vostrine::Values<E>,
                       const_name("List[") + make_caster<E>::name + const_name("]"));

  bool load(handle src, bool convert)
  {
    if (!PySequence_Check(src.ptr()) || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()))
      return false;
    value.value.clear();
    // Elements of bool arrays reach the element casters as before.
    if (const auto numbers = vostrine::NumberView::of(src, true); numbers && numbers->kind() != 'b')
      return vostrine::loadNumbers(*numbers, convert, value.value);
    const Py_ssize_t size = PySequence_Size(src.ptr());
    if (size < 0) {
      PyErr_Clear();
      return false;
    }
    value.value.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      const object item = reinterpret_steal<object>(PySequence_GetItem(src.ptr(), i));
      if (!item) {
        PyErr_Clear();
        return false;
      }
      make_caster<E> inner;
      if (!inner.load(item, convert))
        return false;
      value.value.push_back(vostrine::toPlain(cast_op<E>(std::move(inner))));
    }
    return true;
  }

  static handle cast(const vostrine::Values<E>&, return_value_policy, handle) { return handle(); }
};

template <typename T, bool kindChecked>
struct type_caster<vostrine::ArrayValues<T, kindChecked>>
{
  using Array = array_t<T, array::c_style | array::forcecast>;
  using Values = vostrine::ArrayValues<T, kindChecked>;
  PYBIND11_TYPE_CASTER(Values, make_caster<Array>::name);

  bool load(handle src, bool convert)
  {
    if (!convert && !Array::check_(src))
      return false;
    if (kindChecked && convert && !hasAcceptedKind(src))
      return false;
    const char* kinds = vostrine::acceptedKinds<T>();
    // Numbers numpy would cast element by element are cast here, in one pass.
    if (const auto numbers = vostrine::NumberView::of(src, false);
        numbers && vostrine::hasKind(kinds, numbers->kind())) {
      value.values = vostrine::castNumbers<T>(*numbers);
      return true;
    }
    make_caster<Array> inner;
    if (!inner.load(src, convert))
      return false;
    const Array& array = inner;
    value.values.assign(array.data(), array.data() + array.size());
    return true;
  }

  static handle cast(const Values&, return_value_policy, handle)
  {
    return handle();
  }

private:
  static bool hasAcceptedKind(handle src)
  {
    const array probe = array::ensure(src);
    if (!probe)
      return false;
    return vostrine::hasKind(vostrine::acceptedKinds<T>(), probe.dtype().kind());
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
  PTile tile(encoder.getHeContext());
  encoder.encode(tile, input.value, chainIndex);
  return tile;
}

template <typename Input>
CTile encodeEncryptInput(const Encoder& encoder, const Input& input, int chainIndex)
{
  CTile tile(encoder.getHeContext());
  encoder.encodeEncrypt(tile, input.value, chainIndex);
  return tile;
}

std::string printErrorStats(const Encoder& encoder,
                            CTile& actual,
                            ArrayValues<double, false> expected,
                            bool asCsv)
{
  std::ostringstream out;
  encoder.printErrorStats(actual, std::move(expected.values), out, asCsv);
  return std::move(out).str();
}

template <typename T>
double assertEquals(const Encoder& encoder,
                    const CTile& c,
                    const std::string& title,
                    const ExpectedValues<T>& expected,
                    double eps,
                    bool percent)
{
  return encoder.assertEquals(c, title, expected.values, eps, percent);
}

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
  const auto tied = keep_context_alive<0>();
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

void bindDecrypt(EncoderClass& c)
{
  c.def(
       "encrypt_tile",
       [](const Encoder& e, const Tile& src) {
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
