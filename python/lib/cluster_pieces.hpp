#pragma once
// The private pieces a fit on a cluster is made of: what a worker keeps of a
// partition, what the driver reduces with, and the one-process fit on given
// parts to check them against. Names start with an underscore; they are no
// part of the public interface.
#include <Python.h>

namespace zun::py {

// Adds the cluster fit's private classes and functions to the module.
void add_cluster_pieces(PyObject* module);

}  // namespace zun::py
