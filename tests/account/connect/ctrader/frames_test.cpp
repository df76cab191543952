// Every request frame byte for byte, from the request table.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "account/protocol/ctrader_orders/ctrader_order_frames.hpp"

namespace zz::ctrader {
namespace {

// Two digits per byte keep leading zeros, so 0x08 becomes "08" and each byte of a frame stays at a
// fixed place in the expected string.
std::string hex(const Frame& f) {
    std::string out;
    for (auto b : f) out += fmt::format("{:02x}", b);
    return out;
}

// A frame is a four-byte big-endian length, then an envelope: payload type in field 1, payload in
// field 2 and, for requests that carry one, an id in field 3. In "ping", 0000000b announces 11
// bytes, 08b810 is type 2104 (0x38 + 0x10 * 128), 1200 is an empty payload and 1a0470696e67 is the
// four-letter id "ping".
TEST(CTraderRequestFrames, GoldenBytes) {
    struct Case {
        const char* name;
        // Wrapping each call in a function without parameters lets builders with different
        // argument lists share one table; the frame is built only when the loop reaches its row.
        std::function<Frame()> build;
        const char* hex;
    };
    // Numbers are varints, low seven bits first: volume 100000 is a08d06, that is 32 + 13 * 128 +
    // 6 * 16384. Prices are eight-byte little-endian doubles, so 1.1 ends in f13f. Lists repeat
    // the tag for each element: ids 1 and 300 give 1801 18ac02. Absent and empty differ: the first
    // order's empty string is written as 6a00, while the market order's nullopt leaves no trace. A
    // zero account is still written, as 1000.
    const std::vector<Case> cases = {
        {"heartbeat", [] { return build_heartbeat_event(); }, "0000000408331200"},
        {"ping", [] { return build_version_req(); }, "0000000b08b81012001a0470696e67"},
        {"app auth", [] { return build_app_auth_req("cid", "sec"); },
         "0000001908b410120a12036369641a037365631a086170705f61757468"},
        {"account auth", [] { return build_account_auth_req(7, "tok"); },
         "0000001708b610120710071a03746f6b1a09616363745f61757468"},
        {"new order, every field",
         [] { return build_new_order_req(7, 1, 2, 2, 100000, 1.1, 1.2, 1.0, 1.3, std::string(), "req_1"); },
         "0000004608ba10123a100718012002280230a08d06399a9999999999f13f41333333333333f33f59000000000000f03f61cdcc"
         "ccccccccf43f6a009201057265715f311a057265715f31"},
        // The request's id is its client order id too (field 18).
        {"new order, market",
         [] { return build_new_order_req(7, 1, 1, 1, 100000, {}, {}, {}, {}, std::nullopt, "req_2"); },
         "0000002008ba101214100718012001280130a08d069201057265715f321a057265715f32"},
        {"cancel", [] { return build_cancel_order_req(7, 9, "req_cancel_9_1"); },
         "0000001908bc101204100718091a0e7265715f63616e63656c5f395f31"},
        {"amend: volume 0 kept, levels not above 0 left out",
         [] { return build_amend_order_req(7, 9, 0, 1.1, std::nan(""), -1.0, 1.3, "req_3"); },
         "0000002408bd101218100718092000299a9999999999f13f49cdccccccccccf43f1a057265715f33"},
        {"amend position: a given 0.0 is written", [] { return build_amend_position_sltp_req(7, 5, 0.0, {}, "req_4"); },
         "0000001908be10120d100718052100000000000000001a057265715f34"},
        {"close", [] { return build_close_position_req(7, 5, 200000, "req_close_5_1"); },
         "0000001c08bf1012081007180520c09a0c1a0d7265715f636c6f73655f355f31"},
        {"asset list", [] { return build_asset_list_req(7); }, "0000001308c010120210071a0a61737365745f6c697374"},
        {"symbols list", [] { return build_symbols_list_req(7); }, "0000001108c210120210071a0873796d5f6c697374"},
        {"symbol by id", [] { return build_symbol_by_id_req(7, {1, 300}); },
         "0000001a08c41012071007180118ac021a0c73796d626f6c5f62795f6964"},
        {"trader", [] { return build_trader_req(7); }, "0000001308c910120210071a0a7472616465725f726571"},
        {"reconcile", [] { return build_reconcile_req(5); }, "0000001208cc10120210051a097265636f6e63696c65"},
        {"subscribe spots", [] { return build_subscribe_spots_req(7, {1, 300}); }, "0000000c08cf1012071007180118ac02"},
        {"subscribe nothing, account 0", [] { return build_subscribe_spots_req(0, {}); }, "0000000708cf1012021000"},
        {"unsubscribe spots", [] { return build_unsubscribe_spots_req(7, {2}); }, "0000000908d110120410071802"},
        {"deal list", [] { return build_deal_list_req(7, 1000, 2000); },
         "0000001808d5101208100718e80720d00f1a096465616c5f6c697374"},
        {"live trend bar", [] { return build_subscribe_live_trendbar_req(7, 1); }, "0000000b08d71012061007180c2001"},
        {"trend bars", [] { return build_get_trendbars_req(7, 1000, 2000, 9, 1, "lazy_trendbars:0"); },
         "0000002308d910120c100718e80720d00f280930011a106c617a795f7472656e64626172733a30"},
        {"asset classes", [] { return build_asset_class_list_req(7); },
         "0000001908e910120210071a1061737365745f636c6173735f6c697374"},
        {"symbol categories", [] { return build_symbol_category_req(7); },
         "0000001508f010120210071a0c73796d5f6361745f6c697374"},
        {"order list", [] { return build_order_list_req(7, 1000, 2000); },
         "0000001908ff101208100718e80720d00f1a0a6f726465725f6c697374"},
        {"order list, the checks' id", [] { return build_order_list_req(7, 1000, 2000, "order_check"); },
         "0000001a08ff101208100718e80720d00f1a0b6f726465725f636865636b"},
        {"orders of a position", [] { return build_order_list_by_position_req(0, 5); }, "00000009088711120410001805"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name tells which
    // request differs. The comparison covers the length prefix too, so adding a field to a builder
    // changes the start of the string as well.
    for (const auto& c : cases) EXPECT_EQ(hex(c.build()), c.hex) << c.name;
}

}  // namespace
}  // namespace zz::ctrader
