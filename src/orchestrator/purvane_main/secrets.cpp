// Keeping the post-back and viewer tokens out of logs and records.
#include <array>
#include <cctype>

#include "purvane_main.hpp"

namespace bremlo::purvane_main {

namespace {

constexpr std::array<std::string_view, 4> kSecretOptions = {
    "-result_postback_token",
    "--result-postback-token",
    "-watchdeck_callback_token",
    "--watchdeck-callback-token",
};

constexpr std::string_view kMask = "***";

bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

}  // namespace

bool is_secret_option(std::string_view word) {
    for (auto option : kSecretOptions) {
        if (word == option) return true;
    }
    return false;
}

std::vector<std::string> mask_secret_args(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    out.reserve(argv.size());
    bool in_value = false;  // after a secret option, until the next option word
    for (const auto& word : argv) {
        std::string_view w(word);
        if (in_value && !looks_like_option(w)) {
            out.emplace_back(kMask);
            continue;
        }
        in_value = false;
        auto eq = w.find('=');
        if (eq != std::string_view::npos && is_secret_option(w.substr(0, eq))) {
            out.emplace_back(std::string(w.substr(0, eq + 1)) + std::string(kMask));
            continue;
        }
        if (is_secret_option(w)) in_value = true;
        out.push_back(word);
    }
    return out;
}

std::vector<std::string> current_argv() {
    std::vector<std::string> argv;
    for (auto item : import("sys").attr("argv")) argv.push_back(str_of(item));
    return argv;
}

std::string program_name() {
    py::list argv = import("sys").attr("argv");
    if (argv.empty()) return {};
    std::string path = str_of(argv[0]);
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace bremlo::purvane_main

namespace bremlo::purvane_main {

namespace {

bool names_secret(py::handle key) {
    if (!py::isinstance<py::str>(key)) return false;
    std::string k = str_of(key);
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view word : {"password", "secret", "token"}) {
        if (k.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

py::object masked_for_log(py::handle value) {
    py::object abc = import("collections.abc");
    if (isinstance_of(value, abc.attr("Mapping"))) {
        py::dict out;
        for (auto item : value.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            out[kv[0]] = names_secret(kv[0]) ? py::object(py::str(std::string(kMask))) : masked_for_log(kv[1]);
        }
        return out;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        py::list out;
        for (auto item : value) out.append(masked_for_log(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// A copy that holds no secret stays byte for byte the user's file; one that
// does is written again from its content with those values masked (its
// comments and layout are not kept).  A file that is not YAML is left as
// it is: loading it fails the run anyway.
void mask_secrets_in_copy(py::handle path) {
    py::object io = import("io");
    py::object yaml = import("yaml");
    auto with_file = [&](const char* mode, auto&& body) {
        py::object fh = io.attr("open")(path, mode, py::arg("encoding") = "utf-8");
        try {
            body(fh);
        } catch (...) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
    };
    py::object content;
    try {
        with_file("r", [&](py::object fh) { content = yaml.attr("safe_load")(fh); });
    } catch (py::error_already_set& e) {
        if (e.matches(yaml.attr("YAMLError")) || e.matches(PyExc_UnicodeDecodeError)) return;
        throw;
    }
    py::object masked = masked_for_log(content);
    if (masked.equal(content)) return;
    with_file("w", [&](py::object fh) {
        yaml.attr("safe_dump")(masked, fh, py::arg("default_flow_style") = false, py::arg("sort_keys") = false);
    });
}

}  // namespace bremlo::purvane_main
