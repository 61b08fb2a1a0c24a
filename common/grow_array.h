// A growable array of plain values: it doubles as it fills and frees its
// storage when it goes.  The values are moved by realloc, so they must be
// trivially copyable; running out of memory ends the program through
// xrealloc, as every allocation does.
#pragma once

#include "common/xalloc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

template <class T> struct grow_array {
	static_assert(std::is_trivially_copyable_v<T>, "moved by realloc");

	T *items = nullptr;
	size_t count = 0;
	size_t capacity = 0;

	grow_array() = default;
	grow_array(const grow_array &) = delete;
	grow_array &operator=(const grow_array &) = delete;
	~grow_array() { free(items); }

	T &operator[](size_t i) { return items[i]; }
	const T &operator[](size_t i) const { return items[i]; }
	T &back() { return items[count - 1]; }
	const T &back() const { return items[count - 1]; }

	// Room for n more values.
	void reserve_more(size_t n)
	{
		if (n <= capacity - count)
			return;
		const size_t limit = SIZE_MAX / sizeof(T);
		if (n > limit - count)
			vk_error_msg_and_die("%s", vk_msg_memory_exhausted);
		size_t next = capacity > limit / 2 ? limit : capacity ? capacity * 2 : 16;
		if (next < count + n)
			next = count + n;
		items = static_cast<T *>(xrealloc(items, next * sizeof(T)));
		capacity = next;
	}

	// A new value at the end, zero-filled.
	T &push()
	{
		reserve_more(1);
		T *slot = items + count++;
		memset(static_cast<void *>(slot), 0, sizeof(T));
		return *slot;
	}

	void add(const T &item)
	{
		reserve_more(1);
		items[count++] = item;
	}

	// The storage, for the caller to free; the array is empty after.
	T *release()
	{
		T *p = items;
		items = nullptr;
		count = capacity = 0;
		return p;
	}

	void append(const T *from, size_t n)
	{
		if (n == 0)
			return;
		reserve_more(n);
		memcpy(static_cast<void *>(items + count), from, n * sizeof(T));
		count += n;
	}
};
