// The run's matcher of secrets, for a process that has no registry of its
// own: the report server masks the report's texts with it.  It is here
// because this module is the lightest to load, and the server starts
// without the framework.
#include <memory>

#include "run_secrets.hpp"
#include "traceback.hpp"

namespace bremlo::traceback {

namespace {

struct TextMasker {
    std::unique_ptr<HeldMatcher> held;
};

constexpr const char* kMaskerDoc =
    "_SecretMasker(texts): called with a text, gives it with every stretch\n"
    "that the texts cover as \"***\" (overlapping ones as one); anything else\n"
    "comes back as it is.";

}  // namespace

void register_masker(py::module_& m) {
    py::class_<TextMasker>(m, "_SecretMasker", kMaskerDoc)
        .def(py::init([](py::iterable texts) { return TextMasker{matcher_of(texts, false)}; }), py::arg("texts"))
        .def(
            "__call__",
            [](const TextMasker& self, py::object text) -> py::object {
                if (!PyUnicode_Check(text.ptr())) return text;
                return masked_by(self.held->matcher, text);
            },
            py::arg("text"));
}

}  // namespace bremlo::traceback
