/*
 * Checks that ManagedState keeps the first value of each type and drops later ones. Two types that
 * look alike stay apart. obtain default-makes a value once and hands back the same object
 * afterwards, while a value that is already managed is not made again.
 */
#include "app/runtime/managed_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tw::runtime {
namespace {

struct Named {
  std::shared_ptr<std::string> name;
};
struct Other {
  std::shared_ptr<std::string> name;
};

TEST(ManagedState, KeepsTheFirstValueOfEachTypeAndMakesOneOnFirstUse) {
  ManagedState state;
  EXPECT_EQ(state.try_get<Named>(), nullptr);
  auto first = std::make_shared<std::string>("first");
  auto second = std::make_shared<std::string>("second");
  EXPECT_TRUE(state.manage(Named{first}));
  EXPECT_FALSE(state.manage(Named{second}));
  EXPECT_TRUE(state.manage(Other{second}));
  EXPECT_EQ(state.try_get<Named>()->name, first);
  EXPECT_EQ(state.try_get<Other>()->name, second);
  // The two references are the local `second` and the copy held inside Other.
  EXPECT_EQ(second.use_count(), 2);  // the refused value was let go

  int& made = state.obtain<int>();
  made = 7;
  EXPECT_EQ(&state.obtain<int>(), &made);
  EXPECT_EQ(*state.try_get<int>(), 7);
  EXPECT_EQ(state.obtain<Named>().name, first);  // a managed value is not made again
}

}  // namespace
}  // namespace tw::runtime
