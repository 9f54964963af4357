#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "attrs.hpp"
#include "run_secrets.hpp"
#include "standalone.hpp"

namespace bremlo::standalone {

using namespace pybind11::literals;

namespace {

void log_failure(const char* step, py::handle exc) {
    kModule.log("error", "Reporter could not %s: %s", step, reason_of(exc), "exc_info"_a = exc_info_of(exc));
}

// Calls that undo a part-way start, newest first.  A failing undo is logged
// so that the failure of start itself is the one the caller sees.
class StartUndo {
   public:
    void push(const char* what, py::object target, const char* method) {
        steps_.push_back({what, std::move(target), method});
    }
    void run() {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            guard_ordinary([&] { it->target.attr(it->method)(); }, [&](py::object exc) { log_failure(it->what, exc); });
        }
    }

   private:
    struct Step {
        const char* what;
        py::object target;
        const char* method;
    };
    std::vector<Step> steps_;
};

void add_if(py::dict& args, const char* key, py::handle value) {
    if (truthy(value)) args[key] = value;
}

void start(py::object self, py::object result_id, py::object testbed, py::object clean_files, py::object submitter,
           py::object user, py::object cli, py::object host) {
    kModule.log("debug", "Creating instance of Reporter Server");
    StartUndo undo;
    try {
        self.attr("server") = kModule.global("ReportServer")("runtimedir"_a = self.attr("directory"));
        py::object server = self.attr("server");
        server.attr("start_server")();
        undo.push("stop the report server", server, "stop_server");
        self.attr("socketpath") = self.attr("server").attr("_socketpath");
        self.attr("client") = kModule.global("ReportClient")("socketpath"_a = self.attr("socketpath"));
        py::object client = self.attr("client");
        client.attr("connect")();
        undo.push("close the report client", client, "close");
        client.attr("enable_forked")();
        undo.push("leave forked mode", client, "disable_forked");

        py::dict suite_args;
        suite_args["id"] = "Purvane";
        suite_args["type"] = "CleanSuite";
        py::dict plugin_args;
        plugin_args["id"] = "Standalone-1";
        plugin_args["name"] = "Purvane";
        plugin_args["type"] = "Standalone";
        plugin_args["logfile"] = self.attr("logfile");
        add_if(suite_args, "id", result_id);
        add_if(suite_args, "testbed", testbed);
        add_if(plugin_args, "clean_files", clean_files);
        add_if(suite_args, "submitter", submitter);
        add_if(suite_args, "user", user);
        add_if(suite_args, "cli", cli);
        add_if(suite_args, "host", host);

        client.attr("start_testsuite")(**suite_args);
        client.attr("start_plugin")(**plugin_args);
    } catch (py::error_already_set&) {
        // No report server may outlive a start that failed.
        undo.run();
        throw;
    }
}

// The run's secrets, in every form they may take in text, to the server,
// which masks them in the report files as it writes them: the run
// directory is served and archived, and never holds one in clear.
void send_secrets(py::handle self) {
    if (!have_run_secrets()) return;
    self.attr("client").attr("add_secrets")(py::list(run_secret_forms()));
}

// Every step runs even when an earlier one fails, so that the client is
// closed and the server stopped; the first failure is raised at the end,
// unless a later step was interrupted: the interrupt is never lost.  The
// secrets go to the server just before the report is written, so that
// those registered since the start are masked too; without them no report
// is written.
void stop(py::object self) {
    static constexpr std::pair<const char*, const char*> kSteps[] = {
        {"client", "stop_plugin"},    {"client", "stop_testsuite"}, {"client", "generate_report"},
        {"client", "disable_forked"}, {"client", "close"},          {"server", "stop_server"},
    };
    std::optional<py::error_already_set> first;
    const char* first_step = nullptr;
    auto note = [&](const char* step, py::error_already_set& e) {
        if (!first) {
            first = e;
            first_step = step;
        } else if (!is_ordinary(e) && is_ordinary(*first)) {
            log_failure(first_step, first->value());
            first = e;
            first_step = step;
        } else {
            log_failure(step, e.value());
        }
    };
    for (const auto& [owner, method] : kSteps) {
        try {
            if (std::string_view(method) == "generate_report") send_secrets(self);
            self.attr(owner).attr(method)();
        } catch (py::error_already_set& e) {
            note(method, e);
        }
    }
    if (first) throw *first;
}

}  // namespace

void register_run_reporter(py::module_& /*m*/, ClassBuilder& c) {
    c.def(
        "__init__",
        [](py::object self, py::object directory, py::object logfile) {
            self.attr("directory") = directory;
            self.attr("logfile") = logfile;
            self.attr("server") = py::none();
            self.attr("client") = py::none();
        },
        py::arg("directory"), py::arg("logfile"));
    c.def("start", &start, py::arg("result_id") = py::none(), py::arg("testbed") = py::none(),
          py::arg("clean_files") = py::none(), py::arg("submitter") = py::none(), py::arg("user") = py::none(),
          py::arg("cli") = py::none(), py::arg("host") = py::none());
    c.def("stop", &stop);
    c.def("details", [](py::object self) -> py::object {
        py::object client = self.attr("client");
        if (client.is_none()) return py::none();
        return kModule.global("Explorer")(client);
    });
}

}  // namespace bremlo::standalone
