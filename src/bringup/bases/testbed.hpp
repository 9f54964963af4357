// Post-launch testbed processing of BringUpWorkerBase: shared helpers and
// the registration entries of its topic files.
#pragma once

#include <optional>
#include <utility>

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
void register_classification(py::module_& m, ClassBuilder& worker);  // classify.cpp
void register_interfaces(py::module_& m, ClassBuilder& worker);      // interfaces.cpp
void register_merge(py::module_& m, ClassBuilder& worker);           // merge.cpp
void register_processing(py::module_& m, ClassBuilder& worker);      // testbed.cpp
void register_readiness(py::module_& m, ClassBuilder& worker);       // readiness.cpp

// An item looked up with optional_item, passed on as it is; a missing one is
// noted on the module logger first, with `text` filled as str.format fills
// it.  Missing testbed content is expected and only ends the step at hand.
template <typename... Args>
std::optional<py::object> log_if_absent(std::optional<py::object> found, const char* level, const char* text,
                                        Args&&... args) {
    if (!found) kModule.log(level, str_format(text, std::forward<Args>(args)...));
    return found;
}

// Python's `a == b`, tested for truth.
bool eq(py::handle a, py::handle b);

// Items of a mapping, in mapping order, through its own items().
py::iterator items_of(py::handle mapping);

// copy.deepcopy(value).
py::object deep_copy(py::handle value);

// A dict, or any other mutable mapping.
bool is_mapping(py::handle value);

// Refuses an attribute that the orchestrator sets (testbed_config, ...)
// when it is not a mapping: TypeError naming the class, the attribute, what
// needs it and the shape it needs.
void expect_mapping(py::handle self, const char* attr, const char* needed_by, const char* shape);

// What the launched testbed is made from, for messages: "the launched
// testbed from <logical testbed file>, <testbed file>" (those given).
py::str launched_testbed_origin(py::handle self);

// The shape of testbed_config, for expect_mapping.
inline constexpr const char* kTestbedShape = "the actual testbed, with testbed:, devices: and topology: sections";

}  // namespace bremlo::bases::testbed
