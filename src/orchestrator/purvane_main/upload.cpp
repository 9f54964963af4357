// The two uploads of a run's results: the results zip posted to the
// result-tracking service (with retries) and the run archive handed to the
// log-archive service.  The post-back token never reaches the log.
#include <algorithm>
#include <string>

#include "attrs.hpp"
#include "deadline.hpp"
#include "file_form.hpp"
#include "results.hpp"
#include "run_secrets.hpp"
#include "walks.hpp"

namespace bremlo::purvane_main {

namespace {

// Characters that can stand next to each other inside a token: an
// occurrence of the token within a longer run of them is other text.
constexpr const char* kTokenChars = R"([\w.~+/=-])";

// Why a results upload that was asked for is not made.
constexpr const char* kNoResults = "no run directory, so no results to upload";

// The most of a failing reply's body that reaches the log.
constexpr size_t kShownBodyChars = 4096;

// `text` from the peer (a reply body) with every whole occurrence of the
// post-back token masked, as sent and as given: a service may echo the
// credentials it refused.  Only the peer's part of a message is masked, and
// only where the token stands on its own, so a short token does not eat
// into other words.
py::str mask_echoed_token(py::handle text, py::handle header_value, py::handle token) {
    py::object re = import("re");
    py::str out = py::str(text);
    for (py::handle secret : {header_value, token}) {
        py::str value = py::str(secret);
        if (py::len(value) == 0) continue;
        py::object pattern = str_format("(?<!{0}){1}(?!{0})", kTokenChars, re.attr("escape")(value));
        out = re.attr("sub")(pattern, py::cpp_function([](py::object) { return py::str(std::string(kSecretMask)); }),
                             out);
    }
    return out;
}

// An Authorization value the HTTP client refuses (blank at its start, a
// line break, a character outside Latin-1) makes the client's error quote
// it; the attempt fails with a text of its own instead, so the token does
// not reach the log that way.
void check_header_value(py::handle value) {
    py::str text = py::str(value);
    bool bad = false;
    guard_ordinary([&] { text.attr("encode")("latin-1"); }, [&](py::object) { bad = true; });
    bad = bad || truthy(text.attr("__getitem__")(py::slice(0, 1, 1)).attr("isspace")()) || contains(text, "\r") ||
          contains(text, "\n");
    if (bad) raise(builtin("ValueError"), "the post-back token is not a valid Authorization header value");
}

// Bytes asked of a reply at a time while its body is read.
constexpr long long kReplyChunkBytes = 64 * 1024;

// A reply's body as read: at most the bound, and whether the peer had more.
struct ReplyBody {
    py::bytes data;
    bool cut = false;
};

// Reads the body of a streamed reply, up to `limit` bytes; what a peer sends
// beyond (a body that never ends included) is not read, so the run's memory
// does not depend on the service.  The reply is closed whatever happens.
ReplyBody read_reply_body(py::handle response, long long limit) {
    ReplyBody body;
    py::list chunks;
    try {
        long long got = 0;
        for (py::handle chunk : response.attr("iter_content")(py::arg("chunk_size") = kReplyChunkBytes)) {
            long long size = static_cast<long long>(py::len(chunk));
            if (got + size > limit) {
                chunks.append(chunk[py::slice(0, static_cast<py::ssize_t>(limit - got), 1)]);
                body.cut = true;
                break;
            }
            chunks.append(chunk);
            got += size;
        }
    } catch (...) {
        response.attr("close")();
        throw;
    }
    response.attr("close")();
    body.data = py::bytes("").attr("join")(chunks);
    return body;
}

// The body as text in the charset the reply names, else UTF-8; bytes that
// do not decode are replaced.
py::str reply_text(py::handle response, const ReplyBody& body) {
    py::object encoding = attr_or(response, "encoding", py::none());
    if (truthy(encoding)) {
        py::object text = guard_ordinary([&] { return body.data.attr("decode")(encoding, "replace"); },
                                         [](py::object) { return py::object(py::none()); });
        if (!text.is_none()) return text;
    }
    return body.data.attr("decode")("utf-8", "replace");
}

// A failing reply's body as the log shows it: the token masked, and at most
// its first characters, so that a service answering with megabytes does not
// fill the log on every attempt.
py::str shown_body(py::handle response, const ReplyBody& body, long long limit, py::handle header_value,
                   py::handle token) {
    // Masked before it is cut: a secret cut in two would escape the masking
    // of the log record.
    py::str text = mask_text(mask_echoed_token(reply_text(response, body), header_value, token));
    if (!body.cut && py::len(text) <= kShownBodyChars) return text;
    size_t shown = std::min(py::len(text), kShownBodyChars);
    py::object head = text.attr("__getitem__")(py::slice(0, static_cast<py::ssize_t>(shown), 1));
    py::str size =
        body.cut ? str_format("more than {} bytes", limit) : str_format("{} bytes in all", py::len(body.data));
    return str_format("{} ... [{}; the first {} characters are shown]", head, size, shown);
}

void wait_after_failed_attempt() {
    import("time").attr("sleep")(kModule.global("ZANDERY_UPLOAD_POST_FAILED_WAIT_SEC"));
}

// The link part of the success message; empty when the reply has none.
py::str zandery_link_text(const ReplyBody& body) {
    py::str text("");
    guard_ordinary(
        [&] {
            py::object link = import("json").attr("loads")(body.data).attr("get")("log_viewer_link");
            if (truthy(link)) text = str_format("  Log viewer link : {}", link);
        },
        [](py::object) {});
    return text;
}

// Only a 2xx reply is a success for the POST itself.  Redirects are not
// followed (the client would repeat the request as a GET without the
// results), so a 3xx reply is a failed attempt like any other non-OK one.
bool posted(py::handle response) {
    py::object status = response.attr("status_code");
    return status >= py::int_(200) && status < py::int_(300);
}

// One upload attempt.  Returns true on success; a non-OK reply is logged and
// followed by the wait.  Ordinary exceptions reach the caller.
bool zandery_attempt(py::object self, int attempt, py::dict headers, py::object zip, py::object token,
                     py::handle form_class) {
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
    for (auto item : headers) shown_headers[item.first] = py::str(std::string(kSecretMask));

    kModule.log("debug", str_format("Attempting upload for Zandery result {} ...", result_id));
    kModule.log("debug", str_format("data = {}", data));
    kModule.log("debug", str_format("auth_header = {}", shown_headers));

    py::object header_value = headers["Authorization"];
    check_header_value(header_value);
    py::object url = self.attr("result_postback_url");
    py::object timeout = kModule.global("ZANDERY_UPLOAD_TIMEOUT_SEC");
    auto reply_limit = kModule.global("ZANDERY_UPLOAD_MAX_REPLY_BYTES").cast<long long>();
    FileForm form = file_form(data);
    py::dict sent_headers = headers.attr("copy")();
    sent_headers["Content-Type"] = form.content_type;
    py::object response;
    ReplyBody body;
    {
        // The reply is streamed, so that its body is read within the
        // attempt's deadline and no further than its bound.
        ExchangeDeadline deadline(timeout);
        response = kModule.global("requests")
                       .attr("post")(url, py::arg("data") = form_class(form.head, zip, form.tail),
                                     py::arg("timeout") = timeout, py::arg("headers") = sent_headers,
                                     py::arg("allow_redirects") = false, py::arg("stream") = true);
        body = read_reply_body(response, reply_limit);
    }

    if (posted(response)) {
        kModule.log("info",
                    str_format("Zandery upload succeeded for result {}.{}", result_id, zandery_link_text(body)));
        return true;
    }
    kModule.log("warning",
                str_format("Zandery upload attempt {} : non-OK response {} : {}", attempt, response.attr("status_code"),
                           shown_body(response, body, reply_limit, header_value, token)));
    wait_after_failed_attempt();
    return false;
}

// `disk_full` receives the failure of an archive that a full disk stopped;
// the results zip does not need the disk and is posted all the same.
void post_results_zip(py::object self, py::dict headers, py::object zip, py::object token, py::handle form_class) {
    int attempts = kModule.global("ZANDERY_UPLOAD_MAX_CONSECUTIVE_RETRIES").cast<int>();
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        bool done = false;
        guard_ordinary([&] { done = zandery_attempt(self, attempt, headers, zip, token, form_class); },
                       [&](py::object err) {
                           kModule.log("warning",
                                       str_format("Zandery upload attempt #{} failed : {}.", attempt, reason_of(err)));
                           wait_after_failed_attempt();
                       });
        if (done) return;
    }
    raise(builtin("Exception"), "Zandery results upload failed.");
}

void upload_to_zandery(py::object self, py::object& disk_full, py::handle form_class) {
    guard_ordinary([&] { ensure_archive(self); },
                   [&](py::object err) {
                       if (!is_disk_full_error(err)) raise_obj(err);
                       disk_full = err;
                   });

    // A run without a post-back token has nothing to post, and builds no
    // results zip.
    py::object token = self.attr("result_postback_token");
    if (token.is_none()) raise(builtin("AttributeError"), "result_postback_token");
    py::dict headers;
    headers["Authorization"] = token.attr("replace")("\"", "");
    // Posted without the results the service would record a run that
    // delivered nothing; the upload was asked for, so the run fails.
    if (!has_run_directory(self)) {
        kModule.log("warning", str_format("Zandery upload for result {} skipped: {}.",
                                          builtin("getattr")(self, "result_id", py::none()), kNoResults));
        raise(builtin("Exception"), std::string("Zandery results upload not made: ") + kNoResults + ".");
    }
    // Built once, in a temporary file, and sent from it by every attempt.
    py::object zip = results_zip_file(self);
    try {
        post_results_zip(self, headers, zip, token, form_class);
    } catch (...) {
        guard_ordinary([&] { zip.attr("close")(); }, [](py::object) {});
        throw;
    }
    zip.attr("close")();
}

py::object upload_results_to_zandery_if_required(py::object self, py::handle form_class) {
    // A full disk at the archive still fails the step, once the results
    // have had their chance to be posted.
    py::object disk_full = py::none();
    try {
        upload_to_zandery(self, disk_full, form_class);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) {
            if (!disk_full.is_none()) raise_in_context(disk_full, e.value());
            throw;
        }
    }
    if (!disk_full.is_none()) raise_obj(disk_full);
    return py::none();
}

}  // namespace

py::object quilmo_viewer_link(py::handle response) {
    return guard_ordinary(
        [&]() -> py::object {
            py::object link = response.attr("json")().attr("get")("log_viewer_link");
            return py::isinstance<py::str>(link) && py::len(link) > 0 ? link : py::object(py::none());
        },
        [](py::object) -> py::object { return py::none(); });
}

namespace {

// Logs the outcome of a log-archive upload.  A successful reply without a
// log-viewer link is still a success.
void log_quilmo_response(py::handle response) {
    if (!truthy(response.attr("ok"))) {
        kModule.log("error", str_format("Could not upload to {} - got the following response:", response.attr("url")));
        kModule.log("error", str_format("{} - {}", response.attr("status_code"), response.attr("reason")));
        return;
    }
    py::object link = quilmo_viewer_link(response);
    if (link.is_none()) {
        kModule.log("info", kUploadedWithoutLink);
    } else {
        kModule.log("info", str_format("Log archive successfully uploaded to: {}", link));
    }
}

py::object upload_results_to_quilmo(py::object self) {
    ensure_archive(self);
    py::object response = py::none();
    bool failed = false;
    guard_ordinary([&] { response = kModule.global("upload_via_rest")(self.attr("archive_name")); },
                   [&](py::object err) {
                       kModule.log("warning",
                                   str_format("Quilmo log archive upload attempt failed: {}", reason_of(err)));
                       failed = true;
                   });
    if (failed) return py::none();
    log_quilmo_response(response);
    return response;
}

}  // namespace

void register_uploads(py::module_& m, ClassBuilder& cls) {
    py::object form_class = make_file_form_class(m);
    cls.def("upload_results_to_zandery_if_required",
            [form_class](py::object self) { return upload_results_to_zandery_if_required(self, form_class); });
    cls.def("upload_results_to_quilmo", &upload_results_to_quilmo);
}

}  // namespace bremlo::purvane_main
