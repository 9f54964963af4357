// The two uploads of a run's results: the results zip posted to the
// result-tracking service (with retries) and the run archive handed to the
// log-archive service.  The post-back token never reaches the log.
#include <string>

#include "results.hpp"

namespace bremlo::purvane_main {

namespace {

constexpr const char* kMask = "***";

// `text` with every occurrence of the token (as given, and as sent without
// its double quotes) replaced by the mask.
py::str mask_token(py::handle text, py::handle token) {
    py::str out = py::str(text);
    if (token.is_none()) return out;
    py::str raw = py::str(token);
    py::str unquoted = raw.attr("replace")("\"", "");
    for (py::str secret : {raw, unquoted}) {
        if (py::len(secret) > 0) out = out.attr("replace")(secret, kMask);
    }
    return out;
}

void wait_after_failed_attempt() { import("time").attr("sleep")(global("ZANDERY_UPLOAD_POST_FAILED_WAIT_SEC")); }

// The link part of the success message; empty when the reply has none.
py::str zandery_link_text(py::handle response) {
    py::str text("");
    guard_ordinary(
        [&] {
            py::object link = response.attr("json")().attr("get")("log_viewer_link");
            if (truthy(link)) text = fmt("  Log viewer link : {}", link);
        },
        [](py::object) {});
    return text;
}

// One upload attempt.  Returns true on success; a non-OK reply is logged and
// followed by the wait.  Ordinary exceptions reach the caller.
bool zandery_attempt(py::object self, int attempt, py::dict headers, py::dict files, py::object token) {
    py::object time_mod = import("time");
    py::object seconds = import("calendar").attr("timegm")(time_mod.attr("gmtime")());

    // Both identifiers are optional: one the run was not given is left out
    // of the form rather than failing the upload.
    py::object getattr = builtin("getattr");
    py::object result_id = getattr(self, "result_id", py::none());
    py::dict data;
    data["result_id"] = result_id;
    data["related_id"] = getattr(self, "related_id", py::none());
    data["time_stamp"] = py::str(seconds);

    py::dict shown_headers;
    for (auto item : headers) shown_headers[item.first] = py::str(kMask);

    py::object log = logger();
    log.attr("debug")(fmt("Attempting upload for Zandery result {} ...", result_id));
    log.attr("debug")(mask_token(fmt("data = {}", data), token));
    log.attr("debug")(fmt("auth_header = {}", shown_headers));

    py::object response =
        global("requests")
            .attr("post")(self.attr("result_postback_url"), py::arg("data") = data, py::arg("files") = files,
                          py::arg("timeout") = global("ZANDERY_UPLOAD_TIMEOUT_SEC"), py::arg("headers") = headers);

    if (response.attr("status_code").cast<py::object>() < py::int_(400)) {
        log.attr("info")(fmt("Zandery upload succeeded for result {}.{}", result_id, zandery_link_text(response)));
        return true;
    }
    log.attr("warning")(mask_token(fmt("Zandery upload attempt {} : non-OK response {} : {}", attempt,
                                       response.attr("status_code"), response.attr("text")),
                                   token));
    wait_after_failed_attempt();
    return false;
}

void upload_to_zandery(py::object self) {
    ensure_archive(self);
    py::object content = self.attr("get_results_zipfile_content")();

    // A run without a post-back token has nothing to post.
    py::object token = self.attr("result_postback_token");
    if (token.is_none()) raise(builtin("AttributeError"), "result_postback_token");
    py::dict headers;
    headers["Authorization"] = token.attr("replace")("\"", "");
    py::dict files;
    files["archive"] = content;

    int attempts = global("ZANDERY_UPLOAD_MAX_CONSECUTIVE_RETRIES").cast<int>();
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        bool done = false;
        guard_ordinary([&] { done = zandery_attempt(self, attempt, headers, files, token); },
                       [&](py::object err) {
                           logger().attr("warning")(
                               mask_token(fmt("Zandery upload attempt #{} failed : {}.", attempt, err), token));
                           wait_after_failed_attempt();
                       });
        if (done) return;
    }
    raise(builtin("Exception"), "Zandery results upload failed.");
}

py::object upload_results_to_zandery_if_required(py::object self) {
    try {
        upload_to_zandery(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    return py::none();
}

// Logs the outcome of a log-archive upload.  A successful reply without a
// log-viewer link is still a success.
void log_quilmo_response(py::handle response) {
    py::object log = logger();
    if (!truthy(response.attr("ok"))) {
        log.attr("error")(fmt("Could not upload to {} - got the following response:", response.attr("url")));
        log.attr("error")(fmt("{} - {}", response.attr("status_code"), response.attr("reason")));
        return;
    }
    py::object link = py::none();
    guard_ordinary([&] { link = response.attr("json")().attr("get")("log_viewer_link"); },
                   [](py::object) {});
    if (truthy(link)) {
        log.attr("info")(fmt("Log archive successfully uploaded to: {}", link));
    } else {
        log.attr("info")("Log archive successfully uploaded; the reply holds no log viewer link.");
    }
}

py::object upload_results_to_quilmo(py::object self) {
    ensure_archive(self);
    py::object response = py::none();
    bool failed = false;
    guard_ordinary([&] { response = global("upload_via_rest")(self.attr("archive_name")); },
                   [&](py::object err) {
                       logger().attr("warning")(fmt("Quilmo log archive upload attempt failed: {}", err));
                       failed = true;
                   });
    if (failed) return py::none();
    log_quilmo_response(response);
    return response;
}

}  // namespace

void register_uploads(py::object cls) {
    ClassBuilder c(cls);
    c.def("upload_results_to_zandery_if_required", &upload_results_to_zandery_if_required);
    c.def("upload_results_to_quilmo", &upload_results_to_quilmo);
}

}  // namespace bremlo::purvane_main
