/*
 * Checks the filter registry and the DefinedFilter wrapper. Every registered filter must be found
 * by its exact id and hand out the same schema object on each call. The JSON catalogue must be
 * stable across calls and list the filters in registry order. The last test pairs a one-slider
 * schema with two build functions, one reading only the declared id and one with a misspelt read.
 * It shows that the misspelt read fails the build with a Param error naming that id, and that a
 * caller-made ParamReader records what was read.
 */
#include "core/registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace bw {
namespace {

TEST(Registry, LookupIsExact) {
  for (const Filter* f : filter_registry()) {
    EXPECT_EQ(find_filter(f->id()), f);
    EXPECT_EQ(f->schema().id, f->id());
    EXPECT_EQ(&f->schema(), &f->schema());  // built once
  }
  // Lookup is case- and whitespace-sensitive, and the empty id finds nothing.
  EXPECT_EQ(find_filter(""), nullptr);
  EXPECT_EQ(find_filter("Basic"), nullptr);
  EXPECT_EQ(find_filter("basic "), nullptr);
}

TEST(Registry, CatalogueFraming) {
  const std::string text = schemas_json();
  // Two calls must give identical text, so the catalogue can be compared or cached as a string.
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
    // Only checked when the registry is non-empty: the dump uses a two-space indent with one
    // object per line.
    EXPECT_EQ(text.substr(0, 5), "[\n  {");
  }
}

FilterSchema one_slider_schema() {
  return FilterSchema{.id = "one", .groups = {{"g", "g", {slider("amount", "a", 0, 100, 1, 50)}}}};
}

class KeepOp final : public FilterOp {
 public:
  KernelResult prepare(const Image&, const RenderContext&) const override {
    return make_kernel<CopyKernel>();
  }
};

// With an empty map this fails the test unless the slider's default of 50 comes back.
OpResult reads_amount(ParamReader& p) {
  EXPECT_EQ(p.number("amount"), 50.0);
  return std::make_unique<KeepOp>();
}

OpResult reads_a_slip(ParamReader& p) {
  (void)p.number("amount");
  (void)p.number("ammount");
  return std::make_unique<KeepOp>();
}

// A build that asks for an id its schema lacks fails with that id instead of reading 0.
TEST(Registry, DefinedFilterFailsABuildThatReadsAnUndeclaredId) {
  static const DefinedFilter good("one", one_slider_schema, reads_amount);
  static const DefinedFilter slip("one", one_slider_schema, reads_a_slip);
  EXPECT_TRUE(good.build(ParamMap::object()).has_value());
  const auto failed = slip.build(ParamMap{{"ammount", 3}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CoreError::param("ammount", "not declared by the schema of one"));

  // A reader lent by the caller tells what was read; one over another schema is refused.
  const ParamMap none = ParamMap::object();
  ParamReader reader(good.schema(), none);
  EXPECT_TRUE(good.build(reader).has_value());
  EXPECT_EQ(reader.read(), std::vector<std::string_view>{"amount"});
  // Both schemas come from one_slider_schema and have equal content, yet a reader over slip's
  // schema object is refused by good, so the check goes by schema identity, not content.
  ParamReader other(slip.schema(), none);
  EXPECT_FALSE(good.build(other).has_value());
}

}  // namespace
}  // namespace bw
