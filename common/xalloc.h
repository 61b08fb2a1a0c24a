// Checked allocation: a failure prints "memory exhausted" and exits.
#pragma once

#include "common/messages.h"

#include <cstddef>

void *xmalloc(size_t size);
void *xrealloc(void *ptr, size_t size);
void *xcalloc(size_t n, size_t size);
char *vk_xstrdup(const char *s);
char *vk_xstrndup(const char *s, size_t n);
char *vk_xasprintf(const char *fmt, ...) VK_PRINTF(1, 2);
