#include "app/platform/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Uuid, NewIdsAreCanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    auto parsed = parse_uuid(*id);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(format_uuid(*parsed), *id);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParserIsLenientAboutTextualForms) {
  const std::string canonical = "0f8e2c4a-1b3d-4e5f-9a7b-c6d5e4f3a2b1";
  for (const std::string text :
       {"0F8E2C4A-1B3D-4E5F-9A7B-C6D5E4F3A2B1", "0f8e2c4a1b3d4e5f9a7bc6d5e4f3a2b1",
        "{0f8e2c4a-1b3d-4e5f-9a7b-c6d5e4f3a2b1}",
        "urn:uuid:0f8e2c4a-1b3d-4e5f-9a7b-c6d5e4f3a2b1"}) {
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(format_uuid(*parsed), canonical) << text;
  }
}

TEST(Uuid, ParserDescribesTheFault) {
  struct Case {
    std::string text;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"", "invalid length: expected 32 or 36 characters, found 0"},
           {"0f8e2c4a-1b3d", "invalid length: expected 32 or 36 characters, found 13"},
           {"0f8e2c4a_1b3d-4e5f-9a7b-c6d5e4f3a2b1",
            "invalid group: expected '-', found '_' at position 9"},
           {"0f8e2c4a-1b3d-4e5f-9a7b-c6d5e4f3a2bz",
            "invalid character: expected a hexadecimal digit, found 'z' at position 36"},
           {"0f8e2c4a-1b3d-4e5f-9a7b-c6d5e4f3a2b\n",
            "invalid character: expected a hexadecimal digit, found byte 0x0a at position 36"},
       }) {
    auto parsed = parse_uuid(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

}  // namespace
}  // namespace tw
