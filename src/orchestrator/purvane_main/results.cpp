// Early-failure message, the error e-mail and the helpers that the run's
// results steps share.
#include "results.hpp"

#include "run_secrets.hpp"

namespace bremlo::purvane_main {

namespace {

constexpr const char* kShortMessage = "Purvane has failed at an early stage (main).\n{}";
constexpr const char* kLongMessage =
    "Purvane has failed at an early stage (main) with the following error:\r\n\r\n{}\n{}";

// Where the whole text of an error mail that had to be cut is kept.
constexpr const char* kWholeMessagePlace = "the run's log";

// The invoking user's name: USER, else the login name the system reports.
py::object invoking_user() {
    py::object user = import("os").attr("environ").attr("get")("USER");
    if (truthy(user)) return user;
    return login_name();
}

// The failure that process_exception describes: the given exception with
// its own traceback; the one being handled when something else is given.
py::tuple failure_parts(py::handle exception) {
    if (isinstance_of(exception, builtin("BaseException"))) {
        return py::make_tuple(builtin("type")(exception), exception, exception.attr("__traceback__"));
    }
    return import("sys").attr("exc_info")();
}

bool shown_plainly(py::handle exception, const std::string& text) {
    std::string cls_name = str_of(builtin("type")(exception).attr("__name__"));
    if (cls_name == "ArgsParseError") return true;
    if (text.find("ArgsParseError") != std::string::npos) return true;
    return isinstance_of(exception, kModule.global("FailedToCreateBringupWorker"));
}

py::object process_exception(py::object exception, py::object send_email) {
    py::tuple parts = failure_parts(exception);
    py::object pieces = kModule.global("format_exception")(parts[0], parts[1], parts[2]);
    py::str traceback_text = py::str("").attr("join")(pieces);
    std::string text = str_of(exception);

    py::str message =
        text.empty() ? str_format(kLongMessage, exception, traceback_text) : str_format(kShortMessage, traceback_text);

    if (shown_plainly(exception, text)) {
        py::object shown = mask_text(text_from(text));
        // A console that is gone (a closed terminal) takes nothing more: the
        // log has the text then, and the mail still goes out.
        guard_ordinary([&] { builtin("print")(shown); }, [&](py::object) { kModule.log("error", shown); });
    } else {
        kModule.log("error", message);
    }

    if (truthy(send_email)) {
        guard_ordinary([&] { kModule.global("send_email_to_user")(message); },
                       [](py::object) { kModule.log("error", "Failed to send email."); });
    }
    return message;
}

}  // namespace

std::string strip_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
}

void send_user_mail(const char* subject_template, const std::vector<MailPiece>& pieces, py::handle where) {
    std::string address = strip_crlf(str_of(str_format("{}@{}", invoking_user(), kModule.global("DOMAIN"))));
    py::object argv = import("sys").attr("argv");
    py::object program = import("os").attr("path").attr("basename")(argv[py::int_(0)]);
    std::string subject = strip_crlf(str_of(str_format(subject_template, program)));
    py::str from = escaped_text(text_from(address));
    py::str subject_text = escaped_text(text_from(subject));
    // Masked first: escaping would hide a secret's undecodable bytes from the
    // run secrets it is matched against.  A piece that is not text fails the
    // mail as joining it would.
    std::vector<MailPiece> shown;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!PyUnicode_Check(pieces[i].text.ptr())) {
            raise(builtin("TypeError"), str_of(str_format("sequence item {}: expected str instance, {} found", i,
                                                          builtin("type")(pieces[i].text).attr("__name__"))));
        }
        shown.push_back({escaped_text(mask_text(pieces[i].text)), pieces[i].cuttable});
    }
    py::str head = str_format("From: {}\r\nTo: {}\r\nSubject: {}\r\n", from, from, subject_text);
    auto limit = kModule.global("EMAIL_MAX_BYTES").cast<long long>();
    py::str body = mail_message(head, shown, escaped_text(mask_text(where)), limit);
    kModule.global("EmailMsg")(from, from, subject_text, body).attr("send")();
}

void register_results(py::module_& m, ClassBuilder& cls) {
    m.def("process_exception", &process_exception, py::arg("exception"), py::arg("send_email") = true,
          "Report a failure caught by the orchestrator and return its message.\n\n"
          "Call it while the failure is being handled.  The message is logged (or,\n"
          "for command-line and bring-up worker failures, the failure's text is\n"
          "printed) and, with send_email, mailed to the invoking user.");
    m.def(
        "send_email_to_user",
        [](py::object msg) {
            send_user_mail("{} Report -- Error", {{py::str(msg), true}}, py::str(kWholeMessagePlace));
        },
        py::arg("msg"), "Mail msg to the invoking user as the run's error report.");
    register_archive(cls);
    register_uploads(m, cls);
    register_report(cls);
}

}  // namespace bremlo::purvane_main
