#pragma once
// The Python class ZUN: the boosted model, an ordered list of stages.
#include <Python.h>

#include <vector>

#include "arguments.hpp"
#include "grid_tensor/params.hpp"
#include "py_ref.hpp"
#include "stage_predictor.hpp"

namespace zun::py {

using StageList = std::vector<StagePredictor>;

PyTypeObject* create_zun_type();
PyRef wrap_zun(StageList stages);

// ZUN.fit's parameters, and the parameter records built from arguments
// bound to them (or to a spec that keeps their positions from "epochs" on,
// as the cluster pieces' do); ValueError for strategy names or values out
// of range.
const MethodSpec& fit_spec();
ZUNBoostedParams boosted_params(const Arguments& a);

// _zunmerak._fit_on_parts (private): ZUN.fit on given parts of the rows, as
// a cluster's partitions cut them, so a fit held apart can be checked
// against one in a single process.
const MethodSpec& fit_on_parts_spec();
PyObject* fit_on_parts(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace zun::py
