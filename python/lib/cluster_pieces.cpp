#include "cluster_pieces.hpp"

#include "errors.hpp"
#include "record_object.hpp"
#include "zun_class.hpp"

namespace zun::py {

void add_cluster_pieces(PyObject* module) {
    static PyMethodDef functions[] = {
        method_def(fit_on_parts_spec(), fit_on_parts),
        {nullptr, nullptr, 0, nullptr},
    };
    if (PyModule_AddFunctions(module, functions) != 0) {
        throw PythonErrorSet{};
    }
}

}  // namespace zun::py
