/*
 * Stores orders by key and raises the version on a real change, so an identical order leaves
 * everything derived from the table valid.
 */
#include "known_orders.hpp"

namespace tessmoor::tui {

bool KnownOrders::upsert(const std::string& key, const Order& order) {
    auto [it, inserted] = map_.try_emplace(key, order);
    if (!inserted) {
        if (it->second == order) return false;
        it->second = order;
    }
    ++version_;
    return true;
}

void KnownOrders::clear() {
    map_.clear();
    ++version_;
}

// The pointer is into the map: a later upsert of that key changes what it shows, and clear leaves
// it dangling.
const Order* KnownOrders::find(const std::string& key) const {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

}  // namespace tessmoor::tui
