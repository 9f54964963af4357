/*
 * Gives PurvaneDeviceReporter its members: a "Device" section record sent on start and stop,
 * details and extras passed on, and child reporters made for nested sections. Each send first
 * reads the reporter's "client" through client_of, and when that read fails the call sends nothing
 * and raises nothing. The child factory links the section to this reporter's section whether or
 * not a client exists.
 */
#include <optional>

#include "reporter.hpp"

namespace bremlo::device_reporter {

using namespace pybind11::literals;

namespace {

// The report client, when records are being sent.  Any failure to read it
// means "no client" and leaves no error behind.
std::optional<py::object> client_of(py::handle self) {
    // A read that fails in the way guard_ordinary catches turns into an empty optional, which
    // callers treat as "no client".
    return guard_ordinary([&] { return std::optional<py::object>(self.attr("client")); },
                          [](py::object) { return std::optional<py::object>(); });
}

py::object type_name(py::handle obj) { return py::type::of(obj).attr("__name__"); }

// One child-reporter factory, registered under four names: the harness asks
// for a reporter per kind of section, and all of them hang off the device.
py::object child_reporter(py::object self, py::object section) {
    // The parent is set before the client check, so a section is linked even when no reporter is
    // returned for it.
    section.attr("parent") = self.attr("section");
    if (!client_of(self)) return py::none();
    return kModule.global("SectionReporter")(section, "parent"_a = self);
}

}  // namespace

void register_device_reporter(py::module_& /*m*/, ClassBuilder& c) {
    c.def_property("logfile", [](py::object self) { return self.attr("section").attr("logfile"); });

    // Accepts a section and sends nothing.
    c.def(
        "taskresults", [](py::object, py::object) { return py::none(); }, py::arg("section"));

    c.def("start", [](py::object self) {
        py::dict kw;
        kw["type"] = "Device";
        py::object section = self.attr("section");
        kw["id"] = text_form(section.attr("uid"));
        kw["cleaner"] = type_name(section.attr("cleaner"));
        kw["logfile"] = section.attr("logfile");
        py::object doc = section.attr("cleaner").attr("__doc__");
        // A cleaner with no docstring or an empty one gets no "description" key.
        if (truthy(doc)) kw["description"] = text_form(doc);
        if (auto client = client_of(self)) client->attr("start_section")(**kw);
    });

    c.def(
        "stop",
        [](py::object self, py::object, py::object, py::object) {
            py::dict kw;
            py::object section = self.attr("section");
            kw["result"] = section.attr("result");
            auto clean = optional_attr(section.attr("device"), "clean");
            // The key is sent only when the device has a "clean" attribute and its value is
            // truthy.
            if (clean && truthy(*clean)) kw["device_clean"] = *clean;
            if (auto client = client_of(self)) client->attr("stop_section")(**kw);
        },
        py::arg("exc_type") = py::none(), py::arg("exc_value") = py::none(), py::arg("traceback") = py::none());

    c.def(
        "add_detail",
        [](py::object self, py::object detail) {
            if (auto client = client_of(self)) client->attr("add_detail")("detail"_a = detail);
        },
        py::arg("detail"));

    c.def("add_extra", [](py::object self, py::kwargs kwargs) {
        if (auto client = client_of(self)) client->attr("add_extra")(**kwargs);
    });

    // The harness asks for a reporter per kind of section, so one factory serves all four names.
    for (const char* name : {"testcase", "section", "steps", "child"}) {
        c.def(name, &child_reporter, py::arg("section"));
    }
}

}  // namespace bremlo::device_reporter
