// Checked allocation: report and exit instead of returning null.

#include "common/libvk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void *xmalloc(size_t size)
{
	void *p = malloc(size);
	// A null result for size 0 is let through, because malloc may return null for it without
	// having failed.
	if (!p && size)
		vk_error_msg_and_die("%s", vk_msg_memory_exhausted);
	return p;
}

void *xrealloc(void *ptr, size_t size)
{
	void *p = realloc(ptr, size);
	if (!p && size)
		vk_error_msg_and_die("%s", vk_msg_memory_exhausted);
	return p;
}

void *xcalloc(size_t n, size_t size)
{
	void *p = calloc(n, size);
	// calloc may return null when either factor is 0, so only a nonzero request counts as failed.
	if (!p && n && size)
		vk_error_msg_and_die("%s", vk_msg_memory_exhausted);
	return p;
}

char *vk_xstrdup(const char *s)
{
	if (!s)
		return nullptr;
	char *t = strdup(s);
	if (!t)
		vk_error_msg_and_die("%s", vk_msg_memory_exhausted);
	return t;
}

char *vk_xstrndup(const char *s, size_t n)
{
	if (!s)
		vk_error_msg_and_die("vk_xstrndup bug");
	size_t len = strnlen(s, n);
	// With this n, the n + 1 below would wrap to 0 and the copy would overrun the block.
	if (n == (size_t)-1)
		vk_error_msg_and_die("%s", vk_msg_memory_exhausted);
	// Sized by n, not len: "abc" with n 10 takes 11 bytes.
	char *t = static_cast<char *>(xmalloc(n + 1));
	memcpy(t, s, len);
	t[len] = '\0';
	return t;
}

char *vk_xasprintf(const char *fmt, ...)
{
	char *s = nullptr;
	va_list p;
	va_start(p, fmt);
	int r = vasprintf(&s, fmt, p);
	va_end(p);
	if (r < 0)
		vk_perror_msg_and_die("vk_xasprintf");
	return s;
}
