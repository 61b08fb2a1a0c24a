// The pieces of the C++ run-time library that our programs' code reaches:
// the allocation functions and the hooks the containers call on a misuse.
// Each program says how it reports the two failures (common/runtime.h).
//
// The product is built without exceptions, but the static C++ library's
// own versions of these throw, and with them the linker brings in the whole
// exception machinery: its emergency pool (a malloc and an atexit at every
// start), a thread-local block (a second library to check at load time),
// the unwinder and the demangler (some 300 load-time fix-ups).  Defined
// here, in an object of the program itself, they are taken before the
// library's, and none of that is linked.

#include "common/runtime.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

void *allocate(size_t size)
{
	void *p = malloc(size ? size : 1);
	if (!p)
		vk_runtime_out_of_memory();
	return p;
}

} // namespace

void *operator new(size_t size) { return allocate(size); }
void *operator new[](size_t size) { return allocate(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size ? size : 1); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return malloc(size ? size : 1); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

namespace std {

#ifdef VK_NO_CXX_LIBRARY
// Linked without the C++ library at all (the musl build), the tag object
// of the nothrow forms is ours too.
const nothrow_t nothrow{};
#endif

void __throw_bad_alloc() { vk_runtime_out_of_memory(); }
void __throw_bad_array_new_length() { vk_runtime_out_of_memory(); }
void __throw_length_error(const char *what) { vk_runtime_misuse(what); }
void __throw_logic_error(const char *what) { vk_runtime_misuse(what); }
void __throw_out_of_range(const char *what) { vk_runtime_misuse(what); }
void __throw_invalid_argument(const char *what) { vk_runtime_misuse(what); }

void __throw_out_of_range_fmt(const char *fmt, ...)
{
	char text[256];
	va_list p;
	va_start(p, fmt);
	vsnprintf(text, sizeof text, fmt, p);
	va_end(p);
	vk_runtime_misuse(text);
}

} // namespace std
