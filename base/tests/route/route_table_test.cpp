#include "base/route/route_table.h"

#include <gtest/gtest.h>

namespace {

using base::route::command;
using base::route::exact;
using base::route::prefix;

using Route = base::route::Route<int>;

// Rows in the order a table is searched; the handler slot carries the row's number.
constexpr Route kRoutes[] = {
    {.on = exact("GET", "runtime"), .handler = 1},
    {.on = exact("POST", "bridge/ack"), .handler = 2},
    {.on = prefix("", "bridge/"), .handler = 3},
    {.on = prefix("OPTIONS", ""), .handler = 4},
};
constexpr base::route::Table kTable{kRoutes};

TEST(RouteTable, FirstMatchingRowWinsByMethodAndWholeOrBeginningOfPath) {
  struct Case {
    const char* method;
    const char* path;
    int row;  // 0: no row
  } cases[] = {
      {"GET", "runtime", 1},
      {"GET", "runtime/", 0},         // exact means the whole path
      {"get", "runtime", 0},          // methods compare byte for byte
      {"POST", "runtime", 0},
      {"POST", "bridge/ack", 2},      // before the bridge/ prefix below
      {"GET", "bridge/ack", 3},       // any method on the prefix
      {"DELETE", "bridge/7/end", 3},
      {"POST", "bridge", 0},          // a prefix needs all of itself
      {"OPTIONS", "/anything", 4},    // an empty prefix takes every path
      {"OPTIONS", "", 4},
  };
  for (const auto& c : cases) {
    const Route* r = kTable.find(c.method, c.path);
    EXPECT_EQ(r ? r->handler : 0, c.row) << c.method << " " << c.path;
  }
}

TEST(RouteTable, CommandsAreFoundByTheirWholeName) {
  static constexpr Route commands[] = {{.on = command("boot"), .handler = 1}, {.on = command("boot_again"), .handler = 2}};
  static constexpr base::route::Table table{commands};
  ASSERT_NE(table.find("boot"), nullptr);
  EXPECT_EQ(table.find("boot")->handler, 1);
  EXPECT_EQ(table.find("boot_again")->handler, 2);
  EXPECT_EQ(table.find("boo"), nullptr);
  EXPECT_EQ(table.find("Boot"), nullptr);
  EXPECT_EQ(table.routes().size(), 2u);
}

// A table is constant data: lookups can be checked when the program is built.
static_assert(kTable.find("GET", "runtime")->handler == 1);
static_assert(kTable.find("PUT", "nothing") == nullptr);

}  // namespace
