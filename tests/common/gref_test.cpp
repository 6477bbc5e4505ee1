// Reference counts through GRef's life: a holder that took one reference too
// many leaks, one too few frees an object someone still uses. The sanitizer
// build's leak checker covers what a count cannot show (GVariant, GError).
#include "internal/common/gref.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace qd {
namespace {

guint refs(gpointer object) {
  return G_OBJECT(object)->ref_count;
}

// A plain object that the test keeps one reference to, so that counts stay
// readable after every holder has let go.
struct Probe {
  GObject *object = static_cast<GObject *>(g_object_new(G_TYPE_OBJECT, nullptr));
  Probe() = default;
  Probe(const Probe &) = delete;
  Probe &operator=(const Probe &) = delete;
  ~Probe() {
    EXPECT_EQ(refs(object), 1u) << "a holder kept or dropped a reference it did not own";
    g_object_unref(object);
  }
};

TEST(GRefTest, SharingAndAdoptingCountOneReferenceEach) {
  Probe p;
  {
    GRef<GObject> shared(p.object);
    EXPECT_EQ(refs(p.object), 2u);
    GRef<GObject> adopted = AdoptGRef(G_OBJECT(g_object_ref(p.object)));
    EXPECT_EQ(refs(p.object), 3u);
    EXPECT_EQ(shared.get(), p.object);
    EXPECT_EQ(shared, adopted);
  }
  EXPECT_EQ(refs(p.object), 1u);

  GRef<GObject> none(static_cast<GObject *>(nullptr));
  EXPECT_FALSE(none);
  EXPECT_FALSE(AdoptGRef(static_cast<GObject *>(nullptr)));
}

TEST(GRefTest, CopyMoveAndResetKeepTheCount) {
  Probe p, q;
  GRef<GObject> a(p.object);
  GRef<GObject> copy = a;
  EXPECT_EQ(refs(p.object), 3u);
  GRef<GObject> moved = std::move(copy);
  EXPECT_EQ(refs(p.object), 3u);
  EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): a moved-from holder is empty

  // Assignment drops the old reference and takes the new one.
  moved = GRef<GObject>(q.object);
  EXPECT_EQ(refs(p.object), 2u);
  EXPECT_EQ(refs(q.object), 2u);
  moved = a;
  EXPECT_EQ(refs(p.object), 3u);
  EXPECT_EQ(refs(q.object), 1u);

  // Assigning a holder to itself, by copy or by move, changes nothing.
  GRef<GObject> &alias = moved;
  moved = alias;
  moved = std::move(alias);
  EXPECT_EQ(moved.get(), p.object);
  EXPECT_EQ(refs(p.object), 3u);

  moved.reset();
  EXPECT_FALSE(moved);
  a = nullptr;
  EXPECT_EQ(refs(p.object), 1u);
}

TEST(GRefTest, FloatingReferencesBecomeTheHolders) {
  {
    // A new GInitiallyUnowned and a new GVariant start floating.
    auto sink = [](GRef<GInitiallyUnowned> ref) {
      EXPECT_FALSE(g_object_is_floating(ref.get()));
      EXPECT_EQ(refs(ref.get()), 1u);
    };
    sink(GRef<GInitiallyUnowned>(
        static_cast<GInitiallyUnowned *>(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr))));
    sink(AdoptGRef(
        static_cast<GInitiallyUnowned *>(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr))));
  }
  GRef<GVariant> shared(g_variant_new_string("shared"));
  GRef<GVariant> adopted = AdoptGRef(g_variant_new_string("adopted"));
  EXPECT_FALSE(g_variant_is_floating(shared.get()));
  EXPECT_FALSE(g_variant_is_floating(adopted.get()));
  EXPECT_STREQ(g_variant_get_string(shared.get(), nullptr), "shared");

  // A non-floating variant handed over by its maker stays the holder's only.
  GRef<GVariant> child =
      AdoptGRef(g_variant_get_child_value(GRef<GVariant>(g_variant_new("(s)", "inner")).get(), 0));
  EXPECT_STREQ(g_variant_get_string(child.get(), nullptr), "inner");
}

TEST(GRefTest, OutParameterReplacesTheHeldValue) {
  GRef<GError> error;
  EXPECT_EQ(g_file_read_link("/nonexistent/qd-gref", error.out()), nullptr);
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));

  // A second call through the same holder frees the first error.
  g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_CLOSED, "second");
  EXPECT_STREQ(error->message, "second");

  GRef<GError> moved = std::move(error);
  EXPECT_FALSE(error);  // NOLINT(bugprone-use-after-move): a moved-from holder is empty
  EXPECT_STREQ(moved->message, "second");

  Probe p;
  GRef<GObject> object(p.object);
  GObject **slot = object.out();
  EXPECT_EQ(*slot, nullptr);
  EXPECT_EQ(refs(p.object), 1u);
}

TEST(GRefTest, LivesInContainersAndExpected) {
  Probe p;
  {
    std::vector<GRef<GObject>> many;
    for (int i = 0; i < 100; ++i) many.emplace_back(p.object);  // grows: moves every element
    EXPECT_EQ(refs(p.object), 101u);
    std::vector<GRef<GObject>> copies = many;
    EXPECT_EQ(refs(p.object), 201u);
    many.erase(many.begin(), many.begin() + 50);
    EXPECT_EQ(refs(p.object), 151u);
  }
  EXPECT_EQ(refs(p.object), 1u);

  auto make = [&](bool ok) -> std::expected<GRef<GObject>, Error> {
    if (!ok) return std::unexpected(Error("no object"));
    return GRef<GObject>(p.object);
  };
  {
    auto got = make(true);
    ASSERT_TRUE(got);
    EXPECT_EQ(refs(p.object), 2u);
    GRef<GObject> taken = std::move(*got);
    EXPECT_EQ(refs(p.object), 2u);
    EXPECT_EQ(make(false).error().Text(), "no object");
  }

  std::expected<GRef<GError>, Error> error =
      AdoptGRef(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "held"));
  auto moved = std::move(error);
  EXPECT_STREQ((*moved)->message, "held");
}

}  // namespace
}  // namespace qd
