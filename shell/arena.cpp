// The shell's storage: one fixed arena of cells tagged with the execution
// level that owns them, the levels with their recovery points, and the
// shell-wide diagnostics.

#include "shell/msh.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace msh {

// A cell header: the unit index of the next header (the list is circular
// and in address order) and the owning area.  Indices rather than pointers
// keep a unit at 8 bytes on 64-bit hosts too.
struct arena_unit {
	uint32_t next;
	uint32_t area;
};
static_assert(sizeof(arena_unit) == 8);

static arena_unit *arena;
static uint32_t arena_units;
static uint32_t arena_break;   // units handed out so far
// Cells that live for the whole process (variables, traps, parameters)
// come from the top of the block downwards, in a list of their own, so
// the walks over a line's cells never pass them.  perm_low is the lowest
// unit in use there; the list's sentinel is the block's last unit.
static uint32_t perm_low;
static uint32_t perm_top;
static uint32_t perm_search;
static uint32_t last_header;
static uint32_t search_ptr;
// Highest area tag that may be in use: release_area above it has nothing to do.
static int area_watermark;
// The cells of areas 2 and deeper (those of running nodes) in the order
// they were made, so that releasing a node's area takes them off the end
// and looks at no other cell: while a node runs, every cell made has its
// area or a deeper one.
// When more are live than fit, releases walk the whole list until the
// deep areas are empty again.
static constexpr size_t DEEP_CELLS = 2048;
static uint32_t deep_cells[DEEP_CELLS];
static size_t deep_count;
static bool deep_overflow;

static void note_deep(uint32_t h)
{
	if (deep_overflow)
		return;
	if (deep_count == DEEP_CELLS) {
		deep_overflow = true;
		deep_count = 0;
		return;
	}
	deep_cells[deep_count++] = h;
}

static void forget_deep(uint32_t h)
{
	if (deep_overflow)
		return;
	for (size_t i = deep_count; i-- > 0;) {
		if (deep_cells[i] == h) {
			memmove(deep_cells + i, deep_cells + i + 1, (deep_count - i - 1) * sizeof *deep_cells);
			deep_count--;
			return;
		}
	}
}

int current_area = 1;

[[noreturn]] static void arena_fault(const char *s)
{
	fflush(stdout);
	printf("%s\n", s);
	fflush(stdout);
	abort();
}

void arena_init()
{
	alignas(8) static unsigned char block[ARENA_BYTES];
	arena = reinterpret_cast<arena_unit *>(block);
	arena_units = ARENA_BYTES / sizeof(arena_unit);
	arena[0] = {0, 0};
	arena_break = 1;
	perm_top = arena_units - 1;
	perm_low = perm_top;
	perm_search = perm_top;
	arena[perm_top] = {perm_top, 0};
	last_header = 0;
	search_ptr = 0;
	area_watermark = 0;
	deep_count = 0;
	deep_overflow = false;
}

static inline uint32_t header_of(const void *p)
{
	return uint32_t(static_cast<const arena_unit *>(p) - arena) - 1;
}

// The free cell p takes in the free cells after it, up to either stop.
static void absorb_free_cells(uint32_t p, uint32_t stop, uint32_t end)
{
	uint32_t q = arena[p].next;
	while (q != stop && q != end && arena[q].area == AREA_FREE) {
		arena[p].next = arena[q].next;
		q = arena[p].next;
	}
}

// A free cell larger than u units gives up its tail as a new free cell.
static void split_cell(uint32_t p, uint32_t u)
{
	if (arena[p].next - p > u) {
		uint32_t rest = p + u;
		arena[rest].next = arena[p].next;
		arena[rest].area = AREA_FREE;
		arena[p].next = rest;
	}
}

// The units a cell of n bytes takes with its header; 0 when it can never fit.
static uint32_t cell_units(size_t n)
{
	if (n == 0)
		arena_fault("getcell(0)");
	return n > ARENA_BYTES ? 0 : uint32_t((n + 7) / 8 + 1);
}

void *getcell(size_t n)
{
	uint32_t u = cell_units(n);
	if (!u)
		return nullptr;
	uint32_t p = search_ptr;
	uint32_t before_last = last_header;
	for (;;) {
		if (arena[p].area == AREA_FREE) {
			absorb_free_cells(p, search_ptr, 0);
			if (arena[p].next > p && arena[p].next - p >= u)
				goto found;
		}
		if (arena[p].next == last_header)
			before_last = p;
		p = arena[p].next;
		if (p == search_ptr)
			break;
	}
	{
		// A free cell just below the break grows with the new run, so
		// growing leaves no fragment behind.
		bool extend = before_last != last_header && arena[before_last].area == AREA_FREE;
		uint32_t have = extend ? last_header - before_last : 0;
		uint32_t need = u > have ? u - have : 1;
		uint32_t k = need > 256 ? need : 256;
		if (arena_break + k > perm_low) {
			k = need;
			if (arena_break + k > perm_low)
				return nullptr;
		}
		p = last_header;
		arena[p].area = AREA_FREE;
		last_header = p + k;
		arena[p].next = last_header;
		arena[last_header] = {0, 0};
		arena_break += k;
		if (extend) {
			arena[before_last].next = last_header;
			p = before_last;
		}
	}
found:
	split_cell(p, u);
	search_ptr = arena[p].next;
	arena[p].area = uint32_t(current_area);
	if (current_area >= 2)
		note_deep(p);
	if (current_area > area_watermark)
		area_watermark = current_area;
	return arena + p + 1;
}

void *getcell_permanent(size_t n)
{
	uint32_t u = cell_units(n);
	if (!u)
		return nullptr;
	uint32_t p = perm_search;
	for (;;) {
		if (arena[p].area == AREA_FREE) {
			absorb_free_cells(p, perm_search, perm_top);
			if (arena[p].next > p && arena[p].next - p >= u)
				goto found;
		}
		p = arena[p].next;
		if (p == perm_search)
			break;
	}
	{
		uint32_t k = u > 256 ? u : 256;
		if (perm_low < arena_break + k) {
			k = u;
			if (perm_low < arena_break + k)
				return nullptr;
		}
		uint32_t first = arena[perm_top].next;
		uint32_t low = perm_low - k;
		arena[low] = {first, AREA_FREE};
		// A free first cell joins the new run.
		if (first != perm_top && arena[first].area == AREA_FREE)
			arena[low].next = arena[first].next;
		arena[perm_top].next = low;
		perm_low = low;
		p = low;
	}
found:
	split_cell(p, u);
	perm_search = arena[p].next;
	arena[p].area = 0;
	return arena + p + 1;
}

void release_cell(void *p)
{
	// The static texts handed out when space ran out are no cells.
	auto *u = static_cast<arena_unit *>(p);
	if (!p || u <= arena || u >= arena + arena_units)
		return;
	uint32_t h = header_of(p);
	if (arena[h].area == AREA_FREE)
		return;
	if (arena[h].area >= 2)
		forget_deep(h);
	arena[h].area = AREA_FREE;
	// The search goes on from where it stands; the freed cell is met when
	// it comes round, and merged at the start of the next line.
}

void release_area(int a)
{
	if (a < 1 || a > area_watermark)
		return;
	if (a >= 2 && !deep_overflow) {
		while (deep_count) {
			uint32_t h = deep_cells[deep_count - 1];
			if (arena[h].area < uint32_t(a))
				break;
			arena[h].area = AREA_FREE;
			if (h < search_ptr)
				search_ptr = h;
			deep_count--;
		}
		area_watermark = a - 1;
		return;
	}
	uint32_t p = 0;
	do {
		if (arena[p].area >= uint32_t(a) && arena[p].area != AREA_FREE) {
			arena[p].area = AREA_FREE;
			if (p < search_ptr)
				search_ptr = p;
		}
		p = arena[p].next;
	} while (p != 0);
	area_watermark = a - 1;
	if (a <= 2) {
		deep_count = 0;
		deep_overflow = false;
	}
}

void retag_cell(void *p, int a)
{
	uint32_t h = header_of(p);
	uint32_t old = arena[h].area;
	bool was_deep = old >= 2 && old != AREA_FREE;
	bool is_deep = a >= 2 && uint32_t(a) != AREA_FREE;
	if (was_deep && !is_deep)
		forget_deep(h);
	else if (!was_deep && is_deep)
		note_deep(h);
	arena[h].area = uint32_t(a);
	if (a > area_watermark && a != int(AREA_FREE))
		area_watermark = a;
}

int cell_area(const void *p)
{
	return int(arena[header_of(p)].area);
}

void release_line()
{
	uint32_t p = 0;
	uint32_t last_free = 0;
	do {
		if (arena[p].area >= 1 && arena[p].area != AREA_FREE)
			arena[p].area = AREA_FREE;
		if (arena[p].area == AREA_FREE) {
			uint32_t q = arena[p].next;
			while (q != 0 && arena[q].area != 0) {
				arena[q].area = AREA_FREE;
				arena[p].next = arena[q].next;
				q = arena[p].next;
			}
			last_free = p;
		}
		p = arena[p].next;
	} while (p != 0);
	search_ptr = last_free;
	area_watermark = 0;
	deep_count = 0;
	deep_overflow = false;
}

void merge_free_cells()
{
	uint32_t p = 0;
	uint32_t last_free = 0;
	do {
		if (arena[p].area == AREA_FREE) {
			uint32_t q = arena[p].next;
			while (q != 0 && arena[q].area == AREA_FREE) {
				arena[p].next = arena[q].next;
				q = arena[p].next;
			}
			last_free = p;
		}
		p = arena[p].next;
	} while (p != 0);
	search_ptr = last_free;
}

size_t arena_free_units()
{
	size_t n = perm_low - arena_break;
	uint32_t p = 0;
	do {
		if (arena[p].area == AREA_FREE)
			n += arena[p].next - p - 1;
		p = arena[p].next;
	} while (p != 0);
	for (p = arena[perm_top].next; p != perm_top; p = arena[p].next)
		if (arena[p].area == AREA_FREE)
			n += arena[p].next - p - 1;
	return n;
}

void *alloc_space(size_t n)
{
	void *p = getcell(n);
	if (!p)
		shell_error("out of string space");
	return p;
}

int parse_active;

void space_exhausted()
{
	if (parse_active) {
		// What is left of the line must not run as commands of its own.
		parse_active = 0;
		skip_rest_of_line();
		shell_print("out of string space\n");
	} else {
		shell_print("command line too complicated\n");
	}
	store_status(-1);
	if (!is_interactive || opt('e'))
		shell_exit();
	raise_failure();
}

void *alloc_tree(size_t n)
{
	void *p = getcell(n);
	if (!p)
		space_exhausted();
	return p;
}

char *copy_to_area(const char *s, int a)
{
	size_t n = strlen(s) + 1;
	char *p = static_cast<char *>(a == 0 ? getcell_permanent(n) : getcell(n));
	if (!p) {
		// Never a word silently emptied.
		if (parse_active)
			space_exhausted();
		shell_error("out of string space");
		static char empty[1];
		return empty;
	}
	memcpy(p, s, n);
	retag_cell(p, a);
	return p;
}

word_array *append_word(char *w, word_array *blk)
{
	if (!blk) {
		blk = static_cast<word_array *>(alloc_tree(sizeof(word_array) + 15 * sizeof(char *)));
		blk->capacity = 16;
		blk->count = 0;
	} else if (blk->count >= blk->capacity) {
		if (blk->capacity >= 0x4000) {
			// A word is never silently left out of a command.
			shell_error("too many words");
			raise_failure();
		}
		size_t cap = size_t(blk->capacity) * 2;
		auto *n = static_cast<word_array *>(alloc_tree(sizeof(word_array) + (cap - 1) * sizeof(char *)));
		n->capacity = uint16_t(cap);
		n->count = blk->count;
		memcpy(n->words, blk->words, blk->count * sizeof(char *));
		release_cell(blk);
		blk = n;
	}
	blk->words[blk->count++] = w;
	return blk;
}

char **finish_words(word_array *blk)
{
	if (!blk)
		return nullptr;
	auto **list = static_cast<char **>(alloc_tree((blk->count + 1) * sizeof(char *)));
	memcpy(list, blk->words, blk->count * sizeof(char *));
	list[blk->count] = nullptr;
	release_cell(blk);
	return list;
}

// ---- levels -------------------------------------------------------------

level_record level;
jmp_buf *recovery_point;

void env_push(jmp_buf *point)
{
	auto *saved = static_cast<level_record *>(getcell(sizeof(level_record)));
	if (!saved) {
		pop_all_levels();
		space_exhausted();
	}
	*saved = level;
	level.previous = saved;
	level.error_return = point;
}

void env_pop()
{
	level_record *saved = level.previous;
	if (!saved)
		return;
	// The sources this level pushed go first, closing what they own.
	if (level.source_top > saved->source_top)
		drop_sources_above(saved->source_top);
	level = *saved;
	release_cell(saved);
}

void unwind_to(jmp_buf *point)
{
	while (level.previous && level.error_return != point)
		env_pop();
	env_pop();
}

void pop_all_levels()
{
	while (level.previous)
		env_pop();
}

void raise_failure()
{
	longjmp(*recovery_point, 1);
}

// ---- diagnostics --------------------------------------------------------

void shell_print_n(const char *s, size_t n)
{
	if (n && write(2, s, n) < 0) {
	}
}

void shell_print(const char *s)
{
	shell_print_n(s, strlen(s));
}

const char *format_number(unsigned n)
{
	// Every command's status passes here: no formatted printing.
	static char buf[20];
	char *p = buf + sizeof buf - 1;
	*p = 0;
	do
		*--p = char('0' + n % 10);
	while (n /= 10);
	memmove(buf, p, size_t(buf + sizeof buf - p));
	return buf;
}

void shell_print_number(unsigned n)
{
	shell_print(format_number(n));
}

void shell_warning(const char *s)
{
	if (s && *s) {
		shell_print(s);
		exit_status = -1;
	}
	shell_print("\n");
	if (opt('e'))
		shell_exit();
}

void shell_error(const char *s)
{
	shell_warning(s);
	if (opt('n'))
		return;
	if (!is_interactive)
		shell_exit();
	if (level.error_return)
		longjmp(*level.error_return, 1);
	drop_sources_above(0);
	level.source_top = level.source_floor = 0;
}

} // namespace msh
