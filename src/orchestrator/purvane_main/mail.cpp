// The form in which a mail to the invoking user travels: within the mail
// protocol's line limit and the mail's size bound, whatever the texts it
// carries (a cleaner's error can be megabytes on one line).
#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>

#include "results.hpp"

namespace bremlo::purvane_main {

namespace {

// Octets in a line of a mail, its line end not counted (the mail protocol's
// limit; relays that enforce it refuse the mail).
constexpr size_t kMaxLineOctets = 998;

// The header lines of a text part in quoted-printable: every line of it is
// short, and readers show the text as it was.
constexpr const char* kQuotedPrintableHeaders =
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n";

// Characters set aside for the note of each cut piece, and taken off the
// budget beyond an overshoot, while the mail is fitted to its bound.
constexpr long long kNoteReserve = 512;
constexpr long long kFitMargin = 64;
constexpr int kFitRounds = 8;

// Octets of `text` once every line end is CRLF, as the relay receives it.
long long wire_octets(std::string_view text) {
    long long size = static_cast<long long>(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++size;
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) ++size;
    }
    return size;
}

bool has_long_line(std::string_view text) {
    size_t run = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            run = 0;
        } else if (++run > kMaxLineOctets) {
            return true;
        }
    }
    return false;
}

// `text` with every line end CRLF.
std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The message: the header lines, then the text.  A text with a line over
// the limit goes in quoted-printable; any other goes as it is.
py::str message_of(const py::str& head, const py::list& parts) {
    py::str text = py::str("\n\n").attr("join")(parts);
    std::string octets = str_of(text);
    if (!has_long_line(octets)) return str_format("{}\r\n{}", head, text);
    py::object encoded = import("binascii")
                             .attr("b2a_qp")(py::bytes(crlf_lines(octets)), py::arg("quotetabs") = false,
                                             py::arg("istext") = true, py::arg("header") = false);
    return str_format("{}{}\r\n{}", head, kQuotedPrintableHeaders, encoded.attr("decode")("ascii"));
}

// How many characters each cut piece keeps so that together they keep at
// most `budget`: a short piece whole, the others an equal share of the rest.
std::vector<long long> shares(const std::vector<long long>& lengths, long long budget) {
    std::vector<size_t> order(lengths.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lengths[a] < lengths[b]; });
    std::vector<long long> keep(lengths.size(), 0);
    long long left = std::max(budget, 0LL);
    auto count = static_cast<long long>(order.size());
    for (size_t i : order) {
        keep[i] = std::min(lengths[i], left / count);
        left -= keep[i];
        --count;
    }
    return keep;
}

// `text` cut to its first `keep` characters, followed by a line that says
// how much is missing and where the whole text is.
py::str cut_text(py::handle text, long long keep, long long length, py::handle where) {
    py::object head = text[py::slice(0, static_cast<py::ssize_t>(keep), 1)];
    return str_format("{}\n... [{} more characters not shown; the whole text is in {}]", head, length - keep, where);
}

}  // namespace

py::str mail_message(const py::str& head, const std::vector<MailPiece>& pieces, py::handle where, long long limit) {
    // Every character takes an octet at least: texts with more characters
    // than the bound are not put together whole only to be measured.
    auto characters = static_cast<long long>(py::len(head));
    py::list whole;
    for (const MailPiece& piece : pieces) {
        characters += static_cast<long long>(py::len(piece.text)) + 2;
        whole.append(piece.text);
    }
    py::object built;  // the whole message, once put together
    if (characters <= limit) {
        py::str message = message_of(head, whole);
        if (wire_octets(str_of(message)) <= limit) return message;
        built = message;
    }

    // The pieces that may be cut share what the others leave of the bound.
    std::vector<size_t> cuttable;
    std::vector<long long> lengths;
    py::list fixed_parts;
    for (size_t i = 0; i < pieces.size(); ++i) {
        fixed_parts.append(pieces[i].cuttable ? py::str("") : pieces[i].text);
        if (!pieces[i].cuttable) continue;
        cuttable.push_back(i);
        lengths.push_back(static_cast<long long>(py::len(pieces[i].text)));
    }
    if (cuttable.empty()) return built ? py::str(built) : message_of(head, whole);
    long long fixed = wire_octets(str_of(message_of(head, fixed_parts)));
    long long budget = limit - fixed - kNoteReserve * static_cast<long long>(cuttable.size());
    for (int round = 0;; ++round) {
        if (round == kFitRounds) budget = 0;
        std::vector<long long> keep = shares(lengths, budget);
        py::list parts;
        for (const MailPiece& piece : pieces) parts.append(piece.text);
        for (size_t j = 0; j < cuttable.size(); ++j) {
            if (keep[j] < lengths[j]) {
                parts[cuttable[j]] = cut_text(pieces[cuttable[j]].text, keep[j], lengths[j], where);
            }
        }
        py::str message = message_of(head, parts);
        long long size = wire_octets(str_of(message));
        // Pieces that are never cut (the summary table) may alone pass the
        // bound: the mail then holds them and the notes of the others.
        if (size <= limit || budget <= 0) return message;
        // Characters take one octet or several (more in quoted-printable):
        // the budget shrinks in the proportion the cut pieces overshot.
        long long taken = size - fixed;
        double room = static_cast<double>(std::max(limit - fixed, 0LL));
        long long scaled = taken > 0 ? static_cast<long long>(static_cast<double>(budget) * room / taken) : 0;
        budget = std::max(0LL, std::min(scaled, budget - 1) - kFitMargin);
    }
}

}  // namespace bremlo::purvane_main
