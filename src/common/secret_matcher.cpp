#include "secret_matcher.hpp"

#include <algorithm>
#include <numeric>

namespace bremlo {

SecretMatcher::SecretMatcher(const std::vector<Symbol>& symbols, const std::vector<std::size_t>& starts) {
    // The trie, built from the secrets in sorted order: each shares with the
    // one before it the path of their common start, so nodes come depth
    // first and each node's moves in the order of their symbols, and no
    // table of moves is needed while it grows.
    const std::size_t count = starts.empty() ? 0 : starts.size() - 1;
    auto begin = [&](std::size_t k) { return symbols.begin() + static_cast<std::ptrdiff_t>(starts[k]); };
    auto end = [&](std::size_t k) { return symbols.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]); };
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::lexicographical_compare(begin(a), end(a), begin(b), end(b));
    });
    std::vector<std::uint32_t> parent{0};
    std::vector<Symbol> via{0};
    std::vector<std::uint32_t> depth{0};
    std::vector<bool> ends{false};
    std::vector<std::uint32_t> path{0};  // the nodes of the secret before, from the root
    std::size_t previous = count;
    for (std::uint32_t k : order) {
        if (begin(k) == end(k)) continue;
        std::size_t shared = 0;
        if (previous != count) {
            auto [a, b] = std::mismatch(begin(previous), end(previous), begin(k), end(k));
            shared = static_cast<std::size_t>(b - begin(k));
        }
        path.resize(shared + 1);
        for (auto it = begin(k) + static_cast<std::ptrdiff_t>(shared); it != end(k); ++it) {
            parent.push_back(path.back());
            via.push_back(*it);
            depth.push_back(depth[path.back()] + 1);
            ends.push_back(false);
            path.push_back(static_cast<std::uint32_t>(parent.size() - 1));
        }
        ends[path.back()] = true;
        previous = k;
    }

    const std::size_t nodes = parent.size();
    edges_.assign(nodes + 1, 0);
    for (std::size_t node = 1; node < nodes; ++node) ++edges_[parent[node] + 1];
    for (std::size_t node = 0; node < nodes; ++node) edges_[node + 1] += edges_[node];
    edge_symbol_.resize(nodes - 1);
    edge_target_.resize(nodes - 1);
    {
        // Children were made in the order of their symbols.
        std::vector<std::uint32_t> fill(edges_.begin(), edges_.end() - 1);
        for (std::size_t node = 1; node < nodes; ++node) {
            std::uint32_t slot = fill[parent[node]]++;
            edge_symbol_[slot] = via[node];
            edge_target_[slot] = static_cast<std::uint32_t>(node);
        }
    }
    parent = {};
    via = {};

    root_.assign(kDirect, 0);
    for (std::uint32_t e = edges_[0]; e < edges_[1]; ++e) {
        if (edge_symbol_[e] < kDirect) root_[edge_symbol_[e]] = edge_target_[e];
    }

    // Failure links breadth first: a node's falls back to the longest
    // proper suffix of its text that is also a node.
    fail_.assign(nodes, 0);
    longest_.assign(nodes, 0);
    std::vector<std::uint32_t> queue;
    queue.reserve(nodes);
    queue.push_back(0);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        std::uint32_t node = queue[head];
        for (std::uint32_t e = edges_[node]; e < edges_[node + 1]; ++e) {
            std::uint32_t next = edge_target_[e];
            if (node != 0) fail_[next] = step(fail_[node], edge_symbol_[e]);
            longest_[next] = ends[next] ? depth[next] : longest_[fail_[next]];
            queue.push_back(next);
        }
    }
}

std::uint32_t SecretMatcher::child(std::uint32_t node, Symbol symbol) const {
    auto first = edge_symbol_.begin() + edges_[node];
    auto last = edge_symbol_.begin() + edges_[node + 1];
    auto it = std::lower_bound(first, last, symbol);
    if (it == last || *it != symbol) return kNone;
    return edge_target_[static_cast<std::size_t>(it - edge_symbol_.begin())];
}

}  // namespace bremlo
