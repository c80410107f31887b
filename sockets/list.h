/* A doubly linked list whose nodes own their data, two optional texts and a
 * list of their own (so lists nest into trees). The module never locks: each
 * caller serialises its own access to a list. */
#ifndef VELNAR_LIST_H
#define VELNAR_LIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct List;

/* The layout is part of the interface: callers walk a list through first,
 * next and data. */
typedef struct ListNode {
    struct ListNode *next;
    struct ListNode *prev;
    unsigned char *data;  /* owned; a copy is length + 1 bytes, zero-terminated */
    uint32_t length;      /* bytes copied into data; 0 for an adopted block */
    char *name;           /* owned, optional */
    char *extra;          /* owned, optional */
    struct List *sublist; /* owned, allocated empty with the node */
} ListNode;

typedef struct List {
    ListNode *first;
    ListNode *last;
} List;

typedef void (*ListVisitor)(ListNode *node, int32_t index);

void list_init(List *list);
ListNode *list_append_copy(List *list, const void *bytes, uint32_t length);
ListNode *list_append_adopt(List *list, void *block);
ListNode *list_prepend_adopt(List *list, void *block);
void list_append_node(List *list, ListNode *node);
ListNode *list_pop_first(List *list);
void list_remove(List *list, ListNode *node);
void list_free_all(List *list);
void list_set_name(ListNode *node, const void *bytes, uint32_t length);
void list_set_extra(ListNode *node, const void *bytes, uint32_t length);
ListNode *list_find(List *list, const void *bytes, uint32_t length);
void list_for_each(List *list, ListVisitor visitor);
ListNode *list_first(List *list);
ListNode *list_next(ListNode *node);
ListNode *list_prev(ListNode *node);

#ifdef __cplusplus
}
#endif

#endif
