// The generated TypeScript follows the records' JSON forms: keys, null for
// absent optionals, enumerations as names, variants in their tagging, and
// every record with a form is present.
#include <gtest/gtest.h>

#include <string>

#include "generate.hpp"

namespace {

std::string declaration(const std::string& all, const std::string& head) {
  auto b = all.find(head);
  if (b == std::string::npos) return {};
  auto e = all.find("\n\n", b);
  return all.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

TEST(GenTsRecords, RecordsCarryTheirJsonKeysAndNullability) {
  const std::string ts = zz::tsgen::typescript_records();
  struct Case {
    const char* head;
    const char* line;
  } cases[] = {
      {"export interface FileTreeNode {", "  name: string;"},
      {"export interface FileTreeNode {", "  item_type: FileItemType;"},
      {"export interface FileTreeNode {", "  size: number | null;"},
      {"export interface FileTreeNode {", "  children: FileTreeNode[] | null;"},
      {"export interface TcpOrderResponse {", "  success: boolean;"},
      {"export interface TcpOrderResponse {", "  order_id: string | null;"},
      {"export interface ParameterDefinition {", "  default_value: ParameterValue;"},
      {"export interface ParameterDefinition {", "  allowed_values: string[] | null;"},
      {"export type FileItemType =", "'File' | 'Folder' | 'TradingDSL'"},
      {"export type ParameterValue =", "  | { Int: number }"},
      {"export type ParameterValue =", "  | { String: string }"},
  };
  for (const auto& c : cases) {
    const std::string d = declaration(ts, c.head);
    ASSERT_FALSE(d.empty()) << c.head;
    EXPECT_NE(d.find(c.line), std::string::npos) << c.head << " lacks " << c.line << "\n" << d;
  }
}

TEST(GenTsRecords, EveryRecordWithAFormIsDeclaredOnce) {
  const std::string ts = zz::tsgen::typescript_records();
  for (const char* name : {"AppStateData", "BacktestConfig", "LiveOrder", "OrderParams", "StrategyMetadata",
                           "SymbolConfig", "HistoryUpdate", "IndicatorMetadata"}) {
    const std::string head = std::string("export interface ") + name + " {";
    auto first = ts.find(head);
    ASSERT_NE(first, std::string::npos) << name;
    EXPECT_EQ(ts.find(head, first + 1), std::string::npos) << name;
  }
  EXPECT_EQ(ts, zz::tsgen::typescript_records()) << "the output is not stable";
}

}  // namespace
