// Shared declarations of the purvane_main module: the clean orchestrator
// (entry, construction, options, logging, bring-up and clean phases) and the
// run results (archive, uploads, e-mail).
#pragma once

#include "interop.hpp"

namespace bremlo::purvane_main {

namespace py = pybind11;

// The module's dotted name; its logger and its globals live under it.
inline constexpr const char* kModule = "bremlo.purvane.purvane_main";

// Bring-up and clean phases of PurvaneMain (phases.cpp).
void register_phases(py::module_& m, py::object cls);

// Archive, results and log-archive uploads, task tables, e-mails and
// process_exception (results.cpp).
void register_results(py::module_& m, py::object cls);

}  // namespace bremlo::purvane_main
