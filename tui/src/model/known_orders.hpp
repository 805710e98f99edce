// Every order seen since connecting, and what the orders table derives from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessmoor/records.hpp"

namespace tessmoor::tui {

// Every order seen since connecting, by order key. Changes only through upsert and clear, which
// count a version, so that what is derived from the whole table (its sorted rows, the realised
// P&L) is recomputed when the table changed and not on every idle pass.
class KnownOrders {
public:
    using Map = std::unordered_map<std::string, Order>;

    // Inserts a copy, or replaces the stored order when it differs; true when anything changed.
    bool upsert(const std::string& key, const Order& order);
    void clear();

    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    std::size_t count(const std::string& key) const { return map_.count(key); }
    const Order* find(const std::string& key) const;
    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }
    std::uint64_t version() const { return version_; }

private:
    Map map_;
    std::uint64_t version_ = 0;
};

// What the orders table derives from KnownOrders, kept for the version it was made from.
struct OrdersDerived {
    std::optional<std::uint64_t> version;
    std::vector<const Order*> rows;  // newest first
    std::unordered_map<std::string, std::size_t> row_of_key;
    std::unordered_map<std::string, double> pnl;
    // The positions the P&L was judged from (a position carried over from an earlier day is what
    // is held now less the day's fills): a change in one of them judges it again.
    std::map<std::string, std::optional<double>> held;
};

}  // namespace tessmoor::tui
