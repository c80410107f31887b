// Test hook of the list module: every block the module allocates comes from
// this function, so a test can make the n-th allocation fail.
#ifndef VELNAR_LIST_INTERNAL_H
#define VELNAR_LIST_INTERNAL_H

#include <cstddef>

// Returns size zero-filled bytes from the general heap (freed with free), or
// null. Passing null restores the default (calloc). Returns the previous one.
using ListAllocator = void *(*)(std::size_t size);
ListAllocator list_set_allocator(ListAllocator allocator);

#endif
