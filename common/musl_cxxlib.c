/* What the cross compiler's C++ and support libraries expect of the C
 * library: Debian built them against glibc, and the MIPS build links them
 * statically against musl (the tests and the small helper programs; the
 * product links neither).  musl provides all else they call. */

#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Read by the C++ library to skip atomic operations in a program with one
 * thread; zero is always right (the operations are kept). */
char __libc_single_threaded = 0;

/* glibc's layout on MIPS (no data base, no count). */
struct dl_find_object {
	unsigned long long dlfo_flags;
	void *dlfo_map_start;
	void *dlfo_map_end;
	void *dlfo_link_map;
	void *dlfo_eh_frame;
	unsigned long long __dlfo_reserved[7];
};

struct find_pc {
	uintptr_t pc;
	struct dl_find_object *result;
};

static int find_in_object(struct dl_phdr_info *info, size_t size, void *data)
{
	struct find_pc *f = data;
	void *eh_frame = NULL;
	int found = 0;
	uintptr_t start = 0, end = 0;
	(void)size;
	for (size_t i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
		uintptr_t from = info->dlpi_addr + ph->p_vaddr;
		if (ph->p_type == PT_GNU_EH_FRAME)
			eh_frame = (void *)from;
		else if (ph->p_type == PT_LOAD && f->pc >= from && f->pc < from + ph->p_memsz) {
			found = 1;
			start = from;
			end = from + ph->p_memsz;
		}
	}
	if (!found)
		return 0;
	f->result->dlfo_flags = 0;
	f->result->dlfo_map_start = (void *)start;
	f->result->dlfo_map_end = (void *)end;
	f->result->dlfo_link_map = NULL;
	f->result->dlfo_eh_frame = eh_frame;
	return 1;
}

/* The unwinder finds the unwind tables of the code at pc through this. */
int _dl_find_object(void *pc, struct dl_find_object *result)
{
	struct find_pc f = {(uintptr_t)pc, result};
	return dl_iterate_phdr(find_in_object, &f) ? 0 : -1;
}

/* The C++ library's locale code was compiled for glibc's locale objects and
 * reads their fields (the classification table, the case maps); musl's
 * objects have another layout.  The programs that link the C++ library
 * use only the "C" locale, so the library gets one glibc-shaped "C" locale
 * over musl's own tables, which have glibc's layout.  musl's functions
 * that take a locale and that the library calls ignore it. */
struct glibc_locale {
	void *locales[13];
	const unsigned short *ctype_b;
	const int *ctype_tolower;
	const int *ctype_toupper;
	const char *names[13];
};

static struct glibc_locale c_locale;

const unsigned short **__ctype_b_loc(void);
const int **__ctype_tolower_loc(void);
const int **__ctype_toupper_loc(void);

struct glibc_locale *__newlocale(int mask, const char *name, struct glibc_locale *base)
{
	(void)mask;
	(void)base;
	if (strcmp(name, "C") != 0 && strcmp(name, "POSIX") != 0) {
		errno = ENOENT;
		return NULL;
	}
	if (!c_locale.ctype_b) {
		c_locale.ctype_b = *__ctype_b_loc();
		c_locale.ctype_tolower = *__ctype_tolower_loc();
		c_locale.ctype_toupper = *__ctype_toupper_loc();
		for (int i = 0; i < 13; i++)
			c_locale.names[i] = "C";
	}
	return &c_locale;
}

struct glibc_locale *__duplocale(struct glibc_locale *l)
{
	return l;
}

void __freelocale(struct glibc_locale *l)
{
	(void)l;
}

struct glibc_locale *__uselocale(struct glibc_locale *l)
{
	(void)l;
	return &c_locale;
}
