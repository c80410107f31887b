// Doubly linked list whose nodes own their data, texts and sub-list.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <malloc.h> // malloc_usable_size / _msize

#include "sockets/list.h"
#include "sockets/list_internal.h"

namespace {

void *default_allocate(std::size_t size)
{
    return std::calloc(1, size);
}

std::atomic<ListAllocator> allocate_fn{&default_allocate};

// Every block is zero-filled, so a copy of n bytes in n + 1 bytes always
// ends in a terminating zero and reads as a string.
void *allocate(std::size_t size)
{
    return allocate_fn.load(std::memory_order_relaxed)(size);
}

// A new node with its empty sub-list head, unlinked; null if either
// allocation fails (nothing is left allocated then).
ListNode *new_node()
{
    auto *node = static_cast<ListNode *>(allocate(sizeof(ListNode)));
    if (node == nullptr)
        return nullptr;
    node->sublist = static_cast<List *>(allocate(sizeof(List)));
    if (node->sublist == nullptr) {
        std::free(node);
        return nullptr;
    }
    return node;
}

void link_last(List *list, ListNode *node)
{
    node->next = nullptr;
    node->prev = list->last;
    if (list->last == nullptr)
        list->first = node;
    else
        list->last->next = node;
    list->last = node;
}

char *copy_text(const void *bytes, uint32_t length)
{
    auto *text = static_cast<char *>(allocate(static_cast<std::size_t>(length) + 1));
    if (text != nullptr)
        std::memcpy(text, bytes, length);
    return text;
}

// How many bytes a node's data block holds. A copy knows its length; an
// adopted block came from the general heap, which knows the block's size.
std::size_t data_size(const ListNode *node)
{
    if (node->length != 0)
        return node->length;
#ifdef _WIN32
    return _msize(node->data);
#else
    return malloc_usable_size(node->data);
#endif
}

// Frees a chain of nodes, from node along next, with everything they own.
// Sub-lists nest to any depth, and a recursion per level would overflow the
// stack on a deep enough tree: instead each node's sub-list is spliced into
// the chain in front of the nodes still to free, so one loop frees it all.
void free_chain(ListNode *node)
{
    while (node != nullptr) {
        ListNode *next = node->next;
        if (node->sublist != nullptr && node->sublist->first != nullptr) {
            ListNode *tail = node->sublist->first;
            while (tail->next != nullptr)
                tail = tail->next;
            tail->next = next;
            next = node->sublist->first;
        }
        std::free(node->data);
        std::free(node->name);
        std::free(node->extra);
        std::free(node->sublist);
        std::free(node);
        node = next;
    }
}

// A node that has left its list, with everything it owns.
void list_free_node(ListNode *node)
{
    node->next = nullptr;
    free_chain(node);
}

} // namespace

ListAllocator list_set_allocator(ListAllocator allocator)
{
    return allocate_fn.exchange(allocator != nullptr ? allocator : &default_allocate);
}

extern "C" {

void list_init(List *list)
{
    if (list == nullptr)
        return;
    list->first = nullptr;
    list->last = nullptr;
}

ListNode *list_append_copy(List *list, const void *bytes, uint32_t length)
{
    if (list == nullptr || bytes == nullptr || length == 0)
        return nullptr;
    // Allocated in the order node, data, sub-list head; each failure frees
    // what came before, so the list is unchanged and nothing leaks.
    auto *node = static_cast<ListNode *>(allocate(sizeof(ListNode)));
    if (node == nullptr)
        return nullptr;
    node->data = static_cast<unsigned char *>(allocate(static_cast<std::size_t>(length) + 1));
    if (node->data == nullptr) {
        std::free(node);
        return nullptr;
    }
    node->sublist = static_cast<List *>(allocate(sizeof(List)));
    if (node->sublist == nullptr) {
        std::free(node->data);
        std::free(node);
        return nullptr;
    }
    std::memcpy(node->data, bytes, length);
    node->length = length;
    link_last(list, node);
    return node;
}

ListNode *list_append_adopt(List *list, void *block)
{
    if (list == nullptr || block == nullptr)
        return nullptr;
    ListNode *node = new_node();
    if (node == nullptr)
        return nullptr; // the caller keeps its block
    node->data = static_cast<unsigned char *>(block);
    link_last(list, node);
    return node;
}

ListNode *list_prepend_adopt(List *list, void *block)
{
    if (list == nullptr || block == nullptr)
        return nullptr;
    ListNode *node = new_node();
    if (node == nullptr)
        return nullptr;
    node->data = static_cast<unsigned char *>(block);
    node->prev = nullptr;
    if (list->first == nullptr || list->last == nullptr) {
        node->next = nullptr;
        list->first = node;
        list->last = node;
    } else {
        node->next = list->first;
        list->first->prev = node;
        list->first = node;
    }
    return node;
}

void list_append_node(List *list, ListNode *node)
{
    if (list == nullptr || node == nullptr)
        return;
    link_last(list, node);
}

ListNode *list_pop_first(List *list)
{
    if (list == nullptr || list->first == nullptr)
        return nullptr;
    ListNode *node = list->first;
    list->first = node->next;
    if (list->first != nullptr)
        list->first->prev = nullptr;
    else
        list->last = nullptr;
    node->next = nullptr;
    node->prev = nullptr;
    return node;
}

void list_remove(List *list, ListNode *node)
{
    if (list == nullptr || node == nullptr || list->first == nullptr || list->last == nullptr)
        return;
    if (list->first == node && list->last == node) {
        list->first = nullptr;
        list->last = nullptr;
    } else if (list->first == node) {
        node->next->prev = nullptr;
        list->first = node->next;
    } else if (list->last == node) {
        node->prev->next = nullptr;
        list->last = node->prev;
    } else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
    }
    node->next = nullptr;
    node->prev = nullptr;
    list_free_node(node);
}

void list_free_all(List *list)
{
    if (list == nullptr || list->first == nullptr)
        return;
    free_chain(list->first);
    list->first = nullptr;
    list->last = nullptr;
}

void list_set_name(ListNode *node, const void *bytes, uint32_t length)
{
    if (node == nullptr || node->name != nullptr || bytes == nullptr || length == 0)
        return;
    node->name = copy_text(bytes, length);
}

void list_set_extra(ListNode *node, const void *bytes, uint32_t length)
{
    if (node == nullptr || node->extra != nullptr || bytes == nullptr || length == 0)
        return;
    node->extra = copy_text(bytes, length);
}

ListNode *list_find(List *list, const void *bytes, uint32_t length)
{
    if (list == nullptr || bytes == nullptr || length == 0)
        return nullptr;
    for (ListNode *node = list->first; node != nullptr; node = node->next) {
        // Comparing more bytes than the block holds would read past its end.
        if (node->data == nullptr || data_size(node) < length)
            continue;
        if (std::memcmp(node->data, bytes, length) == 0)
            return node;
    }
    return nullptr;
}

void list_for_each(List *list, ListVisitor visitor)
{
    if (list == nullptr || visitor == nullptr || list->first == nullptr)
        return;
    int32_t index = 0;
    for (ListNode *node = list->first; node != nullptr; node = node->next)
        visitor(node, index++);
}

ListNode *list_first(List *list)
{
    return list != nullptr ? list->first : nullptr;
}

ListNode *list_next(ListNode *node)
{
    return node->next;
}

ListNode *list_prev(ListNode *node)
{
    return node->prev;
}

} // extern "C"
