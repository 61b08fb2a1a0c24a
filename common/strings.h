// String helpers and the singly linked list of strings.
#pragma once

#include <cstddef>

char *safe_strncpy(char *dst, const char *src, size_t size);
char *last_char_is(const char *s, int c);
void chomp(char *s);
char *vk_skip_whitespace(const char *s);
size_t vk_strlen(const char *s);
char vk_process_escape_sequence(const char **ptr);
// Copies `src` into `dst` (of `size` bytes, at least 1) with each control
// character made visible as ^X (DEL as ^?), so text from outside cannot
// drive a terminal; cut at a whole character when it does not fit.
char *vk_visible(char *dst, size_t size, const char *src);

struct llist_t {
	char *data;
	llist_t *link;
};
llist_t *llist_add_to(llist_t *list, char *item);
