// The trading vocabulary: Trade and Side, Position, Order and OrderType,
// History and Deal.
#include "dsl/semantic/registry_util.hpp"

namespace zz::semantic {

using namespace reg;

void register_trade_namespace(SymbolTable& t) {
  // Buy and Sell share this list, so an edit changes both signatures. It has no price, unlike the
  // pending list below.
  const Params market = {{"symbol", S()}, {"volume", D()}, {"sl", D()},       {"tp", D()},
                         {"comment", S()}, {"magic", I()}, {"deviation", D()}};
  fn(t, "Trade.Buy", market, I());
  fn(t, "Trade.Sell", market, I());
  // One list serves all four pending kinds. Against the market list it adds price and expiry and
  // has no deviation.
  const Params pending = {{"symbol", S()}, {"volume", D()}, {"price", D()}, {"sl", D()},
                          {"tp", D()},     {"comment", S()}, {"magic", I()}, {"expiry", DT()}};
  for (const char* n : {"Trade.BuyLimit", "Trade.SellLimit", "Trade.BuyStop", "Trade.SellStop"})
    fn(t, n, pending, I());
  // Close takes a ticket beside the filters symbol, direction and magic; CloseAll takes the same
  // filters without the ticket.
  fn(t, "Trade.Close",
     {{"ticket", I()}, {"symbol", S()}, {"direction", I()}, {"magic", I()}, {"comment", S()}}, B());
  fn(t, "Trade.CloseAll", {{"symbol", S()}, {"direction", I()}, {"magic", I()}, {"comment", S()}},
     B());
  fn(t, "Trade.ClosePartial",
     {{"ticket", I()}, {"volume", D()}, {"symbol", S()}, {"comment", S()}}, B());
  fn(t, "Trade.Modify",
     {{"ticket", I()}, {"symbol", S()}, {"sl", D()}, {"tp", D()}, {"comment", S()}}, B());
  // Unlike Trade.Modify, which covers sl and tp, this one also takes volume, price and expiry.
  fn(t, "Trade.ModifyOrder",
     {{"ticket", I()}, {"symbol", S()}, {"volume", D()}, {"price", D()}, {"sl", D()}, {"tp", D()},
      {"expiry", DT()}, {"comment", S()}},
     B());
  fn(t, "Trade.CancelOrder", {{"ticket", I()}, {"symbol", S()}, {"comment", S()}}, B());
  fn(t, "Trade.CancelAll",
     {{"symbol", S()}, {"direction", I()}, {"magic", I()}, {"type", I()}, {"comment", S()}}, B());
  // The element type is the namespace Position, the same word that prefixes the entries of
  // register_position_namespace. The two spellings must agree for an element to lead to those
  // members; the same holds for Order on the next line.
  fn0(t, "Trade.Positions", ZuveType::array(ZuveType::namespace_("Position")));
  fn0(t, "Trade.Orders", ZuveType::array(ZuveType::namespace_("Order")));
  ns(t, "Trade");
  ns(t, "Side");
  // These have the type used for the direction parameters above, so a side matches such a
  // parameter.
  for (const char* n : {"Side.Long", "Side.Short", "Side.Buy", "Side.Sell"}) val(t, n, I());
}

void register_position_namespace(SymbolTable& t) {
  // Every Position entry takes this filter except SetIndex, which takes an index, and Side, which
  // takes nothing.
  const Params filter = {{"symbol", S()}, {"magic", I()}, {"direction", I()}};
  fn(t, "Position.Exists", filter, B());
  fn(t, "Position.Count", filter, I());
  fn(t, "Position.AvgOpenPrice", filter, D());
  fn(t, "Position.SetIndex", {{"index", I()}}, B());
  fn(t, "Position.Ticket", filter, I());
  fn(t, "Position.Symbol", filter, S());
  fn(t, "Position.Direction", filter, I());
  fn0(t, "Position.Side", I());
  for (const char* n : {"Position.Volume", "Position.OpenPrice", "Position.CurrentPrice",
                        "Position.SL", "Position.TP", "Position.Profit", "Position.Swap",
                        "Position.Commission"})
    fn(t, n, filter, D());
  fn(t, "Position.OpenTime", filter, DT());
  fn(t, "Position.Duration", filter, I());
  fn(t, "Position.Comment", filter, S());
  fn(t, "Position.Magic", filter, I());
  ns(t, "Position");
}

void register_order_namespace(SymbolTable& t) {
  // SetIndex is the only Order entry with a parameter. The readers below take no filter, in
  // contrast to those of Position.
  fn(t, "Order.SetIndex", {{"index", I()}}, B());
  fn0(t, "Order.Ticket", I());
  fn0(t, "Order.Symbol", S());
  fn0(t, "Order.Type", I());
  fn0(t, "Order.Side", I());
  for (const char* n : {"Order.Volume", "Order.Price", "Order.SL", "Order.TP"}) fn0(t, n, D());
  fn0(t, "Order.Expiry", DT());
  fn0(t, "Order.PlacedTime", DT());
  fn0(t, "Order.Comment", S());
  fn0(t, "Order.Magic", I());
  ns(t, "Order");
  ns(t, "OrderType");
  // The four names mirror the four pending calls of Trade, and their type is that of the type
  // parameter of Trade.CancelAll.
  for (const char* n : {"OrderType.BuyLimit", "OrderType.SellLimit", "OrderType.BuyStop",
                        "OrderType.SellStop"})
    val(t, n, I());
}

void register_history_namespace(SymbolTable& t) {
  const Params range = {{"from", DT()}, {"to", DT()}, {"magic", I()}, {"symbol", S()}};
  // History.Deals plays three parts: a call that returns a list, the prefix of last and first,
  // which each give a single Deal, and a namespace, registered near the end of this function.
  fn(t, "History.Deals", range, ZuveType::array(ZuveType::namespace_("Deal")));
  fn0(t, "History.Deals.last", ZuveType::namespace_("Deal"));
  fn0(t, "History.Deals.first", ZuveType::namespace_("Deal"));
  // Past orders reuse the Order namespace, so their members are the ones from
  // register_order_namespace.
  fn(t, "History.Orders", range, ZuveType::array(ZuveType::namespace_("Order")));
  fn0(t, "Deal.Ticket", I());
  fn0(t, "Deal.OrderTicket", I());
  fn0(t, "Deal.Symbol", S());
  fn0(t, "Deal.Direction", I());
  fn0(t, "Deal.Entry", I());
  for (const char* n : {"Deal.Volume", "Deal.Price", "Deal.Profit", "Deal.Commission",
                        "Deal.Swap"})
    fn0(t, n, D());
  fn0(t, "Deal.Time", DT());
  fn0(t, "Deal.Comment", S());
  fn0(t, "Deal.Magic", I());
  ns(t, "History.Deals");
  ns(t, "History");
  ns(t, "Deal");
}

}  // namespace zz::semantic
