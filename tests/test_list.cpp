// The linked list: link order and mirror invariants, ownership, allocation
// failure paths.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sockets/list.h"
#include "sockets/list_internal.h"

namespace {

// Walks the list both ways and checks that next and prev mirror each other;
// returns the data texts in order.
std::vector<std::string> walk(const List &list)
{
    std::vector<std::string> forward;
    // prev trails the walk by one node, so each node's prev can be checked against the node
    // reached just before it; for the first node it must be null.
    const ListNode *prev = nullptr;
    for (const ListNode *n = list.first; n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev) << "prev does not mirror next at " << forward.size();
        EXPECT_NE(n->sublist, nullptr) << "every node owns a sub-list head";
        forward.emplace_back(reinterpret_cast<const char *>(n->data));
        prev = n;
    }
    // After the loop prev is the final node reached, or null for an empty list, so last must equal
    // it in both cases.
    EXPECT_EQ(list.last, prev) << "last is not the end of the forward walk";
    // An empty list must have both ends null; otherwise the ends must be closed, with no prev
    // before first and no next after last.
    if (list.first == nullptr) {
        EXPECT_EQ(list.last, nullptr);
    } else {
        EXPECT_EQ(list.first->prev, nullptr);
        EXPECT_EQ(list.last->next, nullptr);
    }
    return forward;
}

char *heap_text(const char *text)
{
    // calloc zero-fills, and strlen plus one leaves room for the terminator, so the block reads
    // back as a C string; once adopted, the test never frees it itself, and it goes with the list.
    auto *block = static_cast<char *>(std::calloc(1, std::strlen(text) + 1));
    std::strcpy(block, text);
    return block;
}

// Linear search from first, comparing node data as a zero-terminated text; returns the earliest
// match, or nullptr when no node holds the text.
ListNode *node_with(List &list, const std::string &text)
{
    for (ListNode *n = list.first; n != nullptr; n = n->next)
        if (text == reinterpret_cast<const char *>(n->data))
            return n;
    return nullptr;
}

// One step of a scripted case: an operation letter and a text.
//   c: append a copy   a: append an adopted block   p: prepend an adopted block
//   r: remove the node holding the text   f: pop the first node and keep it
//   n: append the node popped last        x: free all
struct Step {
    char op;
    const char *text;
};

struct ScriptCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
};

class ListScript : public testing::TestWithParam<ScriptCase> {};

TEST_P(ListScript, KeepsOrderAndMirrorsAfterEveryStep)
{
    List list;
    list_init(&list);
    // Holds the node taken by 'f' until 'n' links it back; it stays null when 'f' met an empty
    // list, so 'n' then passes nullptr.
    ListNode *popped = nullptr;
    for (const Step &step : GetParam().steps) {
        // Names the operation and text, so a failure inside this step shows which step of the
        // script it was.
        SCOPED_TRACE(std::string(1, step.op) + " " + step.text);
        switch (step.op) {
        case 'c':
            ASSERT_NE(list_append_copy(&list, step.text, static_cast<uint32_t>(std::strlen(step.text))), nullptr);
            break;
        case 'a':
            ASSERT_NE(list_append_adopt(&list, heap_text(step.text)), nullptr);
            break;
        case 'p':
            ASSERT_NE(list_prepend_adopt(&list, heap_text(step.text)), nullptr);
            break;
        case 'r':
            // node_with gives nullptr when no node holds the text, so removing an absent text
            // passes a null node.
            list_remove(&list, node_with(list, step.text));
            break;
        case 'f':
            popped = list_pop_first(&list);
            // A popped node must be fully detached, with both links cleared before it is relinked.
            if (popped != nullptr) {
                EXPECT_EQ(popped->next, nullptr);
                EXPECT_EQ(popped->prev, nullptr);
            }
            break;
        case 'n':
            list_append_node(&list, popped);
            popped = nullptr;
            break;
        case 'x':
            list_free_all(&list);
            break;
        }
        // The invariants are checked after every step, not only at the end; the returned texts are
        // ignored here.
        walk(list);
    }
    EXPECT_EQ(walk(list), GetParam().expected);
    // Also frees whatever a script leaves behind; FreeAllThenReuse frees twice in a row and then
    // appends, so the list stays usable after a free.
    list_free_all(&list);
    EXPECT_EQ(list.first, nullptr);
}

// The name generator makes each ScriptCase a separately named test.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListScript,
    testing::Values(
        ScriptCase{"AppendKeepsOrder", {{'c', "a"}, {'c', "b"}, {'a', "c"}}, {"a", "b", "c"}},
        ScriptCase{"PrependOnEmptyIsFirstAndLast", {{'p', "a"}}, {"a"}},
        ScriptCase{"PrependGoesToFront", {{'c', "b"}, {'p', "a"}, {'c', "c"}}, {"a", "b", "c"}},
        ScriptCase{"RemoveOnlyNode", {{'c', "a"}, {'r', "a"}}, {}},
        ScriptCase{"RemoveFirst", {{'c', "a"}, {'c', "b"}, {'c', "c"}, {'r', "a"}}, {"b", "c"}},
        ScriptCase{"RemoveLast", {{'c', "a"}, {'c', "b"}, {'c', "c"}, {'r', "c"}}, {"a", "b"}},
        ScriptCase{"RemoveMiddle", {{'c', "a"}, {'c', "b"}, {'c', "c"}, {'r', "b"}}, {"a", "c"}},
        ScriptCase{"PopOnlyNodeEmptiesThenRelink", {{'c', "a"}, {'f', ""}, {'n', ""}}, {"a"}},
        ScriptCase{"PopFirstMovesItToTheTail", {{'c', "a"}, {'c', "b"}, {'c', "c"}, {'f', ""}, {'n', ""}},
                   {"b", "c", "a"}},
        ScriptCase{"PopOnEmptyGivesNothing", {{'f', ""}, {'n', ""}, {'c', "a"}}, {"a"}},
        ScriptCase{"FreeAllThenReuse", {{'c', "a"}, {'a', "b"}, {'x', ""}, {'x', ""}, {'c', "c"}}, {"c"}}),
    [](const testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.name); });

TEST(List, CopyIsZeroTerminatedAndOwned)
{
    List list;
    list_init(&list);
    // These three bytes carry no terminator, so the zero checked below must come from the copy
    // itself.
    const unsigned char bytes[3] = {0xAA, 0xBB, 0xCC};
    ListNode *node = list_append_copy(&list, bytes, sizeof bytes);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(node->data, bytes);
    EXPECT_EQ(node->length, 3u);
    EXPECT_EQ(std::memcmp(node->data, bytes, 3), 0);
    EXPECT_EQ(node->data[3], 0) << "n + 1 bytes, the last one zero";
    EXPECT_EQ(node->name, nullptr);
    EXPECT_EQ(node->extra, nullptr);
    list_free_all(&list);
}

TEST(List, NullAndEmptyArgumentsDoNothing)
{
    List list;
    list_init(&list);
    int allocations = 0;
    // The lambda below must not capture to convert to a plain ListAllocator, so it reaches the
    // counter through this static pointer.
    static int *counter;
    counter = &allocations;
    // list_set_allocator returns the allocator it replaced; restoring it below keeps the counting
    // allocator out of later calls and tests.
    ListAllocator previous = list_set_allocator([](std::size_t size) -> void * {
        ++*counter;
        return std::calloc(1, size);
    });
    EXPECT_EQ(list_append_copy(nullptr, "a", 1), nullptr);
    EXPECT_EQ(list_append_copy(&list, nullptr, 1), nullptr);
    EXPECT_EQ(list_append_copy(&list, "a", 0), nullptr);
    EXPECT_EQ(list_append_adopt(&list, nullptr), nullptr);
    EXPECT_EQ(list_prepend_adopt(nullptr, &list), nullptr);
    // Every refused argument must return before any allocation is made.
    EXPECT_EQ(allocations, 0);
    list_set_allocator(previous);

    ListNode *node = list_append_copy(&list, "a", 1);
    List empty;
    list_init(&empty);
    // node belongs to list, not to empty, so the list must come through this unchanged.
    list_remove(&empty, node); // not a node of that list: nothing happens, nothing freed
    list_remove(&list, nullptr);
    list_append_node(nullptr, node);
    // A null name or a zero length must both leave the name unset.
    list_set_name(node, nullptr, 3);
    list_set_name(node, "xyz", 0);
    EXPECT_EQ(node->name, nullptr);
    EXPECT_EQ(walk(list), std::vector<std::string>{"a"});
    EXPECT_EQ(list_first(nullptr), nullptr);
    EXPECT_EQ(list_first(&list), node);
    EXPECT_EQ(list_next(node), nullptr);
    EXPECT_EQ(list_prev(node), nullptr);
    list_free_all(&list);
    list_free_all(nullptr);
}

TEST(List, NameAndExtraAreSetOnce)
{
    List list;
    list_init(&list);
    ListNode *node = list_append_copy(&list, "a", 1);
    list_set_name(node, "first", 5);
    // The second call is ignored: the first name set stays.
    list_set_name(node, "second", 6);
    // Only length bytes are copied, 5 of "extra!", giving "extra".
    list_set_extra(node, "extra!", 5);
    list_set_extra(node, "other", 5);
    EXPECT_STREQ(node->name, "first");
    EXPECT_STREQ(node->extra, "extra") << "length bytes, then a terminating zero";
    list_free_all(&list);
}

TEST(List, FindReturnsEarliestMatchAndNeverReadsPastData)
{
    List list;
    list_init(&list);
    // With key "abcd" of 4 bytes, "ab" is too short, "abcdef" is the first whose opening bytes
    // match, and "abcdxx" matches too but comes later, so second is the expected result.
    list_append_copy(&list, "ab", 2);          // shorter than "abcd": must not match, must not be read past
    ListNode *second = list_append_copy(&list, "abcdef", 6);
    list_append_copy(&list, "abcdxx", 6);
    list_append_adopt(&list, heap_text("abc")); // an adopted block of 4 bytes
    EXPECT_EQ(list_find(&list, "abcd", 4), second);
    EXPECT_EQ(list_find(&list, "abcx", 4), nullptr);
    EXPECT_EQ(list_find(&list, "abcd", 0), nullptr);
    EXPECT_EQ(list_find(&list, nullptr, 4), nullptr);
    // Four bytes of "abc" include its terminator, so only the adopted block "abc\0" matches, even
    // though its length field reads 0.
    EXPECT_EQ(list_find(&list, "abc", 4)->length, 0u) << "the adopted block holds \"abc\\0\"";
    // Longer than every block: under AddressSanitizer a read past any block
    // fails the run, so this shows the search stays inside each one.
    const std::string longer = std::string("abc\0", 4) + std::string(36, 'z');
    // The 40-byte key starts like the adopted block but runs past every block, so no node can
    // match.
    EXPECT_EQ(list_find(&list, longer.data(), static_cast<uint32_t>(longer.size())), nullptr);
    List empty;
    list_init(&empty);
    EXPECT_EQ(list_find(&empty, "a", 1), nullptr);
    list_free_all(&list);
}

TEST(List, ForEachVisitsInOrderWithRunningIndex)
{
    List list;
    list_init(&list);
    for (const char *t : {"x", "y", "z"})
        list_append_copy(&list, t, 1);
    // Static for the same reason as the counter above: the callback cannot capture; cleared so a
    // repeated run starts empty.
    static std::vector<std::pair<std::string, int>> seen;
    seen.clear();
    list_for_each(&list, [](ListNode *n, int32_t i) { seen.emplace_back(reinterpret_cast<char *>(n->data), i); });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"x", 0}, {"y", 1}, {"z", 2}}));
    // A null callback must be accepted and visit nothing.
    list_for_each(&list, nullptr);
    list_free_all(&list);
}

// Builds a tree `depth` levels deep with `width` nodes per level, each with a
// name and an extra, then frees it from the root list. Under AddressSanitizer
// a leak anywhere in the tree fails the run.
void grow(List *list, int depth, int width)
{
    // Even positions copy and odd positions adopt, so both kinds of data, each with a name and an
    // extra, appear on every level.
    for (int i = 0; i < width; ++i) {
        ListNode *node = (i % 2 == 0) ? list_append_copy(list, "node", 4) : list_append_adopt(list, heap_text("adopted"));
        ASSERT_NE(node, nullptr);
        list_set_name(node, "name", 4);
        list_set_extra(node, "extra", 5);
        if (depth > 1)
            grow(node->sublist, depth - 1, width);
    }
}

TEST(List, FreeingReleasesNestedSubListsToAnyDepth)
{
    List list;
    list_init(&list);
    // Five levels of three give 3 + 9 + 27 + 81 + 243 = 363 nodes.
    grow(&list, 5, 3);
    walk(list);
    // The second top node takes its 1 + 3 + 9 + 27 + 81 = 121-node subtree with it; list_free_all
    // then frees the other 242.
    list_remove(&list, list.first->next); // a whole subtree through list_remove
    list_free_all(&list);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
}

TEST(List, FreeingAChainNestedAMillionDeepNeedsNoStackPerLevel)
{
    // Each node's sub-list holds the next level. Freeing one level per
    // recursion overflowed the stack at about 200,000 levels.
    constexpr int depth = 1000000;
    for (bool from_remove : {false, true}) {
        SCOPED_TRACE(from_remove ? "list_remove" : "list_free_all");
        List list;
        list_init(&list);
        // level moves down into each new node's sub-list, so every level holds exactly one node
        // and the chain is a million deep.
        List *level = &list;
        for (int i = 0; i < depth; ++i) {
            ListNode *node = list_append_copy(level, "d", 1);
            ASSERT_NE(node, nullptr);
            level = node->sublist;
        }
        // The first node owns the whole chain, so removing it frees all million levels just as
        // list_free_all does.
        if (from_remove)
            list_remove(&list, list.first);
        else
            list_free_all(&list);
        EXPECT_EQ(list.first, nullptr);
        EXPECT_EQ(list.last, nullptr);
    }
}

// Fails the n-th allocation (1-based) and counts every call.
struct FailingAllocator {
    // Static so the captureless allocate can be installed as a plain function pointer; calls also
    // counts the call that fails.
    static inline int fail_at = 0;
    static inline int calls = 0;
    static void *allocate(std::size_t size)
    {
        // Pre-increment makes the first call number 1, so fail_at = 1 fails the very first
        // allocation.
        if (++calls == fail_at)
            return nullptr;
        return std::calloc(1, size);
    }
};

TEST(List, AllocationFailureAtEachStepLeavesListUnchangedAndFreesWhatWasTaken)
{
    // Fails each of append_copy's first three allocations in turn; each time the call must return
    // null and give back what it had taken.
    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE("failing allocation " + std::to_string(step) + " of append_copy");
        List list;
        list_init(&list);
        // Added before the failing allocator is installed, so this node is unaffected.
        ListNode *existing = list_append_copy(&list, "keep", 4);
        FailingAllocator::fail_at = step;
        FailingAllocator::calls = 0;
        ListAllocator previous = list_set_allocator(&FailingAllocator::allocate);
        EXPECT_EQ(list_append_copy(&list, "new", 3), nullptr);
        list_set_allocator(previous);
        // The call count equals the failing step, so nothing is allocated after the failure.
        EXPECT_EQ(FailingAllocator::calls, step) << "stops at the failing allocation";
        EXPECT_EQ(list.first, existing);
        EXPECT_EQ(list.last, existing);
        EXPECT_EQ(walk(list), std::vector<std::string>{"keep"});
        list_free_all(&list);
    }
    for (int step = 1; step <= 2; ++step) {
        SCOPED_TRACE("failing allocation " + std::to_string(step) + " of adopt");
        List list;
        list_init(&list);
        char *block = heap_text("mine");
        FailingAllocator::fail_at = step;
        FailingAllocator::calls = 0;
        ListAllocator previous = list_set_allocator(&FailingAllocator::allocate);
        EXPECT_EQ(list_append_adopt(&list, block), nullptr);
        // Reset so prepend's allocations count from 1 again and fail at the same step as append's
        // did.
        FailingAllocator::calls = 0;
        EXPECT_EQ(list_prepend_adopt(&list, block), nullptr);
        list_set_allocator(previous);
        EXPECT_EQ(list.first, nullptr);
        EXPECT_STREQ(block, "mine") << "the caller's block is never freed on failure";
        // The list never took the block, so the test frees it here.
        std::free(block);
    }
    {
        List list;
        list_init(&list);
        ListNode *node = list_append_copy(&list, "a", 1);
        // The first allocation set_name makes fails.
        FailingAllocator::fail_at = 1;
        FailingAllocator::calls = 0;
        ListAllocator previous = list_set_allocator(&FailingAllocator::allocate);
        list_set_name(node, "name", 4);
        list_set_allocator(previous);
        EXPECT_EQ(node->name, nullptr);
        // With the previous allocator back, the same call now succeeds because the field was left
        // null.
        list_set_name(node, "name", 4);
        EXPECT_STREQ(node->name, "name") << "a failed set leaves the field free for a later one";
        list_free_all(&list);
    }
}

} // namespace
