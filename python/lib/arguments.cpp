/*
 * Binds a Python call's positional and keyword arguments to a MethodSpec's declared parameters,
 * then converts each bound object on request into a C++ value. Conversion failures raise
 * TypeError, ValueError or OverflowError messages that begin with the parameter's name. MethodSpec
 * builds its text signature and docstring from the same parameter list, rendering each default as
 * a Python literal. The Arguments constructor rejects too many positionals, unknown or repeated
 * keywords and missing required parameters. After that, the typed accessors read slots by index
 * and fall back to the declared default when a slot is empty. ContiguousMatrix and
 * ContiguousVector copy a strided view into owned row-major storage only when the source is not
 * already contiguous.
 */
#include "arguments.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "checked_size.hpp"
#include "errors.hpp"
#include "float_format.hpp"
#include "grid_tensor/histogram_binning.hpp"
#include "numpy_api.hpp"
#include "py_ref.hpp"
#include "results.hpp"

namespace zun::py {
namespace {

// Renders a default as it appears after "=" in the text signature. Required gives an empty string,
// but text_signature never asks for it because it skips required parameters.
std::string default_text(const DefaultValue& value) {
    struct Visitor {
        std::string operator()(Required) const { return {}; }
        // An infinite default prints as "..." rather than as a number. Every other double goes
        // through format_debug.
        std::string operator()(double v) const { return std::isinf(v) ? "..." : format_debug(v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(bool v) const { return v ? "True" : "False"; }
        // A text default is wrapped in double quotes. Quotes inside it are not escaped.
        std::string operator()(const char* v) const { return fmt::format("\"{}\"", v); }
        std::string operator()(NoneDefault) const { return "None"; }
    };
    return std::visit(Visitor{}, value);
}

// A parameter without a default. The Arguments constructor throws when such a slot is left
// unbound.
bool is_required(const Param& param) { return std::holds_alternative<Required>(param.default_value); }

// Gives the __name__ of the object's type for error messages. If the lookup or the UTF-8 encoding
// fails, it falls back to "object" and clears the pending error, so the caller can raise its own.
std::string type_name(PyObject* object) {
    const PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    const PyRef utf8 = PyRef::steal(PyUnicode_AsUTF8String(name.get()));
    if (!utf8) {
        PyErr_Clear();
        return "object";
    }
    // The returned std::string is built before utf8 is released, so the borrowed byte pointer is
    // still valid while it is copied.
    return PyBytes_AsString(utf8.get());
}

// Re-raises a TypeError from a conversion with the parameter's name in front;
// other exception types pass through unchanged.
[[noreturn]] void rethrow_named(const char* name) {
    // Other errors stay set exactly as raised, for example the OverflowError from a negative or
    // too-large integer, and are signalled by PythonErrorSet.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
        throw PythonErrorSet{};
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalizing turns value into a real exception instance, so its str() can be read and it can
    // serve as the new error's __cause__.
    PyErr_NormalizeException(&type, &value, &traceback);
    const PyRef owned_type = PyRef::steal(type);
    const PyRef cause = PyRef::steal(value);
    const PyRef owned_traceback = PyRef::steal(traceback);
    // Example: name "x" and an original "must be real number, not str" give the message "x: must
    // be real number, not str".
    std::string original = cause ? str_of(cause.get()) : std::string("wrong type");
    const PyRef message = PyRef::steal(check(PyUnicode_FromString(fmt::format("{}: {}", name, original).c_str())));
    const PyRef error = PyRef::steal(check(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr)));
    if (cause) {
        // PyException_SetCause steals a reference, so a new one is taken by copying cause and
        // released into the call.
        PyException_SetCause(error.get(), PyRef(cause).release());
    }
    PyErr_SetObject(PyExc_TypeError, error.get());
    throw PythonErrorSet{};
}

// Accepts only an ndarray with exactly `dimensions` dimensions and float64 dtype. The checks run
// in that order, so the message names the first mismatch. Any value other than 2 is described as
// "1-D".
numpy::ArrayFields* checked_array(PyObject* object, const char* name, int dimensions) {
    const char* shape = dimensions == 2 ? "2-D" : "1-D";
    if (!numpy::is_array(object)) {
        throw type_error(fmt::format("{}: expected a {} numpy.ndarray of float64, got {}", name, shape, type_name(object)));
    }
    numpy::ArrayFields* array = numpy::fields(object);
    // The array fields are read only after is_array has confirmed the object is an ndarray.
    if (array->nd != dimensions) {
        throw type_error(
            fmt::format("{}: expected a {} numpy.ndarray of float64, got an array with {} dimensions", name, shape, array->nd));
    }
    if (!numpy::has_float64_dtype(object)) {
        throw type_error(fmt::format("{}: expected a {} numpy.ndarray of float64, got dtype {}", name, shape,
                                     str_of(array->descr)));
    }
    return array;
}

// PyNumber_Index accepts int and objects with __index__ and refuses float with a TypeError, which
// gets the parameter's name. A negative value or one above 2^64-1 raises OverflowError, which
// passes through without the name.
std::uint64_t to_unsigned64(PyObject* object, const char* name) {
    const PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) {
        rethrow_named(name);
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // All ones is also the valid value 2^64-1, so only a pending error marks a failure.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        rethrow_named(name);
    }
    return value;
}

// Any sequence of non-negative integers but text.
std::vector<std::uint64_t> unsigned_sequence(PyObject* object, const char* name) {
    // A str is itself a sequence, so it is excluded explicitly; otherwise "12" would be read
    // character by character.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        throw type_error(fmt::format("{}: expected a sequence of non-negative integers, got {}", name, type_name(object)));
    }
    const PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) {
        rethrow_named(name);
    }
    std::vector<std::uint64_t> result;
    while (true) {
        const PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        // A null from PyIter_Next means the sequence is exhausted, unless an error is set, in
        // which case iteration failed.
        if (!item) {
            if (PyErr_Occurred()) {
                rethrow_named(name);
            }
            break;
        }
        // Every item is converted under the parameter's name, so an error names the parameter but
        // not the item's position.
        result.push_back(to_unsigned64(item.get(), name));
    }
    return result;
}

// Accepts whatever PyFloat_AsDouble converts, including int. A result of -1.0 is a real value
// unless an error is pending.
double to_float64(PyObject* object, const char* name) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        rethrow_named(name);
    }
    return value;
}

// Only str instances, subclasses included, are accepted; nothing is converted with str().
std::string to_text(PyObject* object, const char* name) {
    if (!PyUnicode_Check(object)) {
        throw type_error(fmt::format("{}: expected str, got {}", name, type_name(object)));
    }
    return utf8_of(object);
}

std::string to_path(PyObject* object, const char* name) {
    // PyOS_FSPath returns str or bytes unchanged and calls __fspath__ on path-like objects. Any
    // other object gives a TypeError, which is re-raised with the parameter's name.
    const PyRef path = PyRef::steal(PyOS_FSPath(object));
    if (!path) {
        rethrow_named(name);
    }
    // A bytes path, given directly or from __fspath__, is refused here.
    if (!PyUnicode_Check(path.get())) {
        throw type_error(fmt::format("{}: expected str or os.PathLike, got {}", name, type_name(object)));
    }
    const PyRef encoded = PyRef::steal(check(PyUnicode_EncodeFSDefault(path.get())));
    // The size comes from PyBytes_Size, so an embedded NUL survives into the string and is caught
    // by the next check rather than silently truncating it.
    std::string bytes(PyBytes_AsString(encoded.get()), static_cast<std::size_t>(PyBytes_Size(encoded.get())));
    // A NUL would cut the path short once it is handed to the operating system as a C string.
    if (bytes.find('\0') != std::string::npos) {
        throw value_error(fmt::format("{}: embedded null byte", name));
    }
    return bytes;
}

}  // namespace

// The docstring is built once, in the layout CPython reads as __text_signature__. docstring()
// hands out its c_str, so the spec must outlive every type or method table that uses it.
MethodSpec::MethodSpec(const char* owner, const char* name, Receiver receiver, std::vector<Param> params,
                       const char* description)
    : owner_(owner), name_(name), receiver_(receiver), params_(std::move(params)) {
    docstring_ = text_signature() + "\n--\n\n";
    if (description != nullptr) {
        docstring_ += description;
    }
}

std::string MethodSpec::display_name() const { return fmt::format("{}.{}()", owner_, name_); }

// The first entry is $self or $cls, which inspect drops. Example: fit_tree with params tree_seed
// and all_rows gives "fit_tree($self, tree_seed, all_rows, ...)", and a NoneDefault parameter
// max_bins appears as "max_bins=None".
std::string MethodSpec::text_signature() const {
    std::string signature = fmt::format("{}({}", name_, receiver_ == Receiver::Class ? "$cls" : "$self");
    for (const Param& param : params_) {
        signature += ", ";
        signature += param.name;
        if (!is_required(param)) {
            // Appended in two steps: "=" + text builds a temporary that GCC 12
            // at -O3 wrongly reports as an overlapping copy.
            signature += '=';
            signature += default_text(param.default_value);
        }
    }
    return signature + ")";
}

// Every slot starts empty. Positionals fill the leading slots first, then each keyword is matched
// by name against the parameter list. A null args counts as zero positionals.
Arguments::Arguments(const MethodSpec& spec, PyObject* args, PyObject* kwargs)
    : spec_(spec), values_(spec.params().size()) {
    const std::size_t count = spec.params().size();
    const Py_ssize_t positional = args == nullptr ? 0 : PyTuple_Size(args);
    // Example: a spec with 3 parameters called with 4 positionals raises "X.f() takes at most 3
    // arguments (4 given)".
    if (static_cast<std::size_t>(positional) > count) {
        throw type_error(fmt::format("{} takes at most {} arguments ({} given)", spec.display_name(), count, positional));
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        values_[static_cast<std::size_t>(i)] = PyRef::borrow(PyTuple_GetItem(args, i));
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next walks the keywords in insertion order, so the first failing keyword decides
        // the message.
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                throw type_error(fmt::format("{} keywords must be strings", spec.display_name()));
            }
            const std::string keyword = utf8_of(key);
            std::size_t slot = 0;
            // Linear search that compares the UTF-8 keyword with each declared name.
            while (slot < count && keyword != spec.params()[slot].name) {
                ++slot;
            }
            if (slot == count) {
                throw type_error(
                    fmt::format("{} got an unexpected keyword argument '{}'", spec.display_name(), keyword));
            }
            // Dict keys are unique, so a filled slot here can only come from a positional
            // argument.
            if (values_[slot]) {
                throw type_error(fmt::format("{} got multiple values for argument '{}'", spec.display_name(), keyword));
            }
            values_[slot] = PyRef::borrow(value);
        }
    }
    // The position in the message is 1-based: a missing second parameter "y" reports "(pos 2)".
    for (std::size_t i = 0; i < count; ++i) {
        if (!values_[i] && is_required(spec.params()[i])) {
            throw type_error(
                fmt::format("{} missing required argument '{}' (pos {})", spec.display_name(), spec.params()[i].name, i + 1));
        }
    }
}

// at() throws std::out_of_range for an index beyond the declared parameters.
const Param& Arguments::param(std::size_t index) const { return spec_.params().at(index); }

PyObject* Arguments::given(std::size_t index) const { return values_.at(index).get(); }

// Wraps the numpy buffer without copying. Rows and columns come from dimensions[0] and
// dimensions[1], and numpy's byte strides are passed through unchanged.
MatrixView Arguments::matrix(std::size_t index) const {
    const numpy::ArrayFields* array = checked_array(given(index), param(index).name, 2);
    return MatrixView(array->data, static_cast<std::size_t>(array->dimensions[0]),
                      static_cast<std::size_t>(array->dimensions[1]), array->strides[0], array->strides[1]);
}

VectorView Arguments::vector(std::size_t index) const {
    const numpy::ArrayFields* array = checked_array(given(index), param(index).name, 1);
    return VectorView(array->data, static_cast<std::size_t>(array->dimensions[0]), array->strides[0]);
}

std::optional<MatrixView> Arguments::optional_matrix(std::size_t index) const {
    PyObject* object = given(index);
    // Both None and an unbound slot give nullopt; anything else must pass matrix().
    return object == nullptr || object == Py_None ? std::nullopt : std::optional<MatrixView>(matrix(index));
}

std::optional<VectorView> Arguments::optional_vector(std::size_t index) const {
    PyObject* object = given(index);
    return object == nullptr || object == Py_None ? std::nullopt : std::optional<VectorView>(vector(index));
}

std::uint64_t Arguments::unsigned64(std::size_t index) const {
    PyObject* object = given(index);
    // An unbound slot uses the declared default, which must hold a std::uint64_t or std::get
    // throws std::bad_variant_access.
    return object == nullptr ? std::get<std::uint64_t>(param(index).default_value)
                             : to_unsigned64(object, param(index).name);
}

std::uint8_t Arguments::unsigned8(std::size_t index) const {
    const std::uint64_t value = unsigned64(index);
    // Example: 256 raises OverflowError "n: 256 is out of range for an unsigned 8-bit integer
    // (0..255)". A negative value fails earlier, in to_unsigned64.
    if (value > 255) {
        throw ApiError(PyExc_OverflowError,
                       fmt::format("{}: {} is out of range for an unsigned 8-bit integer (0..255)", param(index).name, value));
    }
    return static_cast<std::uint8_t>(value);
}

double Arguments::float64(std::size_t index) const {
    PyObject* object = given(index);
    // An unbound slot uses the declared default, which must hold a double.
    return object == nullptr ? std::get<double>(param(index).default_value) : to_float64(object, param(index).name);
}

std::optional<double> Arguments::optional_float64(std::size_t index) const {
    PyObject* object = given(index);
    if (object == nullptr || object == Py_None) {
        return std::nullopt;
    }
    return to_float64(object, param(index).name);
}

std::optional<std::uint64_t> Arguments::optional_integer_in(std::size_t index, std::uint64_t low,
                                                            std::uint64_t high) const {
    PyObject* object = given(index);
    if (object == nullptr || object == Py_None) {
        return std::nullopt;
    }
    const char* name = param(index).name;
    const PyRef integer = PyRef::steal(PyNumber_Index(object));
    if (!integer) {
        rethrow_named(name);
    }
    // Compared as a Python integer, so that neither a negative value nor one
    // beyond 64 bits wraps into the range.
    const auto out_of_range = [&] {
        return value_error(fmt::format("{} must be an integer from {} to {} or None, got {}", name, low, high,
                                       str_of(integer.get())));
    };
    int overflow = 0;
    // Values outside long long set overflow instead of raising, so anything above 2^63-1 is
    // rejected even when high is larger. Example with low 2 and high 65536: 1, -5 and 2**70 each
    // raise ValueError, while 300 returns 300.
    const long long value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    // -1 together with a pending error means the conversion itself failed, not that the value was
    // -1.
    if (value == -1 && PyErr_Occurred()) {
        throw PythonErrorSet{};
    }
    if (overflow != 0 || value < 0) {
        throw out_of_range();
    }
    const auto unsigned_value = static_cast<std::uint64_t>(value);
    if (unsigned_value < low || unsigned_value > high) {
        throw out_of_range();
    }
    return unsigned_value;
}

// The bound is 2 to max_bins_limit. The uint32 cast keeps the value intact as long as that limit
// fits in 32 bits.
std::optional<std::uint32_t> max_bins_argument(const Arguments& arguments, std::size_t index) {
    const std::optional<std::uint64_t> bins = arguments.optional_integer_in(index, 2, max_bins_limit);
    return bins ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*bins)) : std::nullopt;
}

bool Arguments::boolean(std::size_t index) const {
    PyObject* object = given(index);
    if (object == nullptr) {
        return std::get<bool>(param(index).default_value);
    }
    // Strict check: only bool or a numpy bool passes, so 0 and 1 given as ints raise TypeError.
    if (!PyBool_Check(object) && !numpy::is_numpy_bool(object)) {
        throw type_error(fmt::format("{}: expected bool, got {}", param(index).name, type_name(object)));
    }
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) {
        throw PythonErrorSet{};
    }
    return truth == 1;
}

std::string Arguments::text(std::size_t index) const {
    PyObject* object = given(index);
    // An unbound slot uses the declared default, which must hold a const char*.
    return object == nullptr ? std::string(std::get<const char*>(param(index).default_value))
                             : to_text(object, param(index).name);
}

std::optional<std::string> Arguments::optional_text(std::size_t index) const {
    PyObject* object = given(index);
    if (object == nullptr || object == Py_None) {
        return std::nullopt;
    }
    return to_text(object, param(index).name);
}

// Reads the bound object directly, with no default fallback.
std::string Arguments::path(std::size_t index) const { return to_path(given(index), param(index).name); }

std::optional<std::string> Arguments::optional_path(std::size_t index) const {
    PyObject* object = given(index);
    if (object == nullptr || object == Py_None) {
        return std::nullopt;
    }
    return to_path(object, param(index).name);
}

std::vector<std::uint64_t> Arguments::indices(std::size_t index) const {
    return unsigned_sequence(given(index), param(index).name);
}

std::vector<std::vector<std::uint64_t>> Arguments::index_lists(std::size_t index) const {
    PyObject* object = given(index);
    const char* name = param(index).name;
    // The outer container must be a list or tuple, while each inner item may be any non-text
    // sequence. The size is read again on every iteration.
    if (!PyList_Check(object) && !PyTuple_Check(object)) {
        throw type_error(fmt::format("{}: expected a list of sequences of non-negative integers, got {}", name,
                                     type_name(object)));
    }
    std::vector<std::vector<std::uint64_t>> lists;
    for (Py_ssize_t i = 0; i < PySequence_Size(object); ++i) {
        const PyRef item = PyRef::steal(check(PySequence_GetItem(object, i)));
        lists.push_back(unsigned_sequence(item.get(), name));
    }
    return lists;
}

PyObject* Arguments::optional_callable(std::size_t index) const {
    PyObject* object = given(index);
    if (object == nullptr || object == Py_None) {
        return nullptr;
    }
    // Returns the borrowed object itself. It stays alive because the Arguments hold a reference to
    // it.
    if (PyCallable_Check(object) == 0) {
        throw type_error(fmt::format("{}: expected a callable or None, got {}", param(index).name, type_name(object)));
    }
    return object;
}

std::span<const std::uint8_t> Arguments::byte_string(std::size_t index) const {
    PyObject* object = given(index);
    const char* data = nullptr;
    Py_ssize_t size = 0;
    // bytes and bytearray, subclasses included, are accepted; memoryview and other buffer objects
    // are not.
    if (PyBytes_Check(object)) {
        data = PyBytes_AsString(object);
        size = PyBytes_Size(object);
    } else if (PyByteArray_Check(object)) {
        data = PyByteArray_AsString(object);
        size = PyByteArray_Size(object);
    } else {
        throw type_error(fmt::format("{}: expected bytes or bytearray, got {}", param(index).name, type_name(object)));
    }
    // A null pointer or a negative size means the C API reported an error and left it set.
    if (data == nullptr || size < 0) {
        throw PythonErrorSet{};
    }
    return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

// view_ starts as the caller's view. If that is already row-major contiguous, nothing is copied
// and view_ points into the caller's buffer.
ContiguousMatrix::ContiguousMatrix(const MatrixView& source) : view_(source) {
    if (source.is_row_major_contiguous()) {
        return;
    }
    // checked_count guards the rows*cols product before allocating.
    storage_.resize(checked_count({source.rows(), source.cols()}, "a contiguous copy of the matrix"));
    for (std::size_t i = 0; i < source.rows(); ++i) {
        for (std::size_t j = 0; j < source.cols(); ++j) {
            // Example: a 3x2 Fortran-ordered array is copied as a00, a01, a10, a11, a20, a21.
            storage_[i * source.cols() + j] = source(i, j);
        }
    }
    // view_ is pointed at storage_ only after storage_ is filled. storage_ is never resized
    // afterwards, so the pointer stays valid for the object's life.
    view_ = MatrixView::contiguous(storage_.data(), source.rows(), source.cols());
}

// Same scheme as ContiguousMatrix: alias the caller's buffer when it is contiguous, otherwise copy
// element by element and point view_ at storage_.
ContiguousVector::ContiguousVector(const VectorView& source) : view_(source) {
    if (source.is_contiguous()) {
        return;
    }
    storage_.resize(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        storage_[i] = source[i];
    }
    view_ = VectorView::contiguous(storage_.data(), source.size());
}

}  // namespace zun::py
