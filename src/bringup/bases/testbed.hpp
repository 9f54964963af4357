// Post-launch testbed processing of BringUpWorkerBase: shared helpers and
// the registration entries of its topic files.
#pragma once

#include <string>

#include "attrs.hpp"
#include "bases.hpp"

namespace bremlo::bases::testbed {

namespace py = pybind11;

// Sections of a testbed mapping.
inline constexpr const char* kTestbed = "testbed";
inline constexpr const char* kDevices = "devices";
inline constexpr const char* kTopology = "topology";
inline constexpr const char* kInterfaces = "interfaces";

// Each topic file attaches its methods to the worker class.
void register_classification(ClassBuilder& worker);  // classify.cpp
void register_interfaces(ClassBuilder& worker);      // interfaces.cpp
void register_merge(ClassBuilder& worker);           // merge.cpp
void register_processing(ClassBuilder& worker);      // testbed.cpp
void register_readiness(ClassBuilder& worker);       // readiness.cpp

// Log one message, filled as str.format fills it, on the module logger.
template <typename... Args>
void say(const char* level, const char* text, Args&&... args) {
    log_at(level, format(text, std::forward<Args>(args)...));
}

// True when the error is a KeyError (or one of the given further types).
bool is_key_error(const py::error_already_set& e);
bool is_key_or_type_error(const py::error_already_set& e);

// Python's `a == b`, tested for truth.
bool eq(py::handle a, py::handle b);

// Items of a mapping, in mapping order, through its own items().
py::iterator items_of(py::handle mapping);

// copy.deepcopy(value).
py::object deep_copy(py::handle value);

}  // namespace bremlo::bases::testbed
