// Finding many secrets in text at once: an Aho-Corasick automaton over the
// secrets' symbols (a text's code points, or bytes).  It reads each symbol
// of a text once, however many secrets there are: a lab with a password per
// device registers tens of thousands.
//
// The automaton holds no more than the first kDepth symbols of each secret,
// so that its size and the time to build it grow with the number of
// secrets and not with their length (20,000 passwords of a kilobyte are 20
// million symbols).  Where those first symbols are found, the rest of a
// longer secret is compared with the text in place, read from the secret
// itself: the matcher keeps views of the secrets, never copies.
#pragma once

#include <algorithm>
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

    // Symbols of a secret where they are stored: `length` units of `width`
    // bytes (1, 2 or 4) from `data`.  The storage must outlive the matcher.
    struct View {
        const void* data;
        std::size_t length;
        int width;

        Symbol at(std::size_t i) const {
            switch (width) {
                case 1: return static_cast<const std::uint8_t*>(data)[i];
                case 2: return static_cast<const std::uint16_t*>(data)[i];
                default: return static_cast<const std::uint32_t*>(data)[i];
            }
        }
    };

    // How many first symbols of a secret the automaton holds.
    static constexpr std::size_t kDepth = 16;

    // Empty secrets are ignored; a matcher of none finds nothing.
    explicit SecretMatcher(std::vector<View> secrets);

    bool empty() const { return fail_.size() <= 1; }

    // The stretches of `text` (symbols read by read(i), 0 <= i < n) that
    // the secrets cover, in order.  Secrets that overlap are one stretch, so
    // that no part of the longer shows; secrets side by side stay two.
    template <typename Read>
    Spans cover(std::size_t n, Read&& read) const {
        Spans spans;
        if (empty()) return spans;
        auto add = [&spans](std::size_t first, std::size_t last) {
            while (!spans.empty() && spans.back().second > first) {
                first = std::min(first, spans.back().first);
                last = std::max(last, spans.back().second);
                spans.pop_back();
            }
            spans.emplace_back(first, last);
        };
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < n; ++i) {
            state = step(state, static_cast<Symbol>(read(i)));
            if (long_at_[state] != long_at_[state + 1]) {
                // The first kDepth symbols of longer secrets end here: the
                // longest of them that the text goes on with.
                std::size_t first = i + 1 - kDepth;
                for (std::uint32_t k = long_at_[state]; k < long_at_[state + 1]; ++k) {
                    const View& secret = secrets_[long_[k]];
                    if (n - first < secret.length) continue;
                    std::size_t j = kDepth;
                    while (j < secret.length && secret.at(j) == static_cast<Symbol>(read(first + j))) ++j;
                    if (j == secret.length) {
                        add(first, first + j);
                        break;
                    }
                }
            }
            if (std::uint32_t length = longest_[state]; length != 0) add(i + 1 - length, i + 1);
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

    std::vector<View> secrets_;
    // Node i's moves are edge_symbol_/edge_target_[edges_[i], edges_[i+1]),
    // sorted by symbol.
    std::vector<std::uint32_t> edges_;
    std::vector<Symbol> edge_symbol_;
    std::vector<std::uint32_t> edge_target_;
    std::vector<std::uint32_t> fail_;
    // The length of the longest secret of at most kDepth symbols that ends
    // a text at this node.
    std::vector<std::uint32_t> longest_;
    // The secrets longer than kDepth whose first symbols are node i's:
    // long_[long_at_[i], long_at_[i+1]), the longest first.
    std::vector<std::uint32_t> long_at_;
    std::vector<std::uint32_t> long_;
    std::vector<std::uint32_t> root_;
};

}  // namespace bremlo
