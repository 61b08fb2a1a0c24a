// Small string helpers, the argument list, and escape decoding.

#include "common/libvk.h"

#include <cctype>
#include <cstring>

// Works on NUL-terminated strings in place: most helpers return a pointer into the caller's own
// text, and llist_add_to puts its node in front, holding the item pointer without copying the
// text. Escape decoding moves the caller's pointer past what it used.
char *safe_strncpy(char *dst, const char *src, size_t size)
{
	if (!size)
		return dst;
	dst[size - 1] = '\0';
	return strncpy(dst, src, size - 1);
}

char *last_char_is(const char *s, int c)
{
	if (!s || !*s)
		return nullptr;
	const char *last = s + strlen(s) - 1;
	return *last == c ? const_cast<char *>(last) : nullptr;
}

void chomp(char *s)
{
	char *nl = last_char_is(s, '\n');
	if (nl)
		*nl = '\0';
}

char *vk_skip_whitespace(const char *s)
{
	while (isspace((unsigned char)*s))
		s++;
	return const_cast<char *>(s);
}

size_t vk_strlen(const char *s)
{
	return strlen(s);
}

llist_t *llist_add_to(llist_t *list, char *item)
{
	llist_t *node = static_cast<llist_t *>(xmalloc(sizeof *node));
	node->data = item;
	node->link = list;
	return node;
}

static constexpr char escape_letters[] = "abfnrtv\\";
static constexpr char escape_values[] = "\a\b\f\n\r\t\v\\";

static int digit_value(char c, int base)
{
	if (c >= '0' && c <= '7')
		return c - '0';
	if (base == 8)
		return -1;
	if (c >= '8' && c <= '9')
		return c - '0';
	c = char(c | 0x20);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

char vk_process_escape_sequence(const char **ptr)
{
	const char *p = *ptr;
	int base = 8;
	int used = 0;
	if (*p == 'x') {
		base = 16;
		// The x uses one of the three places, leaving two for hex digits.
		used = 1;
		p++;
	}
	const char *digits = p;
	unsigned value = 0;
	for (; used < 3; used++, p++) {
		int d = digit_value(*p, base);
		// A digit that would pass 255 stays unread: "400" gives 4, then 32, and 32 * 8 is 256, so
		// the result is 32 and the last 0 is left.
		if (d < 0 || value * base + unsigned(d) > 255)
			break;
		value = value * base + unsigned(d);
	}
	if (p != digits) {
		*ptr = p;
		return char(value);
	}
	// No digit: back on the x, if there was one.
	p = *ptr;
	for (int i = 0; escape_letters[i]; i++)
		if (*p == escape_letters[i]) {
			*ptr = p + 1;
			return escape_values[i];
		}
	// An unknown letter yields the backslash itself and *ptr stays put, so the letter is read next
	// as plain text.
	return '\\';
}

char *vk_visible(char *dst, size_t size, const char *src)
{
	size_t n = 0;
	for (; *src; src++) {
		unsigned char c = static_cast<unsigned char>(*src);
		bool control = c < 0x20 || c == 0x7f;
		if (n + (control ? 2 : 1) >= size)
			break;
		if (control) {
			dst[n++] = '^';
			dst[n++] = char(c ^ 0x40);
		} else {
			dst[n++] = char(c);
		}
	}
	dst[n] = '\0';
	return dst;
}
