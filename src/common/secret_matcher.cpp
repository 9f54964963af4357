#include "secret_matcher.hpp"

#include <numeric>

namespace bremlo {

SecretMatcher::SecretMatcher(std::vector<View> secrets) : secrets_(std::move(secrets)) {
    // The trie of the secrets' first kDepth symbols, built in their sorted
    // order: each shares with the one before it the path of their common
    // start, so nodes come depth first and each node's moves in the order of
    // their symbols, and no table of moves is needed while it grows.
    auto head = [&](std::uint32_t k) { return std::min(secrets_[k].length, kDepth); };
    std::vector<std::uint32_t> order;
    order.reserve(secrets_.size());
    for (std::uint32_t k = 0; k < secrets_.size(); ++k) {
        if (secrets_[k].length != 0) order.push_back(k);
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        std::size_t n = std::min(head(a), head(b));
        for (std::size_t i = 0; i < n; ++i) {
            Symbol x = secrets_[a].at(i), y = secrets_[b].at(i);
            if (x != y) return x < y;
        }
        return head(a) < head(b);
    });
    std::vector<std::uint32_t> parent{0};
    std::vector<Symbol> via{0};
    std::vector<std::uint32_t> depth{0};
    std::vector<bool> ends{false};
    std::vector<std::uint32_t> path{0};                           // the nodes of the secret before, from the root
    std::vector<std::pair<std::uint32_t, std::uint32_t>> longer;  // (node, secret) of the long ones
    bool first = true;
    std::uint32_t previous = 0;
    for (std::uint32_t k : order) {
        std::size_t shared = 0;
        if (!first) {
            std::size_t n = std::min(head(previous), head(k));
            while (shared < n && secrets_[previous].at(shared) == secrets_[k].at(shared)) ++shared;
        }
        first = false;
        path.resize(shared + 1);
        for (std::size_t i = shared; i < head(k); ++i) {
            parent.push_back(path.back());
            via.push_back(secrets_[k].at(i));
            depth.push_back(depth[path.back()] + 1);
            ends.push_back(false);
            path.push_back(static_cast<std::uint32_t>(parent.size() - 1));
        }
        if (secrets_[k].length <= kDepth) {
            ends[path.back()] = true;
        } else {
            longer.emplace_back(path.back(), k);
        }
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

    // The long secrets by node, the longest first: the first one that the
    // text goes on with is the longest found there.
    std::sort(longer.begin(), longer.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return secrets_[a.second].length > secrets_[b.second].length;
    });
    long_at_.assign(nodes + 1, 0);
    long_.reserve(longer.size());
    for (auto [node, k] : longer) {
        ++long_at_[node + 1];
        long_.push_back(k);
    }
    for (std::size_t node = 0; node < nodes; ++node) long_at_[node + 1] += long_at_[node];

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
    for (std::size_t at = 0; at < queue.size(); ++at) {
        std::uint32_t node = queue[at];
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
