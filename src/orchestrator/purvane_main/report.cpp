// The task result tables read back from the run's reporter, and the run
// report e-mail built from them.
#include "results.hpp"
#include "run_secrets.hpp"

namespace bremlo::purvane_main {

namespace {

constexpr int kRowNameLimit = 70;
constexpr const char* kNoLink = "Failed to upload Quilmo log";

py::str text_or_empty(const py::list& parts) {
    py::str joined = py::str("\n").attr("join")(parts);
    return py::len(joined) == 0 ? py::str(kEmptyTable) : joined;
}

py::object generate_task_email_reports(py::object self) {
    py::object reporter = self.attr("reporter");
    py::object explorer = truthy(reporter) ? reporter.attr("details")() : py::object(py::none());

    py::list rows;
    py::list trees;
    // Without a started reporter there is nothing recorded to show.
    if (!explorer.is_none()) {
        py::object tree_node = kModule.global("TreeNode");
        py::object build_report_tree = kModule.global("build_report_tree");
        py::object row = kModule.global("TEST_RESULT_ROW");
        py::object shortener = kModule.global("str_shortener");
        for (py::handle task : explorer.attr("tasks")) {
            py::str label = str_format("{}: {}", task.attr("id"), task.attr("name"));
            py::object node = tree_node(label);
            for (py::handle section : task.attr("sections")) {
                // Masked before it is cut: half a secret is no longer found.
                py::object name = shortener(mask_text(str_format("{}.{}", label, section.attr("id"))), kRowNameLimit);
                py::object result = py::str(section.attr("result")).attr("upper")();
                rows.append(row.attr("format")(py::arg("name") = name, py::arg("result") = result,
                                               py::arg("max_len") = kRowNameLimit));
                build_report_tree(section, node);
            }
            trees.append(node);
        }
    }
    self.attr("task_summary") = text_or_empty(rows);
    py::list tree_texts;
    for (py::handle tree : trees) tree_texts.append(py::str(tree));
    self.attr("task_details") = text_or_empty(tree_texts);
    return py::none();
}

// What the mail says of the log-archive upload: the log viewer link, or,
// as the log says, that the upload succeeded without one (a reply that is
// not JSON, or not a mapping, included); the failure text only for a reply
// that tells of a failure.
py::object quilmo_link(py::handle response) {
    // The response tests true here; one without `ok` tells no failure.
    bool ok = guard_ordinary([&] { return truthy(attr_or(response, "ok", py::bool_(true))); },
                             [](py::object) { return false; });
    if (!ok) return py::str(kNoLink);
    py::object link = quilmo_viewer_link(response);
    return link.is_none() ? py::object(py::str(kUploadedWithoutLink)) : link;
}

// Where the whole text of a cut piece of the report mail is kept: the run
// directory (the log and the report) and its archive.
py::str whole_text_place(py::object self) {
    py::object run_dir = attr_or(self, "runinfo_dir", py::none());
    bool kept = truthy(run_dir) && !truthy(attr_or(self, "no_logdir", py::none()));
    py::object archive = attr_or(self, "archive_name", py::none());
    if (kept && truthy(archive)) return str_format("the run directory {} and its archive {}", run_dir, archive);
    if (kept) return str_format("the run directory {}", run_dir);
    if (truthy(archive)) return str_format("the archive {}", archive);
    return py::str("the run's log");
}

// A task table for the mail; one that was never built reads as empty.
py::object table(py::object self, const char* name) {
    py::object value = builtin("getattr")(self, name, py::none());
    return value.is_none() ? py::object(py::str(kEmptyTable)) : value;
}

py::object send_detailed_clean_email_report_to_user(py::object self, py::object resp, py::object msg) {
    py::object banner = kModule.global("banner");
    py::object quilmo_banner = banner("Quilmo URL");
    py::object exception_banner = banner("!!! Plugin Exceptions !!!");
    py::object details_banner = banner("Task Result Details");
    py::object summary_banner = banner("Task Result Summary");

    bool has_response = truthy(resp);
    py::object link = has_response ? quilmo_link(resp) : py::object(py::none());
    bool has_message = truthy(msg);
    // Without the log-archive module no upload was ever tried, so the mail
    // reads as for a run with uploads disabled.
    bool uploads_off = truthy(self.attr("no_upload")) || !truthy(kModule.global("INTERNAL"));

    py::object summary = table(self, "task_summary");
    py::object details = table(self, "task_details");
    py::object error_body = kModule.global("ERROR_BODY");

    // The summary table lists every device and is never cut; the texts of
    // any length (the message, the link, the details) give way when the
    // mail would be too large.
    std::vector<MailPiece> pieces;
    auto add = [&pieces](std::initializer_list<py::object> items) {
        for (const py::object& item : items) pieces.push_back({item, false});
    };
    auto add_long = [&pieces](const py::object& item) { pieces.push_back({item, true}); };
    auto add_tables = [&] {
        add({summary_banner, summary, details_banner});
        add_long(details);
    };

    if (uploads_off) {
        if (has_message) {
            add({exception_banner});
            add_long(msg);
        }
        add_tables();
    } else if (!has_message && has_response) {
        add({quilmo_banner});
        add_long(link);
        add_tables();
    } else if (!has_response) {
        add({error_body});
        if (has_message) {
            add({exception_banner});
            add_long(msg);
        } else {
            add_tables();
        }
    } else {
        add({quilmo_banner});
        add_long(link);
        add({exception_banner});
        add_long(msg);
        add_tables();
    }

    send_user_mail(has_message ? "{} Report -- Error" : "{} Report", pieces, whole_text_place(self));
    return py::none();
}

}  // namespace

void register_report(ClassBuilder& cls) {
    cls.def("generate_task_email_reports", &generate_task_email_reports);
    cls.def("send_detailed_clean_email_report_to_user", &send_detailed_clean_email_report_to_user,
            py::arg("resp") = py::none(), py::arg("msg") = py::none());
}

}  // namespace bremlo::purvane_main
