// Finding many secrets in text at once: an Aho-Corasick automaton over the
// secrets' symbols (a text's code points, or bytes).  It is built once, in
// time linear in the secrets' total length, and reads each symbol of a text
// once, however many secrets there are: a lab with a password per device
// registers tens of thousands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace bremlo {

class SecretMatcher {
   public:
    using Symbol = std::uint32_t;
    // Half-open stretches [first, second) of a text, in symbol positions.
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

    // The secrets, one after another in `symbols`: secret k is
    // symbols[starts[k], starts[k + 1]).  Empty ones are ignored; a matcher
    // of none finds nothing.
    SecretMatcher(const std::vector<Symbol>& symbols, const std::vector<std::size_t>& starts);

    bool empty() const { return fail_.size() <= 1; }

    // The stretches of `text` (symbols read by read(i), 0 <= i < n) that
    // the secrets cover, in order.  Secrets that overlap are one stretch, so
    // that no part of the longer shows; secrets side by side stay two.
    template <typename Read>
    Spans cover(std::size_t n, Read&& read) const {
        Spans spans;
        if (empty()) return spans;
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < n; ++i) {
            state = step(state, static_cast<Symbol>(read(i)));
            std::uint32_t length = longest_[state];
            if (length == 0) continue;
            std::size_t first = i + 1 - length;
            while (!spans.empty() && spans.back().second > first) {
                first = std::min(first, spans.back().first);
                spans.pop_back();
            }
            spans.emplace_back(first, i + 1);
        }
        return spans;
    }

   private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    static constexpr Symbol kDirect = 256;  // the root's moves on symbols below this are a table

    std::uint32_t child(std::uint32_t node, Symbol symbol) const;

    std::uint32_t step(std::uint32_t state, Symbol symbol) const {
        while (true) {
            if (state == 0) {
                if (symbol < kDirect) return root_[symbol];
                std::uint32_t next = child(0, symbol);
                return next == kNone ? 0 : next;
            }
            std::uint32_t next = child(state, symbol);
            if (next != kNone) return next;
            state = fail_[state];
        }
    }

    // Node i's moves are edge_symbol_/edge_target_[edges_[i], edges_[i+1]),
    // sorted by symbol.
    std::vector<std::uint32_t> edges_;
    std::vector<Symbol> edge_symbol_;
    std::vector<std::uint32_t> edge_target_;
    std::vector<std::uint32_t> fail_;
    // The length of the longest secret that ends a text at this node.
    std::vector<std::uint32_t> longest_;
    std::vector<std::uint32_t> root_;
};

}  // namespace bremlo
