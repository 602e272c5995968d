/*
 * Exercises the in-memory JSON tree: how a Value picks its kind, and how an Object keeps its
 * members in order while they are inserted, replaced and removed. Small objects are checked by
 * listing their keys, and a large one by comparing each lookup with what the loops must have left
 * behind. Another test builds and drops many objects on two threads, to show that reused storage
 * is not shared between live ones. The last one grows a document from a null Value and checks it
 * through the writer.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

using cvn::json::Array;
using cvn::json::Kind;
using cvn::json::Object;
using cvn::json::Value;

std::string keys(const Object& o) {
    std::string s;
    for (const auto& m : o) s += m.key + ",";
    return s;
}

// Integers that are not negative are held as u64 whatever type they came from, which is why 5
// equals 5u. The kind takes part in equality, so 5 and 5.0 differ.
TEST(Value, IntegersNormalised) {
    EXPECT_TRUE(Value(5).is_u64());
    EXPECT_TRUE(Value(-5).is_i64());
    EXPECT_TRUE(Value(std::int64_t{0}).is_u64());
    EXPECT_EQ(Value(5), Value(5u));
    EXPECT_NE(Value(5), Value(5.0));
    EXPECT_TRUE(Value(2.5).is_f64());
    EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
    EXPECT_TRUE(Value("x").is_string());
    EXPECT_TRUE(Value(true).is_bool());
    EXPECT_EQ(cvn::json::kind_name(Value(Array{}).kind()), "array");
}

TEST(Value, CheckedAccessors) {
    Value v = Object{{"a", 1}, {"s", "text"}};
    EXPECT_EQ(v.find("a")->as_u64(), 1u);
    EXPECT_EQ(*v.find("s")->if_string(), "text");
    EXPECT_EQ(v.find("missing"), nullptr);
    // A lookup on something other than an object gives null instead of failing, as the if_
    // accessors do when the kind is wrong.
    EXPECT_EQ(Value(3).find("a"), nullptr);
    EXPECT_EQ(v.find("a")->if_string(), nullptr);
    EXPECT_EQ(Value(3).if_object(), nullptr);
}

TEST(Object, InsertReplacesInPlaceAndRemoveSwaps) {
    Object o;
    o.insert("a", 1);
    o.insert("b", 2);
    o.insert("c", 3);
    o.insert("d", 4);
    o.insert("b", 20);
    EXPECT_EQ(keys(o), "a,b,c,d,");
    EXPECT_EQ(o.find("b")->as_u64(), 20u);
    EXPECT_TRUE(o.remove("a"));
    // The last member moves into the hole.
    EXPECT_EQ(keys(o), "d,b,c,");
    EXPECT_FALSE(o.remove("a"));
    // Here "c" is itself the last member, so nothing has to move into its place.
    EXPECT_TRUE(o.remove("c"));
    EXPECT_EQ(keys(o), "d,b,");
    EXPECT_EQ(o.find("d")->as_u64(), 4u);
}

TEST(Object, EqualityFollowsOrder) {
    Object a{{"x", 1}, {"y", 2}};
    Object b{{"y", 2}, {"x", 1}};
    EXPECT_NE(a, b);
    EXPECT_EQ(a, (Object{{"x", 1}, {"y", 2}}));
    // A repeated key in a literal keeps the first position.
    EXPECT_EQ(keys(Object{{"x", 1}, {"y", 2}, {"x", 3}}), "x,y,");
}

// Past the small-object threshold the hash index answers every lookup; mixing inserts,
// replacements and swap-removes must keep it consistent with the member list.
std::string key(int i) {
    std::string k = "k";
    k += std::to_string(i);
    return k;
}

TEST(Object, LargeObjectIndexStaysConsistent) {
    Object o;
    const int n = 20000;
    for (int i = 0; i < n; ++i) o.insert(key(i), i);
    // The extra -1 keeps each new value different from the old one: for i = 0, plain -i would
    // still be 0 and a lost replacement would go unnoticed.
    for (int i = 0; i < n; i += 3) o.insert(key(i), -i - 1);
    // Each removal moves the last member, so its index entry has to follow it. Of the replaced
    // keys only the odd ones survive: k3 ends as -4, while k6 is replaced and then removed.
    for (int i = 0; i < n; i += 2) ASSERT_TRUE(o.remove(key(i)));
    EXPECT_EQ(o.size(), static_cast<std::size_t>(n / 2));
    for (int i = 0; i < n; ++i) {
        const Value* v = o.find(key(i));
        if (i % 2 == 0) {
            EXPECT_EQ(v, nullptr) << i;
        } else {
            ASSERT_NE(v, nullptr) << i;
            EXPECT_EQ(*v, i % 3 == 0 ? Value(-i - 1) : Value(i));
        }
    }
    // Every member is found at its own position.
    for (std::size_t i = 0; i < o.size(); ++i) EXPECT_EQ(o.index_of(o.at_index(i).key), i);
    // The copy is emptied below while the original must still find "k1", so the two may share
    // neither members nor index.
    Object copy = o;
    EXPECT_EQ(copy, o);
    EXPECT_NE(copy.find("k1"), nullptr);
    while (!copy.empty()) ASSERT_TRUE(copy.remove(copy.at_index(copy.size() / 2).key));
    EXPECT_EQ(copy.find("k1"), nullptr);
    EXPECT_NE(o.find("k1"), nullptr);
}

TEST(Object, MemberStorageReusedAcrossObjectsAndThreads) {
    // Objects of up to seventeen members pass through the storage sizes kept for reuse; a block
    // handed out twice would let two live objects overwrite each other.
    auto build = [](int seed) {
        // Makes seed % 17 + 1 members: seed 16 gives 17 of them, k160 to k176, holding 16 to 32.
        Object o;
        for (int i = 0; i <= seed % 17; ++i) o.insert(key(seed * 10 + i), Value(seed + i));
        return o;
    };
    auto intact = [](const Object& o, int seed) {
        if (o.size() != static_cast<std::size_t>(seed % 17 + 1)) return false;
        for (int i = 0; i <= seed % 17; ++i) {
            const Value* v = o.find(key(seed * 10 + i));
            if (v == nullptr || *v != Value(seed + i)) return false;
        }
        return true;
    };
    std::vector<Object> live;
    for (int round = 0; round < 3; ++round) {
        for (int seed = 0; seed < 300; ++seed) live.push_back(build(seed));
        // Drop every other one, then refill: the freed storage goes to the new objects.
        for (std::size_t i = 0; i < live.size(); i += 2) live[i] = Object();
        for (std::size_t i = 0; i < live.size(); i += 2) live[i] = build(static_cast<int>(i % 300) + 1000);
        for (std::size_t i = 0; i < live.size(); ++i) {
            // Recomputes which seed filled the slot. Each round appends 300 objects, so an odd
            // slot such as 301 still holds seed 1, while the even slot 302 was refilled with seed
            // 1002.
            const int seed = i % 2 == 0 ? static_cast<int>(i % 300) + 1000 : static_cast<int>(i % 300);
            ASSERT_TRUE(intact(live[i], seed)) << "round " << round << " object " << i;
        }
    }
    // Storage freed on another thread stays usable there and here.
    std::thread other([&] {
        // Frees here what the main thread allocated. No lock is needed, because the main thread
        // does not touch live again until join returns.
        live.clear();
        std::vector<Object> there;
        for (int seed = 0; seed < 200; ++seed) there.push_back(build(seed));
        for (int seed = 0; seed < 200; ++seed) ASSERT_TRUE(intact(there[static_cast<std::size_t>(seed)], seed));
    });
    other.join();
    for (int seed = 0; seed < 200; ++seed) live.push_back(build(seed));
    for (int seed = 0; seed < 200; ++seed) EXPECT_TRUE(intact(live[static_cast<std::size_t>(seed)], seed));
}

TEST(Value, BuildingWithSubscriptsAndPushBack) {
    // A default Value is null. The first subscript turns it into an object, and push_back turns
    // the new null member "choices" into an array.
    Value v;
    v["model"] = "m";
    v["choices"].push_back(Object{{"index", 0}});
    v["choices"].push_back(Value());
    v["usage"]["total"] = 3;
    EXPECT_EQ(cvn::json::serialize_json_value(v),
              "{\"model\":\"m\",\"choices\":[{\"index\":0},null],\"usage\":{\"total\":3}}");
    Value moved = std::move(v);
    EXPECT_EQ(moved.as_object().size(), 3u);
}

}  // namespace
