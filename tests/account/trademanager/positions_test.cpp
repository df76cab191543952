#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes.hpp"

namespace zz::trademanager {
namespace {

using records::OpenPosition;
using test::ManualTime;
using test::named;
using B = std::vector<std::uint8_t>;

// Little-endian doubles used by the goldens.
const B k0 = {0, 0, 0, 0, 0, 0, 0, 0};
const B k05 = {0, 0, 0, 0, 0, 0, 0xE0, 0x3F};
const B k1 = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
const B k15 = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
const B k2 = {0, 0, 0, 0, 0, 0, 0, 0x40};
const B kT1000 = {0xE8, 0x03, 0, 0, 0, 0, 0, 0};
const B kHash7 = {0xDC, 0xB5, 0x02, 0x00};  // DJB2 of "7"

B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

OpenPosition position(std::string id, double volume = 1.0) {
    return OpenPosition{.position_id = std::move(id),
                        .symbol = "EURUSD",
                        .provider = "p",
                        .side = 0,
                        .volume = volume,
                        .entry_price = 1.5,
                        .current_price = 2.0,
                        .unrealized_pnl = 0.5,
                        .opened_at = 1000,
                        .take_profit = 2.0};
}

B new_record(char id) {
    return cat({{2, 1, static_cast<std::uint8_t>(id), 6, 'E', 'U', 'R', 'U', 'S', 'D', 0}, k1, k15, kT1000,
                {1, 'p'}, k05, k2, k0, k2, k0, k0, k0, {0}});
}

B payload(const RecordingSink::Event& e) { return nlohmann::json::parse(e.payload).get<B>(); }

struct Fixture {
    ManualTime time;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SharedAppSlot slot = std::make_shared<AppHandleSlot>();
    std::shared_ptr<PositionStore> store;
    Fixture() {
        slot->handle = sink;
        store = PositionStore::create(slot, time.timing());
    }
    std::vector<B> batches() const {
        std::vector<B> out;
        for (auto& e : named(*sink, "positions_binary_batch")) out.push_back(payload(e));
        return out;
    }
};

TEST(PositionBatch, GoldenRecordsGoneThenNewThenChanged) {
    Fixture f;
    f.store->apply_position_updates({position("7")});
    ASSERT_EQ(f.batches(), std::vector<B>{new_record('7')});

    f.time.advance_to(f.time.now + 200);
    OpenPosition moved = position("7");
    moved.current_price = 1.5;
    // Updates listed changed-first still leave as type 3, then 2, then 1.
    f.store->emit_positions_binary_batch({moved, position("8")}, {"9"});
    B expected = cat({{3, 1, '9'}, new_record('8'), {1}, kHash7, k15, k05, kT1000, k0, k2, k0, k1});
    ASSERT_EQ(f.batches().size(), 2u);
    EXPECT_EQ(f.batches()[1], expected);

    // A zero volume closes; the store forgets the id and says so.
    f.store->apply_position_updates({position("7", 0.0)});
    EXPECT_EQ(f.batches().back(), (B{3, 1, '7'}));
    EXPECT_FALSE(f.store->get_position("7"));
}

TEST(PositionBatch, ClosedIdsAreBlockedForFiveSeconds) {
    Fixture f;
    f.store->apply_position_updates({position("7")});
    f.store->emit_positions_binary_batch({}, {"7"});
    const auto closed_at = f.time.now;
    f.time.advance_to(closed_at + 4999);
    f.store->apply_position_updates({position("7")});
    EXPECT_FALSE(f.store->get_position("7"));
    f.time.advance_to(closed_at + 5000);
    f.store->apply_position_updates({position("7")});
    ASSERT_TRUE(f.store->get_position("7"));
    EXPECT_EQ(f.batches().back(), new_record('7'));
}

TEST(PositionBatch, ChangesWithinTheWindowAreHeldAndTheLastIsFlushed) {
    Fixture f;
    f.store->apply_position_updates({position("7")});
    const auto first = f.time.now;
    for (int i = 1; i <= 3; ++i) {
        f.time.advance_to(first + 30 * i);
        OpenPosition p = position("7");
        p.current_price = 1.0 + 0.5 * i;  // 1.5, 2.0, 2.5
        f.store->apply_position_updates({p});
    }
    // Exactly 100 ms after the emission is still inside the window.
    f.time.now = first + 100;
    f.store->update_position({.position_id = "7", .current_price = 1.0, .opened_at = 1000});
    EXPECT_EQ(f.batches().size(), 1u);
    EXPECT_DOUBLE_EQ(f.store->get_position("7")->current_price, 1.0);

    f.time.advance_to(first + 101);
    auto batches = f.batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], cat({{1}, kHash7, k1, k0, kT1000, k0, k2, k0, k1}));
    // Nothing more once flushed.
    f.time.advance_to(first + 1000);
    EXPECT_EQ(f.batches().size(), 2u);
}

TEST(PositionBatch, EdgesOfTheRecordForm) {
    test::RegistryScope registry;
    registry.digits("EURUSD", 2);
    Fixture f;
    OpenPosition p = position(std::string(300, 'a'));
    p.entry_price = 1.23456;
    p.take_profit.reset();
    p.comment = std::string(256, 'c');
    f.store->apply_position_updates({p});
    B b = f.batches().at(0);
    ASSERT_EQ(b.size(), 86u + 255 + 6 + 1 + 255);
    EXPECT_EQ(b[1], 255);
    EXPECT_EQ(f.store->get_position(p.position_id)->entry_price, 1.23);
    EXPECT_FALSE(f.store->get_position(p.position_id)->take_profit);

    // A removal of an id never held still reports it; an empty set does nothing.
    f.store->replace_positions({});
    EXPECT_EQ(f.batches().back()[0], 3);
    const auto count = f.batches().size();
    f.store->replace_positions({});
    f.store->emit_positions_binary_batch({}, {});
    EXPECT_EQ(f.batches().size(), count);

    f.store->clear_positions();
    auto cleared = named(*f.sink, "positions_cleared");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].payload, "null");
}

TEST(PositionBatch, NothingIsEmittedWithoutAHandle) {
    ManualTime time;
    auto slot = std::make_shared<AppHandleSlot>();
    auto store = PositionStore::create(slot, time.timing());
    store->apply_position_updates({position("7")});
    EXPECT_TRUE(store->get_position("7"));
}

// On a clock that has just started, "the last batch" is none yet, not one at
// the clock's zero: the first change goes at once.
TEST(PositionBatch, TheFirstBatchIsNotHeldOnAClockJustStarted) {
    ManualTime time;
    time.now = 50;
    auto sink = std::make_shared<RecordingSink>();
    auto slot = std::make_shared<AppHandleSlot>();
    auto store = PositionStore::create(slot, time.timing());
    store->apply_position_updates({position("7")});  // no handle yet: nothing sent
    slot->handle = sink;
    OpenPosition moved = position("7");
    moved.current_price = 1.5;
    store->apply_position_updates({moved});
    ASSERT_EQ(named(*sink, "positions_binary_batch").size(), 1u) << "the change was held for a batch never sent";
    EXPECT_TRUE(time.timers.empty());
}

// A page that saw none of the changes (one started again) gets every open
// position as a whole record at once, a change held in the window included,
// and nothing after it repeats the held change.
TEST(PositionBatch, SendAllGivesWholeRecordsAtOnce) {
    Fixture f;
    f.store->apply_position_updates({position("7")});
    f.time.now += 30;
    OpenPosition moved = position("7");
    moved.current_price = 1.5;
    f.store->apply_position_updates({moved});  // held: inside the window
    ASSERT_EQ(f.batches().size(), 1u);
    f.store->send_all();
    ASSERT_EQ(f.batches().size(), 2u) << "the whole list waited for the window";
    // The record a store that first saw the moved position sends.
    Fixture fresh;
    fresh.store->apply_position_updates({moved});
    ASSERT_EQ(fresh.batches().size(), 1u);
    EXPECT_NE(fresh.batches()[0], new_record('7'));
    EXPECT_EQ(f.batches()[1], fresh.batches()[0]);
    f.time.advance_to(f.time.now + 1000);
    EXPECT_EQ(f.batches().size(), 2u) << "the held change went again";
    // Nothing open: nothing sent.
    Fixture empty;
    empty.store->send_all();
    EXPECT_TRUE(empty.batches().empty());
}

}  // namespace
}  // namespace zz::trademanager
