/*
 * Exposes to Python the pieces of a boosted fit spread across partitions. A _PartitionFit type
 * wraps one PartitionFit record, and module functions do the work done between partitions. Data
 * crosses the boundary as bytes of encoded grid tensors, float64 arrays, and flat integer lists
 * with separate per-feature length lists that cut() splits back apart. The inputs and outputs
 * chain within a stage as follows: _tree_seeds feeds fit_tree, fit_tree's bytes feed
 * _union_splits, count_intervals results are added over partitions and passed to
 * _aggregate_from_counts, the combined bytes go to append_stage, the factors go to _solve_scaling,
 * and the weights go to apply_weights. Finally, _build_zun assembles the model. Heavy computations
 * run with the interpreter lock released, after all arguments have been converted.
 */
#include "cluster_pieces.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "arguments.hpp"
#include "errors.hpp"
#include "fit_inputs.hpp"
#include "forest/design_qr.hpp"
#include "forest/epoch_scaling.hpp"
#include "forest/fitter.hpp"
#include "forest/partition_fit.hpp"
#include "gil_release.hpp"
#include "model_file/codec.hpp"
#include "random.hpp"
#include "record_object.hpp"
#include "results.hpp"
#include "stage_predictor/counted_aggregation.hpp"
#include "zun_class.hpp"

namespace zun::py {
namespace {

// Set by create_partition_fit_type. Each method passes it to require_instance to check self before
// partition_of casts it.
PyTypeObject* partition_fit_type = nullptr;  // created once, lives for the process

// ZUN.fit's parameters from "epochs" on, behind two of the caller's own, so
// that boosted_params() reads them where it reads ZUN.fit's.
std::vector<Param> behind(Param first, Param second) {
    // Overwrites the first two entries, names and defaults alike, so every index from 2 on matches
    // ZUN.fit's. fit_spec() must declare at least two parameters.
    std::vector<Param> params = fit_spec().params();
    params[0] = first;
    params[1] = second;
    return params;
}

// --- conversions -----------------------------------------------------------

PyRef new_bytes(const std::vector<std::uint8_t>& bytes) {
    // check turns a failed allocation into a raised error.
    return PyRef::steal(check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<Py_ssize_t>(bytes.size()))));
}

GridTensor grid_tensor_of(PyObject* object, const std::string& name) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // PyBytes_Check admits bytes subclasses only; bytearray is refused. Any error left by
    // PyBytes_AsStringAndSize is cleared before raising this TypeError.
    if (!PyBytes_Check(object) || PyBytes_AsStringAndSize(object, &data, &size) != 0) {
        PyErr_Clear();
        throw type_error(fmt::format("{}: expected the bytes of a grid tensor", name));
    }
    GridTensorDecodeResult decoded =
        decode_grid_tensor({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
    if (!decoded.ok()) {
        // Decode failures become a ValueError carrying the decoder's own message, prefixed with
        // name (for example "trees[3]").
        throw value_error(fmt::format("{}: not a grid tensor: {}", name, decoded.error));
    }
    return std::move(decoded.grid_tensor);
}

// Calls `each(item, position)` for every item of a list or tuple.
template <class Each>
void for_each_item(PyObject* sequence, const char* name, Each each) {
    // Only list or tuple is accepted. The size is read once, and each item is held by a new
    // reference during its callback. An exception from each stops the walk.
    if (!PyList_Check(sequence) && !PyTuple_Check(sequence)) {
        throw type_error(fmt::format("{}: expected a list", name));
    }
    const Py_ssize_t size = PySequence_Size(sequence);
    for (Py_ssize_t i = 0; i < size; ++i) {
        const PyRef item = PyRef::steal(check(PySequence_GetItem(sequence, i)));
        each(item.get(), static_cast<std::size_t>(i));
    }
}

std::vector<GridTensor> grid_tensors_of(PyObject* sequence, const char* name) {
    std::vector<GridTensor> trees;
    for_each_item(sequence, name, [&](PyObject* item, std::size_t i) {
        // Each element gets an indexed name, so a bad tree is reported as, for example,
        // "trees[2]".
        trees.push_back(grid_tensor_of(item, fmt::format("{}[{}]", name, i)));
    });
    return trees;
}

// Reads through the view's indexing, so strided arrays are copied correctly into a dense vector.
std::vector<double> values_of(const VectorView& view) {
    std::vector<double> values(view.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = view[i];
    }
    return values;
}

// Lists cut from one flat run of values by their lengths.
template <class T>
std::vector<std::vector<T>> cut(const std::vector<T>& flat, const std::vector<std::uint64_t>& lengths,
                                const char* name) {
    // The lengths must add up to the size of flat. Example: flat [a,b,c,d,e] with lengths [2,0,3]
    // gives [[a,b],[],[c,d,e]], while lengths [2,2] raise "5 values for lengths adding up to 4".
    const std::uint64_t total = std::accumulate(lengths.begin(), lengths.end(), std::uint64_t{0});
    if (total != flat.size()) {
        throw value_error(fmt::format("{}: {} values for lengths adding up to {}", name, flat.size(), total));
    }
    std::vector<std::vector<T>> lists;
    std::size_t start = 0;
    for (const std::uint64_t length : lengths) {
        lists.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(start),
                           flat.begin() + static_cast<std::ptrdiff_t>(start + length));
        start += length;
    }
    return lists;
}

// --- _PartitionFit -----------------------------------------------------------

constexpr const char* kPartitionFitDoc =
    "_PartitionFit(x, y, max_bins=None, x_valid=None, y_valid=None)\n--\n\n"
    "One partition of a boosted fit held apart (private): copies of its rows, its residuals, its design\n"
    "factor and its validation columns, stepped by a driver through each epoch.";

const MethodSpec& new_spec() {
    // A function-local static, so the spec is built on first use and lives for the process.
    static const MethodSpec spec("_PartitionFit", "__new__", Receiver::Class,
                                 {{"x"}, {"y"}, {"max_bins", NoneDefault{}}, {"x_valid", NoneDefault{}},
                                  {"y_valid", NoneDefault{}}});
    return spec;
}

PyObject* partition_fit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Arguments are converted in declared order and validated before the record is built. The
    // record is built before the Python object is allocated.
    return guarded([&]() -> PyObject* {
        const Arguments arguments(new_spec(), args, kwargs);
        const MatrixView x = arguments.matrix(0);
        const VectorView y = arguments.vector(1);
        const std::optional<std::uint32_t> max_bins = max_bins_argument(arguments, 2);
        const std::optional<MatrixView> x_valid = arguments.optional_matrix(3);
        const std::optional<VectorView> y_valid = arguments.optional_vector(4);
        // Example: x_valid given with y_valid left as None raises this ValueError.
        if (x_valid.has_value() != y_valid.has_value()) {
            throw value_error("x_valid and y_valid go together");
        }
        check_fit_inputs(x, y);
        std::optional<ValidationRows> validation;
        if (x_valid) {
            validation = ValidationRows{*x_valid, *y_valid};
        }
        auto record = std::make_unique<PartitionFit>(x, y, max_bins, validation);
        // If allocation fails, check throws and the unique_ptr frees the record.
        PyRef object = PyRef::steal(check(PyType_GenericAlloc(type, 0)));
        auto* raw = reinterpret_cast<RecordObject<PartitionFit>*>(object.get());
        // PyType_GenericAlloc returns raw zeroed memory, so the unique_ptr member is constructed
        // in place with placement new.
        new (&raw->record) std::unique_ptr<PartitionFit>(std::move(record));
        return object.release();
    });
}

// Assumes self is a _PartitionFit. The methods call require_instance first, and getset descriptors
// are bound to the type by CPython.
PartitionFit& partition_of(PyObject* self) { return *reinterpret_cast<RecordObject<PartitionFit>*>(self)->record; }

const MethodSpec& fit_tree_spec() {
    // tree_seed and all_rows take ZUN.fit's first two places; everything after them is ZUN.fit's
    // keywords.
    static const MethodSpec spec("_PartitionFit", "fit_tree", Receiver::Instance,
                                 behind({"tree_seed"}, {"all_rows"}),
                                 "The next stage's tree on this partition's residuals: its own seed, the part's "
                                 "share of all_rows, and ZUN.fit's keywords (n_iter the stage's count). Returns "
                                 "the tree's bytes.");
    return spec;
}

PyObject* fit_tree(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        require_instance(self, partition_fit_type, fit_tree_spec());
        const Arguments arguments(fit_tree_spec(), args, kwargs);
        const std::uint64_t seed = arguments.unsigned64(0);
        const std::uint64_t all_rows = arguments.unsigned64(1);
        // All Python-level conversion finishes here, before the lock is released.
        const ZUNBoostedParams params = boosted_params(arguments);
        const PartitionFit& part = partition_of(self);
        // The immediately invoked lambda scopes the GilRelease, so the lock is held again before
        // the tree is encoded into bytes.
        const GridTensor tree = [&] {
            const GilRelease release;
            return part.fit_tree(params.sp_params.tg_params, seed, all_rows);
        }();
        return new_bytes(encode_grid_tensor(tree)).release();
    });
}

const MethodSpec& count_spec() {
    static const MethodSpec spec("_PartitionFit", "count_intervals", Receiver::Instance,
                                 {{"split_values"}, {"split_lengths"}},
                                 "Rows of this partition per interval of the union splits (given flat with each "
                                 "feature's length): one flat list of counts.");
    return spec;
}

PyObject* count_intervals(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        require_instance(self, partition_fit_type, count_spec());
        const Arguments arguments(count_spec(), args, kwargs);
        // The splits are rebuilt from the flat values and per-feature lengths that _union_splits
        // returns. Example: values [0.5, 1.5, 2.0] with lengths [2, 1] give feature 0 the splits
        // {0.5, 1.5} and feature 1 the split {2.0}.
        const std::vector<std::vector<double>> splits =
            cut(values_of(arguments.vector(0)), arguments.indices(1), "split_values");
        const IntervalCounts counts = partition_of(self).count_intervals(splits);
        std::vector<std::uint64_t> flat;
        // Counts are concatenated feature by feature. The driver needs each feature's count
        // lengths to pass as count_lengths to _aggregate_from_counts.
        for (const std::vector<std::uint64_t>& feature : counts) {
            flat.insert(flat.end(), feature.begin(), feature.end());
        }
        return new_index_list(flat).release();
    });
}

const MethodSpec& append_spec() {
    static const MethodSpec spec("_PartitionFit", "append_stage", Receiver::Instance, {{"combined"}},
                                 "Adds the next stage (its combined grid tensor's bytes) to the design factor and "
                                 "the validation columns. Returns (r, qty, rows, cols, f_plus_squares, "
                                 "f_minus_squares): the factor R column-major and Q^T y, and the sums of squares "
                                 "of the stage's components over the rows.");
    return spec;
}

PyObject* append_stage(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        require_instance(self, partition_fit_type, append_spec());
        const Arguments arguments(append_spec(), args, kwargs);
        // The combined tensor is decoded while the lock is held; only the mutation of the
        // partition runs without it.
        const GridTensor combined = grid_tensor_of(arguments.object(0), "combined");
        PartitionFit& part = partition_of(self);
        const PartStageSums sums = [&] {
            const GilRelease release;
            return part.append_stage(combined);
        }();
        // R is returned flat and column-major, so rows and cols are returned too; _solve_scaling
        // takes them as factor_rows and cols.
        return new_tuple({new_array(sums.factor.r), new_array(sums.factor.qty),
                          PyRef::steal(check(PyLong_FromSize_t(sums.factor.rows))),
                          PyRef::steal(check(PyLong_FromSize_t(sums.factor.cols))), new_float(sums.f_plus_squares),
                          new_float(sums.f_minus_squares)})
            .release();
    });
}

const MethodSpec& apply_spec() {
    static const MethodSpec spec("_PartitionFit", "apply_weights", Receiver::Instance, {{"weights"}},
                                 "residuals := y - design x weights. Returns (sum of squared residuals, "
                                 "validation error or None).");
    return spec;
}

PyObject* apply_weights(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        require_instance(self, partition_fit_type, apply_spec());
        const Arguments arguments(apply_spec(), args, kwargs);
        // The weights are copied into an owned vector before the lock is released.
        const std::vector<double> weights = values_of(arguments.vector(0));
        PartitionFit& part = partition_of(self);
        const PartWeightSums sums = [&] {
            const GilRelease release;
            return part.apply_weights(weights);
        }();
        // The second value is None when new_optional_float gets no validation error.
        return new_tuple({new_float(sums.residual_squares), new_optional_float(sums.validation_error)}).release();
    });
}

const MethodSpec& arrays_spec() {
    static const MethodSpec spec("_PartitionFit", "arrays", Receiver::Instance, {},
                                 "Copies of the partition's x and y, as it was made from them.");
    return spec;
}

PyObject* arrays(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        require_instance(self, partition_fit_type, arrays_spec());
        // There are no parameters, but binding still rejects any argument that is given.
        const Arguments arguments(arrays_spec(), args, kwargs);
        const PartitionFit& part = partition_of(self);
        NewArray x = new_zero_array({part.rows(), part.cols()});
        // The memcpy length comes from x_values(), which must hold rows*cols doubles in the same
        // row-major layout as the new array.
        std::memcpy(x.values.data(), part.x_values().data(), part.x_values().size() * sizeof(double));
        return new_tuple({std::move(x.object), new_array(part.y())}).release();
    });
}

PyObject* get_stages(PyObject* self, void*) {
    // guarded turns any C++ exception into a Python error; the same holds for the rows getter
    // below.
    return guarded([&]() -> PyObject* { return PyLong_FromSize_t(partition_of(self).stages()); });
}

PyObject* get_rows(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return PyLong_FromSize_t(partition_of(self).rows()); });
}

PyTypeObject* create_partition_fit_type() {
    // The tables are static because the type keeps pointers to them for its whole life.
    static PyMethodDef methods[] = {
        method_def(fit_tree_spec(), fit_tree),
        method_def(count_spec(), count_intervals),
        method_def(append_spec(), append_stage),
        method_def(apply_spec(), apply_weights),
        method_def(arrays_spec(), arrays),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getters[] = {
        {"stages", get_stages, nullptr, "Stages appended so far.", nullptr},
        {"rows", get_rows, nullptr, "Training rows of the partition.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(partition_fit_new)},
        {Py_tp_doc, const_cast<char*>(kPartitionFitDoc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<PartitionFit>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getters},
        {0, nullptr},
    };
    // The dotted name makes CPython report _zunmerak as the type's __module__.
    partition_fit_type = create_type("_zunmerak._PartitionFit", sizeof(RecordObject<PartitionFit>), slots);
    return partition_fit_type;
}

// --- the driver's functions --------------------------------------------------

const MethodSpec& check_params_spec() {
    // x and y default to None, so the driver can check ZUN.fit's keywords without passing any
    // data.
    static const MethodSpec spec("_zunmerak", "_check_fit_params", Receiver::Instance,
                                 behind({"x", NoneDefault{}}, {"y", NoneDefault{}}),
                                 "ValueError when ZUN.fit would refuse these keywords' parameter values.");
    return spec;
}

PyObject* check_fit_params(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const Arguments arguments(check_params_spec(), args, kwargs);
        (void)boosted_params(arguments);
        Py_RETURN_NONE;
    });
}

const MethodSpec& tree_seeds_spec() {
    static const MethodSpec spec("_zunmerak", "_tree_seeds", Receiver::Instance, {{"seed"}, {"count"}},
                                 "The first count 64-bit draws of the fit's generator seeded from seed: the tree "
                                 "seeds of the stages in order, n_trees per stage.");
    return spec;
}

PyObject* tree_seeds(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const Arguments arguments(tree_seeds_spec(), args, kwargs);
        Rng rng(arguments.unsigned64(0));
        // One draw per requested seed. Per the spec text, count is stages times n_trees, consumed
        // in stage order.
        std::vector<std::uint64_t> seeds(arguments.unsigned64(1));
        for (std::uint64_t& seed : seeds) {
            seed = rng.next_u64();
        }
        return new_index_list(seeds).release();
    });
}

const MethodSpec& decayed_spec() {
    static const MethodSpec spec("_zunmerak", "_decayed_iterations", Receiver::Instance, {{"n_iter"}, {"decay"}},
                                 "The next epoch's iteration count: round(n_iter * decay), at least 1.");
    return spec;
}

PyObject* decayed(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const Arguments arguments(decayed_spec(), args, kwargs);
        // Both arguments are converted before decayed_iterations applies the rounding and the
        // floor of 1.
        return PyLong_FromUnsignedLongLong(decayed_iterations(arguments.unsigned64(0), arguments.float64(1)));
    });
}

const MethodSpec& union_spec() {
    static const MethodSpec spec("_zunmerak", "_union_splits", Receiver::Instance, {{"trees"}},
                                 "The union splits a stage's trees (their bytes, in tree order) are counted on: "
                                 "(values, lengths), flat with each feature's length; empty for one tree.");
    return spec;
}

PyObject* union_splits_of(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const Arguments arguments(union_spec(), args, kwargs);
        const std::vector<std::vector<double>> splits =
            stage_union_splits(grid_tensors_of(arguments.object(0), "trees"));
        std::vector<double> values;
        std::vector<std::uint64_t> lengths;
        for (const std::vector<double>& feature : splits) {
            values.insert(values.end(), feature.begin(), feature.end());
            // Each feature's length is recorded so that count_intervals can cut the flat values
            // back apart.
            lengths.push_back(feature.size());
        }
        return new_tuple({new_array(values), new_index_list(lengths)}).release();
    });
}

const MethodSpec& aggregate_spec() {
    static const MethodSpec spec("_zunmerak", "_aggregate_from_counts", Receiver::Instance,
                                 {{"trees"}, {"counts"}, {"count_lengths"}, {"trim_percentage"}},
                                 "The stage's combined grid tensor (bytes) from its trees and the rows per union "
                                 "interval, added over every partition (flat, with each feature's length).");
    return spec;
}

PyObject* aggregate(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const Arguments arguments(aggregate_spec(), args, kwargs);
        const std::vector<GridTensor> trees = grid_tensors_of(arguments.object(0), "trees");
        // The summed counts are cut per feature using count_lengths and must add up to the number
        // of counts given.
        const IntervalCounts counts = cut(arguments.indices(1), arguments.indices(2), "counts");
        const double trim = arguments.float64(3);
        const GridTensor combined = [&] {
            const GilRelease release;
            // The trees are decoded with the lock held; only the aggregation runs without it.
            return aggregate_from_counts(trees, counts, trim);
        }();
        return new_bytes(encode_grid_tensor(combined)).release();
    });
}

const MethodSpec& solve_spec() {
    static const MethodSpec spec("_zunmerak", "_solve_scaling", Receiver::Instance,
                                 {{"r"}, {"qty"}, {"factor_rows"}, {"cols"}, {"design_rows"},
                                  {"scaling_ridge", 0.0}},
                                 "The epoch's weights from the partitions' factors in partition order (each R "
                                 "column-major with factor_rows[k] rows, all concatenated, and their Q^T y) and "
                                 "ZUN.fit's scaling_ridge: (weights, condition number or None), or None when the "
                                 "solve failed.");
    return spec;
}

PyObject* solve_scaling(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const Arguments arguments(solve_spec(), args, kwargs);
        const std::vector<double> r = values_of(arguments.vector(0));
        const std::vector<double> qty = values_of(arguments.vector(1));
        const std::vector<std::uint64_t> rows = arguments.indices(2);
        const std::uint64_t cols = arguments.unsigned64(3);
        const std::uint64_t design_rows = arguments.unsigned64(4);
        const double ridge = arguments.float64(5);
        // At least one factor is required, because the code below takes front() or stacks the
        // list.
        if (rows.empty()) {
            throw value_error("_solve_scaling: at least one factor is needed");
        }
        std::vector<std::uint64_t> r_lengths;
        for (const std::uint64_t k : rows) {
            // R holds factor_rows[k]*cols values. Example: rows [3, 2] with cols 3 give r_lengths
            // [9, 6], so r must hold 15 values and qty must hold 5.
            r_lengths.push_back(k * cols);
        }
        const std::vector<std::vector<double>> r_parts = cut(r, r_lengths, "r");
        const std::vector<std::vector<double>> qty_parts = cut(qty, rows, "qty");
        std::vector<TriangularFactor> factors;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            factors.push_back(TriangularFactor{rows[k], cols, r_parts[k], qty_parts[k]});
        }
        const std::optional<EpochScaling> scaling = [&] {
            const GilRelease release;
            // One part is solved as it is, as the one-process fit does.
            return solve_epoch_scaling(factors.size() == 1 ? factors.front() : stack_factors(factors), design_rows,
                                       ridge);
        }();
        // A failed solve returns None rather than raising.
        if (!scaling) {
            Py_RETURN_NONE;
        }
        return new_tuple({new_array(scaling->weights), new_optional_float(scaling->condition_number)}).release();
    });
}

const MethodSpec& build_spec() {
    static const MethodSpec spec("_zunmerak", "_build_zun", Receiver::Instance,
                                 {{"trees"}, {"combined"}, {"scaling_plus"}, {"scaling_minus"}, {"energy"}},
                                 "A ZUN model from its stages' records: per stage its trees' bytes (a list), its "
                                 "combined grid tensor's bytes, its scalings and its energy.");
    return spec;
}

PyObject* build_zun(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const Arguments arguments(build_spec(), args, kwargs);
        const std::vector<GridTensor> combined = grid_tensors_of(arguments.object(1), "combined");
        const VectorView plus = arguments.vector(2);
        const VectorView minus = arguments.vector(3);
        const VectorView energy = arguments.vector(4);
        // Example: 3 combined tensors with 3 plus values but only 2 minus values raises this
        // ValueError.
        if (plus.size() != combined.size() || minus.size() != combined.size() || energy.size() != combined.size()) {
            throw value_error(fmt::format(
                "_build_zun: {} combined grid tensors but {}, {} and {} scalings and energies", combined.size(),
                plus.size(), minus.size(), energy.size()));
        }
        StageList stages(combined.size());
        for_each_item(arguments.object(0), "trees", [&](PyObject* item, std::size_t k) {
            // The check sits inside the callback because for_each_item does not know the stage
            // count. A shorter trees list leaves later stages with no trees.
            if (k >= stages.size()) {
                throw value_error("_build_zun: more tree lists than combined grid tensors");
            }
            stages[k].grid_tensors = grid_tensors_of(item, fmt::format("trees[{}]", k).c_str());
        });
        for (std::size_t k = 0; k < stages.size(); ++k) {
            StagePredictor& stage = stages[k];
            // Every tree of the stage becomes a candidate: indices 0 through n-1.
            stage.candidate_indices.emplace(stage.grid_tensors.size());
            std::iota(stage.candidate_indices->begin(), stage.candidate_indices->end(), std::size_t{0});
            stage.primary_grid_tensor = combined[k];
            // Takes the aggregation method of a default-constructed StagePredictorParams.
            stage.aggregation_method = StagePredictorParams{}.aggregation_method;
            stage.scaling_plus = plus[k];
            stage.scaling_minus = minus[k];
            stage.energy = energy[k];
        }
        return wrap_zun(std::move(stages)).release();
    });
}

}  // namespace

// Registers the driver functions, including fit_on_parts, and then the _PartitionFit type. The
// static table must outlive the module.
void add_cluster_pieces(PyObject* module) {
    static PyMethodDef functions[] = {
        method_def(fit_on_parts_spec(), fit_on_parts),
        method_def(check_params_spec(), check_fit_params),
        method_def(tree_seeds_spec(), tree_seeds),
        method_def(decayed_spec(), decayed),
        method_def(union_spec(), union_splits_of),
        method_def(aggregate_spec(), aggregate),
        method_def(solve_spec(), solve_scaling),
        method_def(build_spec(), build_zun),
        {nullptr, nullptr, 0, nullptr},
    };
    if (PyModule_AddFunctions(module, functions) != 0) {
        throw PythonErrorSet{};
    }
    PyObject* type = reinterpret_cast<PyObject*>(create_partition_fit_type());
    Py_INCREF(type);  // PyModule_AddObject steals on success; the type also stays ours for the process
    if (PyModule_AddObject(module, "_PartitionFit", type) != 0) {
        // PyModule_AddObject steals only on success, so on failure the extra reference is dropped
        // here.
        Py_DECREF(type);
        throw PythonErrorSet{};
    }
}

}  // namespace zun::py
