#include <gtest/gtest.h>

#include "core/registry.hpp"

namespace bw {
namespace {

TEST(Registry, LookupIsExact) {
  for (const Filter* f : filter_registry()) {
    EXPECT_EQ(find_filter(f->id()), f);
    EXPECT_EQ(f->schema().id, f->id());
    EXPECT_EQ(&f->schema(), &f->schema());  // built once
  }
  EXPECT_EQ(find_filter(""), nullptr);
  EXPECT_EQ(find_filter("Basic"), nullptr);
  EXPECT_EQ(find_filter("basic "), nullptr);
}

TEST(Registry, CatalogueFraming) {
  const std::string text = schemas_json();
  EXPECT_EQ(text, schemas_json());
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text[text.size() - 2], ']');
  auto parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed.size(), filter_registry().size());
  for (size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_EQ(parsed[i]["id"], std::string(filter_registry()[i]->id()));
  }
  if (!parsed.empty()) {
    EXPECT_EQ(text.substr(0, 5), "[\n  {");
  }
}

}  // namespace
}  // namespace bw
