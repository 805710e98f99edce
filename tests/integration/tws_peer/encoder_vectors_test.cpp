// Our TWS encoder against the bytes an independent client (@stoqey/ib 1.6.10) sent for the same
// orders, cancels and market-data requests, field by field, at each server version the vectors were recorded at. The
// vectors are written by the peer check in this folder; this test needs neither node nor a network.
//
// Where the two clients may legitimately differ is where the independent client writes empty text
// for a value it was not given and an official client writes a default (0, -1, 2147483647): such
// fields are compared by meaning (empty = unset = the default), every other field exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tws/messages.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> fields_of(const std::string& payload) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < payload.size()) {
        auto nul = payload.find('\0', start);
        if (nul == std::string::npos) {
            out.push_back(payload.substr(start));
            break;
        }
        out.push_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

// Texts that mean "not given" for a placeOrder field the peer leaves empty. The fields a trader's
// order consists of (contract, action, quantity, type, prices, time in force, account, transmit)
// must be the very same text.
bool same_meaning(std::size_t index, const std::string& ours, const std::string& peer) {
    if (ours == peer) return true;
    const bool exact = (index >= 1 && index <= 27 && index != 2 && index != 6 && index != 25);
    if (exact) return false;
    static const std::set<std::string> unset = {"", "0", "-1", "2147483647", "1.7976931348623157E308"};
    return peer.empty() && unset.contains(ours);
}

struct Vector {
    std::string name;
    std::vector<std::string> fields;
};

std::vector<Vector> load(int version) {
    std::ifstream in(fs::path(TESSMOOR_PEER_VECTORS) / ("stoqey-ib-1.6.10-v" + std::to_string(version) + ".json"));
    if (!in) return {};
    auto j = json::parse(in);
    std::vector<Vector> out;
    for (const auto& m : j["messages"]) out.push_back({m["name"], m["fields"].get<std::vector<std::string>>()});
    return out;
}

class EncoderVectors : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(EncoderVectors, OrdersAndMarketDataRequestsMatchTheIndependentClient) {
    const int version = GetParam();
    auto vectors = load(version);
    ASSERT_EQ(vectors.size(), 10u) << "kept vectors for server version " << version;
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name + " at " + std::to_string(version));
        const auto& peer = v.fields;
        std::string ours_payload;
        namespace t = tessmoor::tws;
        if (peer[0] == "59" || peer[0] == "1" || peer[0] == "2") {
            // The market-data requests: every field the very same text.
            if (peer[0] == "59") {
                ours_payload = t::encode_req_market_data_type(std::stoi(peer[2]));
            } else if (peer[0] == "2") {
                ours_payload = t::encode_cancel_mkt_data(std::stoi(peer[2]));
            } else {
                t::Contract contract;
                contract.symbol = peer[4];
                contract.sec_type = peer[5];
                contract.exchange = peer[10];
                contract.currency = peer[12];
                auto encoded = t::encode_req_mkt_data(std::stoi(peer[2]), contract);
                ASSERT_TRUE(encoded.has_value());
                ours_payload = *encoded;
            }
            auto ours = fields_of(ours_payload);
            ASSERT_EQ(ours.size(), peer.size()) << "field count";
            for (std::size_t i = 0; i < peer.size(); ++i)
                EXPECT_EQ(ours[i], peer[i]) << "field " << i;
            continue;
        }
        if (peer[0] == "3") {
            // Rebuild the same order from what the peer sent.
            t::Contract contract;
            contract.symbol = peer[3];
            contract.sec_type = peer[4];
            contract.exchange = peer[9];
            contract.currency = peer[11];
            t::OrderRequest order;
            order.action = peer[16];
            order.total_quantity = std::stod(peer[17]);
            order.order_type = peer[18];
            if (!peer[19].empty()) order.limit_price = std::stod(peer[19]);
            order.tif = peer[21];
            order.account = peer[23];
            auto encoded = t::encode_place_order(version, std::stoi(peer[1]), contract, order);
            ASSERT_TRUE(encoded.has_value());
            ours_payload = *encoded;
        } else {
            const auto id = std::stoi(version >= 192 ? peer[1] : peer[2]);
            ours_payload = tessmoor::tws::encode_cancel_order(version, id);
        }
        auto ours = fields_of(ours_payload);
        ASSERT_EQ(ours.size(), peer.size()) << "field count";
        const bool place = peer[0] == "3";
        for (std::size_t i = 0; i < peer.size(); ++i)
            EXPECT_TRUE(place ? same_meaning(i, ours[i], peer[i]) : ours[i] == peer[i])
                << "field " << i << ": ours \"" << ours[i] << "\", independent client \"" << peer[i] << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(ServerVersions, EncoderVectors, ::testing::Values(176, 187, 193),
                         [](const auto& info) { return "v" + std::to_string(info.param); });
