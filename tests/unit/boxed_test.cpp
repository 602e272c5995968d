/*
 * Exercises a box that owns its value: copies are independent, while emptiness, assignment and
 * access follow std::optional.
 */
#include "boxed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using cvn::Boxed;

TEST(Boxed, CopiesOwnTheirValueAndAssignmentsFollowOptional) {
    Boxed<std::string> a = std::string("first");
    Boxed<std::string> b = a;  // a copy of its own, not a shared one
    *b += " changed";
    EXPECT_EQ(*a, "first");
    EXPECT_EQ(*b, "first changed");
    b = a;
    EXPECT_TRUE(a == b);

    struct Case {
        const char* name;
        std::optional<std::string> assigned;
    };
    const Case cases[] = {{"a value", "x"}, {"an empty optional", std::nullopt}};
    // Each box starts full, so assigning an empty optional has to clear the old value.
    for (const auto& c : cases) {
        Boxed<std::string> box = std::string("before");
        box = c.assigned;
        EXPECT_EQ(box.has_value(), c.assigned.has_value()) << c.name;
        if (c.assigned) EXPECT_EQ(*box, *c.assigned) << c.name;
    }

    Boxed<std::string> moved = std::move(a);
    EXPECT_EQ(moved.value(), "first");
    // Once emptied, get gives a null pointer, value throws and value_or returns the fallback.
    moved = std::nullopt;
    EXPECT_TRUE(moved == std::nullopt);
    EXPECT_EQ(moved.get(), nullptr);
    EXPECT_THROW((void)moved.value(), std::bad_optional_access);
    EXPECT_EQ(moved.value_or("fallback"), "fallback");
    // emplace refills the empty box, forwarding its arguments to the string constructor.
    EXPECT_EQ(moved.emplace(3, 'z'), "zzz");
}

}  // namespace
