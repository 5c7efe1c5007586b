/*
 * Defines the Python class ZUN; each instance holds a StageList, the model's stages in epoch
 * order. ZUN.fit and the private _fit_on_parts share one argument layout and one body,
 * fit_with_parts. boosted_params turns the tuning arguments into ZUNBoostedParams; fit_with_parts
 * reads the thread, callback, partition, validation, early-stopping and weight arguments, runs the
 * input checks and fit_boosted inside a FitRunner, and wraps the stages with a FitResult. predict,
 * save and load move stage lists between arrays, files and instances, releasing the interpreter
 * lock for the core work. create_zun_type sets the type pointer that the instance checks and
 * wrap_zun read.
 */
#include "zun_class.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "arguments.hpp"
#include "core_thread.hpp"
#include "fit_runner.hpp"
#include "gil_release.hpp"
#include "fit_result_class.hpp"
#include "fit_inputs.hpp"
#include "float_format.hpp"
#include "forest/fitter.hpp"
#include "forest/prediction.hpp"
#include "grid_tensor/params.hpp"
#include "forest/parameter_ranges.hpp"
#include "model_file/codec.hpp"
#include "model_file/file_access.hpp"
#include "model_file/model_loading.hpp"
#include "record_object.hpp"
#include "results.hpp"
#include "stage_predictor_class.hpp"
#include "zun_analysis.hpp"
#include "zun_bytes.hpp"

namespace zun::py {
namespace {

// Null until create_zun_type runs. The instance checks of predict and save read it, and so does
// wrap_zun.
PyTypeObject* zun_type = nullptr;  // created once, lives for the process

constexpr const char* kClassDoc =
    "A boosted model: an ordered list of stages whose predictions add up.\n\n"
    "Made by ZUN.fit, ZUN.load or ZUN.from_bytes; it cannot be constructed directly. Models pickle and\n"
    "copy through their bytes. For a scikit-learn estimator use zunmerak.ZunRegressor.";

// Appended to both the save and the load docstrings.
constexpr const char* kSameVersionNote =
    "The binary format is same-version-only: a model saved by one version of the module may not load in "
    "another. Export parameters or predictions for portability.";

constexpr const char* kFitDoc = R"(Fit a boosted model: each epoch fits n_trees grid tensors to the residuals,
combines them into one stage and rescales all stages by least squares.

The fit runs on a thread of its own while the calling thread waits without
the interpreter lock, so other Python threads keep running. Ctrl-C
(KeyboardInterrupt), or any exception raised while the call waits, cancels
the fit: the call returns once the fit has stopped and raises that
exception. A run log named by visualdb then keeps what was collected, and
its run's notes column says "unfinished: interrupted".

Console lines are written through sys.stdout as "[target] [LEVEL] text" at
this fit's verbosity, also when several fits run at once. The warning about
an ill-conditioned design matrix is also issued as a RuntimeWarning naming
the epoch and the condition number, whatever the verbosity; a warnings
filter that makes it an error cancels the fit and raises it.

Parameters
----------
x : numpy.ndarray of float64, shape (n, p)
    Training matrix, any memory order; NaN is a missing value, ordered
    below every number, so a cut can give missing values interval 0 alone.
y : numpy.ndarray of float64, shape (n,)
    Finite targets. Standardising y (and using alpha >= 1) keeps the
    least-squares rescaling well conditioned.
epochs : int
    Number of stages to fit.
decay : float, default 1.0
    Per-epoch factor applied to n_iter (1.0 keeps it constant).
n_trees : int, default 10
    Grid tensors fitted per stage (at least 1).
n_iter : int, default 10
    Split-and-refine iterations of each grid tensor.
split_try : int, default 10
    Random cut candidates drawn per feature ("random" strategy only).
colsample_bytree : float, default 0.8
    Fraction of features examined per move ("random" strategy only):
    floor(colsample_bytree * n_features) of them, drawn among all features,
    but every feature that can still be cut is examined when there are at
    least that many (see colsample_eligible).
alpha : float, default 0.0
    Ridge of the factor updates, >= 0.
complexity_penalty, min_split_loss : float, default 0.0
    Gain a cut must pay for, and the least gain it must reach.
min_interval_samples : int, default 1
    Least number of samples on each side of a cut.
refinement_strategy : {"l2", "huber"}, default "l2"
prior_sample_size, update_clamp : float
    Carried in the model's parameters; no effect on the fit.
tilt_tau, tilt_rho : float, default 0.01 and 0.0
    Step and penalty of the tilt updates, >= 0.
split_strategy : {"random", "best_split", "top_k"}, default "random"
top_k : int, default 10
must_fill_all_k : bool, default True
    Cut candidates per pass, and whether all k must be found ("top_k" only).
similarity_threshold : float, default 0.0
    A stage keeps the share 1 - similarity_threshold of its trees, those
    nearest to the medoid tree; must be below 1.
bagged : bool, default False
    Accepted and ignored.
seed : int, default 42
    Seed of the fit's random generator; a fit is reproducible from it.
verbosity : int, default 1
    Console log level: 0 off, 1 info, 2 debug, 3 trace.
visualdb : str or os.PathLike, optional
    SQLite database that receives a log of the run.
max_bins : int or None, default None
    None fits exactly, every value change a cut candidate. 2 to 65536 bins
    each feature once into at most that many equal-count bins and cuts only
    on their boundaries: faster on large data, not bit-identical to exact.
n_threads : int or None
    Worker threads of this fit. None: as many as a parallel region started
    on the calling thread would get (all cores unless OMP_NUM_THREADS or
    threadpoolctl set fewer); otherwise 1 to 1024. Results do not depend on
    it.
callback : callable or None
    Called on the calling thread, with the interpreter lock, with a
    FitProgress record (epoch, trees_done, total_trees, epochs, elapsed,
    train_error): once after each epoch, with that epoch's training error,
    and about every half second while an epoch runs, with train_error None.
    The fit waits for the call after each epoch. When the callback returns
    False the fit stops cleanly: the model holds the epochs completed by
    then (an epoch under way is dropped), the FitResult describes that model
    and its stopped_early is True when fewer epochs than asked for were
    fitted; a run log's notes then say "unfinished: stopped early". An
    exception raised by the callback cancels the fit and propagates.
row_partitions : int or None
    None: every tree fits on all rows. P (1 to the number of rows): the rows
    are split once, at random from seed, into P disjoint parts of near-equal
    size, and tree t of every stage fits on part t mod P only, which makes
    a tree P times cheaper; the combination of a stage's trees and the
    least-squares rescaling still use all rows. 1 gives the same model as
    None.
x_valid, y_valid : numpy.ndarray of float64, shapes (m, p) and (m,), optional
    Validation rows the fit does not train on (at least 2, as many columns
    as x, NaN allowed, finite targets): their mean squared error after every
    epoch is in FitResult.validation_errors, and the epoch where it was
    least in FitResult.best_epoch. Scoring an epoch costs O(m x epochs).
n_iter_no_change : int or None, default None
    With validation rows: stop once the validation error has not improved
    by more than tol for this many epochs in a row (epochs is then a
    maximum), and keep the model of the best epoch: its stages with that
    epoch's scalings, the same as a fit asked for that many epochs. None
    fits every epoch and keeps them all.
tol : float, default 0.0
    Least improvement of the validation error (mean squared, in the units
    of y squared) that counts, >= 0.
colsample_eligible : bool, default False
    Draw the floor(colsample_bytree * n_features) examined features among
    those that can still be cut (at least one), so that colsample_bytree
    below 1 always examines fewer features than there are.
scaling_ridge : float, default 0.0
    Ridge of the least-squares rescaling after every epoch, >= 0, added to
    every squared singular value of the design (units of y squared times
    rows): it shrinks the stages' scalings where few rows support them and
    fades as rows are added. 0 is the plain minimum-norm solution.
sample_weight : numpy.ndarray of float64, shape (n,), optional
    Weight of each training row, finite and >= 0, at least one above 0.
    A row of weight k counts as k copies of it would: in every sum of the
    trees' statistics, in the weights of the intervals when a stage's trees
    are combined, and in the least-squares rescaling; the errors reported
    become weighted means. Rows of weight 0 are dropped before the fit (as
    if absent; their residuals and y_hat are still reported). Sums carry
    the weights, so alpha, tilt_tau, tilt_rho, min_split_loss and
    scaling_ridge act on weighted sums, as on sums over repeated rows.
    Counts stay counts of rows, because they say which rows exist rather
    than how much each matters: min_interval_samples, row_partitions and
    the observation counts of the model. Not with refinement_strategy
    "huber".
valid_sample_weight : numpy.ndarray of float64, shape (m,), optional
    Weights of the validation rows (finite, >= 0, at least one above 0):
    the validation errors become weighted means.

Returns
-------
(ZUN, FitResult)
    The fitted model, and the training error, residuals and in-sample
    prediction; FitResult.epoch_errors holds the training error after each
    completed epoch.

Raises
------
ValueError
    Shapes that disagree, non-finite y, unknown strategy names or
    parameters out of range (the message names the parameter and value);
    validation rows with another number of columns, non-finite targets
    or fewer than 2 rows; n_iter_no_change without validation rows;
    sample_weight or valid_sample_weight of the wrong length, negative,
    NaN, infinite or all 0 (the message names the value and its index).
TypeError
    An argument of the wrong type.
OSError
    visualdb cannot be opened as a database (a directory, a missing parent
    directory, a file of another kind); the message names the path and why.
MemoryError
    Sizes the fit cannot allocate.)";

}  // namespace

// The position of each entry is the index boosted_params and fit_with_parts read it from: x 0, y
// 1, epochs 2, n_threads 26, callback 27, row_partitions 28, x_valid 29, y_valid 30,
// n_iter_no_change 31, tol 32, colsample_eligible 33, scaling_ridge 34, sample_weight 35,
// valid_sample_weight 36. Inserting or moving an entry shifts every later index in both readers,
// and also the index of parts in _fit_on_parts, which copies this list.
const MethodSpec& fit_spec() {
    static const MethodSpec spec("ZUN", "fit", Receiver::Class,
                                 {{"x"},
                                  {"y"},
                                  {"epochs"},
                                  {"decay", 1.0},
                                  {"n_trees", std::uint64_t{10}},
                                  {"n_iter", std::uint64_t{10}},
                                  {"split_try", std::uint64_t{10}},
                                  {"colsample_bytree", 0.8},
                                  {"alpha", 0.0},
                                  {"complexity_penalty", 0.0},
                                  {"min_split_loss", 0.0},
                                  {"min_interval_samples", std::uint64_t{1}},
                                  {"refinement_strategy", "l2"},
                                  {"prior_sample_size", 0.0},
                                  {"update_clamp", std::numeric_limits<double>::infinity()},
                                  {"tilt_tau", 0.01},
                                  {"tilt_rho", 0.0},
                                  {"split_strategy", "random"},
                                  {"top_k", std::uint64_t{10}},
                                  {"must_fill_all_k", true},
                                  {"similarity_threshold", 0.0},
                                  {"bagged", false},
                                  {"seed", std::uint64_t{42}},
                                  {"verbosity", std::uint64_t{1}},
                                  {"visualdb", NoneDefault{}},
                                  {"max_bins", NoneDefault{}},
                                  {"n_threads", NoneDefault{}},
                                  {"callback", NoneDefault{}},
                                  {"row_partitions", NoneDefault{}},
                                  {"x_valid", NoneDefault{}},
                                  {"y_valid", NoneDefault{}},
                                  {"n_iter_no_change", NoneDefault{}},
                                  {"tol", 0.0},
                                  {"colsample_eligible", false},
                                  {"scaling_ridge", 0.0},
                                  {"sample_weight", NoneDefault{}},
                                  {"valid_sample_weight", NoneDefault{}}},
                                 kFitDoc);
    return spec;
}

// Built once from ZUN.fit's 37 parameters with parts appended. parts therefore sits at index 37,
// the value of fit_spec().params().size() that fit_on_parts reads it from. Every other argument
// keeps the index fit_with_parts expects.
const MethodSpec& fit_on_parts_spec() {
    static const MethodSpec spec = [] {
        std::vector<Param> params = fit_spec().params();
        params.push_back({"parts"});
        return MethodSpec("_zunmerak", "_fit_on_parts", Receiver::Instance, std::move(params),
                          "ZUN.fit with the trees of every stage on the given parts of the rows (private): parts "
                          "is a list of row-index sequences, each row in exactly one part; tree t fits on part "
                          "t mod len(parts), in place of row_partitions' random parts.");
    }();
    return spec;
}

namespace {

const MethodSpec& predict_spec() {
    static const MethodSpec spec("ZUN", "predict", Receiver::Instance, {{"x"}},
                                 "Predict one value per row of x: the sum of every stage's prediction.\n\n"
                                 "Parameters\n----------\nx : numpy.ndarray of float64, shape (n, p)\n"
                                 "    Exactly as many columns as the model has features (any memory order).\n\n"
                                 "Returns\n-------\nnumpy.ndarray of float64, shape (n,)\n    n zeros for a "
                                 "model without stages.\n\nRaises\n------\nValueError\n    x has another "
                                 "number of columns than the model has features.");
    return spec;
}

const MethodSpec& save_spec() {
    static const std::string description =
        std::string("Save the ZUN model to a binary file (preserves exact floating point values).\n\n") +
        kSameVersionNote +
        "\n\npath is a str or os.PathLike. A symbolic link is followed and its target written; an existing "
        "file keeps its permission bits. The model is written to a new file in the same directory that "
        "replaces the old one only when complete, so an interrupted save leaves the old model or the new "
        "one, never a mix. A save killed just as the new file replaces the old can leave it beside the target "
        "under a hidden name .zun-*.tmp, which the next save of the same file removes. Only when that "
        "directory does not allow a new file but the existing file is "
        "writable is the file rewritten in place, and then an interrupted save can leave it incomplete.";
    static const MethodSpec spec("ZUN", "save", Receiver::Instance, {{"path"}}, description.c_str());
    return spec;
}

const MethodSpec& load_spec() {
    static const std::string description =
        std::string("Load a ZUN model from a binary file written by save.\n\n") + kSameVersionNote +
        "\n\npath is a str or os.PathLike. Input that is not a regular file (a pipe, a device) must end where "
        "the model ends.";
    static const MethodSpec spec("ZUN", "load", Receiver::Class, {{"path"}}, description.c_str());
    return spec;
}

// Maps verbosity to the level name stored in the parameters: 0 gives off, 2 debug and 3 trace.
// Every other value, 1 included, gives info, so a verbosity of 7 logs at info.
const char* level_name_for(std::uint8_t verbosity) {
    switch (verbosity) {
        case 0: return "off";
        case 2: return "debug";
        case 3: return "trace";
        default: return "info";
    }
}

}  // namespace

// Converts every argument in declared order, then checks the strategy names
// and builds the parameter records.
ZUNBoostedParams boosted_params(const Arguments& a) {
    // Reads only positions 2 to 25 and 33 to 34. fit_with_parts reads x, y, positions 26 to 32 and
    // the two weight vectors itself.
    const std::uint64_t epochs = a.unsigned64(2);
    const double decay = a.float64(3);
    const std::uint64_t n_trees = a.unsigned64(4);
    const std::uint64_t n_iter = a.unsigned64(5);
    const std::uint64_t split_try = a.unsigned64(6);
    const double colsample_bytree = a.float64(7);
    const double alpha = a.float64(8);
    const double complexity_penalty = a.float64(9);
    const double min_split_loss = a.float64(10);
    const std::uint64_t min_interval_samples = a.unsigned64(11);
    const std::string refinement_strategy = a.text(12);
    const double prior_sample_size = a.float64(13);
    const double update_clamp = a.float64(14);
    const double tilt_tau = a.float64(15);
    const double tilt_rho = a.float64(16);
    const std::string split_strategy = a.text(17);
    const std::uint64_t top_k = a.unsigned64(18);
    const bool must_fill_all_k = a.boolean(19);
    const double similarity_threshold = a.float64(20);
    // Still goes through the boolean conversion, so bagged is held to the same type rule as the
    // other flags.
    a.boolean(21);  // `bagged` is accepted and has no effect
    const std::uint64_t seed = a.unsigned64(22);
    const std::uint8_t verbosity = a.unsigned8(23);
    const std::optional<std::string> visualdb = a.optional_path(24);
    const std::optional<std::uint32_t> max_bins = max_bins_argument(a, 25);
    const bool colsample_eligible = a.boolean(33);
    const double scaling_ridge = a.float64(34);

    // Only the chosen strategy's record keeps its fields. split_try, colsample_bytree and
    // colsample_eligible reach only RandomSplit, and top_k and must_fill_all_k reach only
    // TopKSplits. So with split_strategy "best_split", a split_try of 50 is converted and then
    // dropped. min_interval_samples, min_split_loss and complexity_penalty go into each of the
    // three records.
    SplitStrategyParams split;
    if (split_strategy == "random") {
        split = RandomSplit{split_try,      colsample_bytree,   min_interval_samples,
                            min_split_loss, complexity_penalty, colsample_eligible};
    } else if (split_strategy == "best_split") {
        split = BestSplit{min_interval_samples, min_split_loss, complexity_penalty};
    } else if (split_strategy == "top_k") {
        split = TopKSplits{top_k, must_fill_all_k, min_interval_samples, min_split_loss, complexity_penalty};
    } else {
        // Names are compared exactly, so "Random" or " random" ends here; repr_of_text shows the
        // name as given in the message.
        throw value_error(fmt::format("Unknown split_strategy: {}. Valid: 'random', 'best_split', 'top_k'",
                                      repr_of_text(split_strategy)));
    }
    RefinementKind kind;
    if (refinement_strategy == "l2") {
        kind = RefinementKind::L2;
    } else if (refinement_strategy == "huber") {
        kind = RefinementKind::Huber;
    } else {
        // Same exact comparison as for split_strategy: "L2" is refused.
        throw value_error(
            fmt::format("Unknown refinement_strategy: {}. Valid: 'l2', 'huber'", repr_of_text(refinement_strategy)));
    }

    ZUNBoostedParams params;
    params.epochs = epochs;
    params.decay = decay;
    params.seed = seed;
    params.sp_params.n_trees = n_trees;
    params.sp_params.similarity_threshold = similarity_threshold;
    params.sp_params.tg_params.n_iter = n_iter;
    params.sp_params.tg_params.split_strategy_params = split;
    params.sp_params.tg_params.max_bins = max_bins;
    // The positional order is kind, alpha, tilt_tau, tilt_rho, prior_sample_size, update_clamp.
    // Exchanging two of the doubles here would still compile, so keep it aligned with the record.
    params.sp_params.tg_params.refinement_strategy_params =
        RefinementStrategyParams{kind, alpha, tilt_tau, tilt_rho, prior_sample_size, update_clamp};
    params.log_level = level_name_for(verbosity);
    params.visualdb_path = visualdb;
    params.scaling_ridge = scaling_ridge;
    // The range checks run on the assembled record, after the strategy names, so an unknown name
    // is reported before any out-of-range value. The returned message names the parameter and
    // value.
    if (const auto problem = boosted_params_problem(params)) {
        throw value_error(*problem);
    }
    return params;
}

namespace {

// Beyond any machine the fit is meant for; far more threads than that could
// only exhaust the process.
constexpr std::uint64_t most_threads = 1024;
// n_iter_no_change beyond any epoch count a fit could reach.
constexpr std::uint64_t most_epochs = std::numeric_limits<std::uint32_t>::max();

// x_valid and y_valid: both or neither; valid_sample_weight only with them.
// `weights` is the contiguous copy the rows' weights are read from.
std::optional<ValidationRows> validation_rows(const Arguments& arguments,
                                              const std::optional<ContiguousVector>& weights) {
    // Positions 29 and 30. Exactly one of the two is an error naming which one came alone, e.g.
    // x_valid alone gives "got x_valid without y_valid".
    const std::optional<MatrixView> x = arguments.optional_matrix(29);
    const std::optional<VectorView> y = arguments.optional_vector(30);
    if (x.has_value() != y.has_value()) {
        throw value_error(fmt::format("x_valid and y_valid go together: got {} without {}", x ? "x_valid" : "y_valid",
                                      x ? "y_valid" : "x_valid"));
    }
    if (!x) {
        // Weights for validation are refused rather than ignored when there are no validation
        // rows.
        if (weights) {
            throw value_error("valid_sample_weight needs validation rows (x_valid and y_valid)");
        }
        return std::nullopt;
    }
    if (!weights) {
        return ValidationRows{*x, *y};
    }
    // The span does not own the weights: it points into the caller's ContiguousVector, which must
    // outlive the returned rows and the fit that reads them.
    return ValidationRows{*x, *y, std::span<const double>(weights->view().data(), weights->view().size())};
}

// A weight vector as the contiguous copy the core reads, when given.
std::optional<ContiguousVector> weight_vector(const Arguments& arguments, std::size_t index) {
    // Built on the calling thread before runner.run. Spans handed to the fit later point into the
    // vector returned here.
    const std::optional<VectorView> view = arguments.optional_vector(index);
    if (!view) {
        return std::nullopt;
    }
    return std::optional<ContiguousVector>(std::in_place, *view);
}

// An empty span stands for no weights.
std::span<const double> span_of(const std::optional<ContiguousVector>& vector) {
    if (!vector) {
        return {};
    }
    return {vector->view().data(), vector->view().size()};
}

// Bound to ZUN.fit's parameters, or to those of _fit_on_parts, which adds
// the parts after them.
PyObject* fit_with_parts(const Arguments& arguments, std::optional<RowParts> parts) {
    // All argument reads here happen with the interpreter lock held, before runner.run. Only the
    // contiguous copies of x and y, the checks and the fit run inside the closure.
    const MatrixView x_view = arguments.matrix(0);
    const VectorView y_view = arguments.vector(1);
    ZUNBoostedParams params = boosted_params(arguments);
    // A given n_threads must lie between 1 and most_threads; None leaves the count to
    // calling_thread_workers below.
    const std::optional<std::uint64_t> n_threads = arguments.optional_integer_in(26, 1, most_threads);
    PyObject* callback = arguments.optional_callable(27);
    // Bounded by the row count: with 500 rows, row_partitions from 1 to 500 is accepted and 501 is
    // out of range. None leaves the field unset.
    params.row_partitions = arguments.optional_integer_in(28, 1, x_view.rows());
    // Both weight copies live in this function's scope, so the spans into them stay valid until
    // fit_boosted has returned.
    const std::optional<ContiguousVector> weights = weight_vector(arguments, 35);
    const std::optional<ContiguousVector> valid_weights = weight_vector(arguments, 36);
    const std::optional<ValidationRows> validation = validation_rows(arguments, valid_weights);
    // The training weights must match x's rows: 3 weights for 4 rows gives "sample_weight has 3
    // entries but x has 4 rows".
    if (weights && weights->view().size() != x_view.rows()) {
        throw value_error(fmt::format("sample_weight has {} entries but x has {} rows", weights->view().size(),
                                      x_view.rows()));
    }
    // early_stopping is set only when n_iter_no_change is given; tol, at position 32, is read and
    // checked only then.
    if (const std::optional<std::uint64_t> patience = arguments.optional_integer_in(31, 1, most_epochs)) {
        params.early_stopping = EarlyStopping{*patience, arguments.float64(32)};
        // Written as a negation so that NaN fails too, since NaN >= 0.0 is false; an infinite tol
        // fails isfinite.
        if (!(std::isfinite(params.early_stopping->tol) && params.early_stopping->tol >= 0.0)) {
            throw value_error(fmt::format("tol must be a finite number >= 0, got {}",
                                          format_debug(params.early_stopping->tol)));
        }
    }
    // An explicit n_threads sets the worker count; otherwise the calling thread's worker count
    // applies.
    FitRunner runner(callback, n_threads ? static_cast<int>(*n_threads) : calling_thread_workers());
    // check_target_magnitude must follow check_fit_inputs because it divides by y's size, which
    // the first check has ensured is at least one. parts is moved into fit_boosted. The weight
    // span points into weights, which lives past run.
    BoostedFitResult fitted = runner.run<BoostedFitResult>([&] {
        const ContiguousMatrix x(x_view);
        const ContiguousVector y(y_view);
        check_fit_inputs(x.view(), y.view());
        check_target_magnitude(y.view());
        return fit_boosted(x.view(), y.view(), params, runner.control(), std::move(parts), validation,
                           span_of(weights));
    });
    // The fitted stages are moved into the new ZUN instance. The FitResult also carries the
    // per-epoch errors, the validation errors and the best epoch.
    PyRef model = wrap_zun(std::move(fitted.stages));
    PyRef result = new_fit_result(fitted.error, fitted.residuals, fitted.y_hat, fitted.epoch_errors,
                                  fitted.stopped_early, fitted.validation_errors, fitted.best_epoch);
    return new_tuple({std::move(model), std::move(result)}).release();
}

// No parts, so trees fit on all rows, or on row_partitions' random parts when that is set.
PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return fit_with_parts(Arguments(fit_spec(), args, kwargs), std::nullopt); });
}

PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Instance check first, so a call on an object of another type fails before x is
        // converted.
        require_instance(self, zun_type, predict_spec());
        const Arguments arguments(predict_spec(), args, kwargs);
        const MatrixView x = arguments.matrix(0);
        const StageList& stages = record_of<StageList>(self);
        // x needs exactly the model's feature count; boosted_prediction_problem returns the
        // message otherwise.
        if (const auto problem = boosted_prediction_problem(stages, x.cols())) {
            throw value_error(*problem);
        }
        // Evaluated on the core thread without the interpreter lock; per the doc, a model without
        // stages yields n zeros.
        return new_array(without_gil_on_core_thread([&] { return predict_boosted(stages, x); })).release();
    });
}

PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        require_instance(self, zun_type, save_spec());
        const Arguments arguments(save_spec(), args, kwargs);
        // The path is converted while the lock is held; encoding and writing then run without it.
        const std::string path = arguments.path(0);
        const StageList& stages = record_of<StageList>(self);
        const std::optional<std::string> failure = [&] {
            const GilRelease release;
            return write_whole_file(path, encode_model(stages));
        }();
        // write_whole_file returns a description on failure and nothing on success; the
        // description becomes an OSError naming the path.
        if (failure) {
            throw os_error(fmt::format("Failed to write to file {}: {}", path, *failure));
        }
        Py_RETURN_NONE;
    });
}

PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const Arguments arguments(load_spec(), args, kwargs);
        const std::string path = arguments.path(0);
        // The whole file read and decode runs with the interpreter lock released; the result is
        // either a StageList or a LoadFailure.
        LoadResult loaded = [&] {
            const GilRelease release;
            return load_model_file(path);
        }();
        if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
            // A failure of kind Read becomes OSError naming the path; every other kind becomes
            // ValueError with the deserialize message.
            if (failure->kind == LoadFailure::Kind::Read) {
                throw os_error(fmt::format("Failed to read from file {}: {}", path, failure->description));
            }
            throw value_error(fmt::format("Failed to deserialize ZUN model: {}", failure->description));
        }
        // The loaded stage list is moved into a new ZUN instance.
        return wrap_zun(std::get<StageList>(std::move(loaded))).release();
    });
}

PyObject* get_stage_predictors(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        // A fresh list filled with one newly wrapped StagePredictor per stage, in stored order.
        PyRef list = PyRef::steal(check(PyList_New(0)));
        for (const StagePredictor& stage : record_of<StageList>(self)) {
            const PyRef item = wrap_stage_predictor(stage);
            if (PyList_Append(list.get(), item.get()) != 0) {
                throw PythonErrorSet{};
            }
        }
        return list.release();
    });
}

}  // namespace

// Converts the sequences at index fit_spec().params().size(), which is 37, into RowParts, one
// element per sequence in the given order, so tree t uses element t mod the number of parts. The
// remaining arguments then go through fit_with_parts exactly as for ZUN.fit.
PyObject* fit_on_parts(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const Arguments arguments(fit_on_parts_spec(), args, kwargs);
        // Read before the fit, which runs without the interpreter lock.
        const std::vector<std::vector<std::uint64_t>> lists = arguments.index_lists(fit_spec().params().size());
        RowParts parts;
        for (const std::vector<std::uint64_t>& list : lists) {
            parts.emplace_back(list.begin(), list.end());
        }
        return fit_with_parts(arguments, std::move(parts));
    });
}

// The tables are static and kept for the life of the type. Besides fit, predict, save and load,
// they register the byte conversions, __reduce__ for pickling (taking no arguments) and the
// analysis functions.
PyTypeObject* create_zun_type() {
    static PyMethodDef methods[] = {
        method_def(fit_spec(), fit),
        method_def(predict_spec(), predict),
        method_def(save_spec(), save),
        method_def(load_spec(), load),
        method_def(to_bytes_spec(), zun_to_bytes),
        method_def(from_bytes_spec(), zun_from_bytes),
        {"__reduce__", zun_reduce, METH_NOARGS, kReduceDoc},
        method_def(partial_dependence_spec(), compute_partial_dependence_function),
        method_def(first_order_partial_dependence_spec(), compute_first_order_partial_dependence_functions),
        method_def(ice_curves_spec(), compute_ice_curves),
        method_def(ice_predictions_spec(), compute_ice_predictions),
        method_def(contributions_spec(), compute_contributions),
        method_def(per_stage_feature_importance_spec(), compute_per_stage_feature_importance),
        method_def(aggregated_feature_importance_spec(), compute_aggregated_feature_importance),
        method_def(combined_feature_importance_spec(), compute_combined_feature_importance),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getters[] = {
        {"stage_predictors", get_stage_predictors, nullptr, "The model\'s stages, one new StagePredictor per stage in epoch order (copies on each access).", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // refuse_construction blocks calling ZUN() directly, so instances come only from wrap_zun.
    // dealloc_record<StageList> matches the record type the instance size below is computed from.
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<StageList>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getters},
        {0, nullptr},
    };
    // Each instance holds its StageList inside the object.
    zun_type = create_type("builtins.ZUN", sizeof(RecordObject<StageList>), slots);
    return zun_type;
}

// Moves the stages into a new instance; create_zun_type must have run first.
PyRef wrap_zun(StageList stages) { return wrap_record(zun_type, std::move(stages)); }

}  // namespace zun::py
