// Our TWS encoder against the bytes an independent client (@stoqey/ib 1.6.10) sent for the same
// orders (plain, stop, stop-limit, OCA member, bracket, replacement), cancels and market-data
// requests, field by field, at each server version the vectors were recorded at. The vectors are
// written by the peer check in this folder; this test needs neither node nor a network.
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

// Where ocaType stands: before server version 177 the deprecated faProfile field comes first.
std::size_t oca_type_index(int version) {
    return version < 177 ? 47 : 46;
}

// Texts that mean "not given" for a placeOrder field the peer leaves empty. The fields a trader's
// order consists of (contract, action, quantity, type, limit and stop prices, time in force, OCA
// group, account, transmit, parent id, OCA type) must be the very same text.
bool same_meaning(int version, std::size_t index, const std::string& ours, const std::string& peer) {
    if (ours == peer) return true;
    const bool exact =
        (index >= 1 && index <= 28 && index != 2 && index != 6 && index != 25) || index == oca_type_index(version);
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
    ASSERT_EQ(vectors.size(), 19u) << "kept vectors for server version " << version;
    std::set<std::string> names;
    for (const auto& v : vectors) names.insert(v.name);
    for (const char* shape : {"placeOrder STP", "placeOrder STP LMT", "placeOrder OCA member",
                              "placeOrder bracket parent", "placeOrder bracket target", "placeOrder bracket stop",
                              "placeOrder replacement of bracket parent", "placeOrder replacement of bracket stop"})
        EXPECT_TRUE(names.contains(shape)) << shape << " at " << version;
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
            for (std::size_t i = 0; i < peer.size(); ++i) EXPECT_EQ(ours[i], peer[i]) << "field " << i;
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
            if (!peer[20].empty()) order.aux_price = std::stod(peer[20]);
            order.tif = peer[21];
            order.oca_group = peer[22];
            order.account = peer[23];
            order.transmit = peer[27] == "1";
            if (!peer[28].empty()) order.parent_id = std::stoi(peer[28]);
            const auto& oca_type = peer[oca_type_index(version)];
            if (!oca_type.empty()) order.oca_type = std::stoi(oca_type);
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
            EXPECT_TRUE(place ? same_meaning(version, i, ours[i], peer[i]) : ours[i] == peer[i])
                << "field " << i << ": ours \"" << ours[i] << "\", independent client \"" << peer[i] << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(ServerVersions, EncoderVectors, ::testing::Values(176, 187, 193),
                         [](const auto& info) { return "v" + std::to_string(info.param); });
