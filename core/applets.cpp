// The applet table, the packed usage texts, the lookup and the help output.

#include "core/applets.h"

#include "common/libvk.h"

#include <cstdlib>
#include <cstring>

// vk_show_usage prints "No help available." for a usage text that starts with this character.
#define NO_HELP "\b"

// The closing row lies outside NUM_APPLETS, so the searches never reach it. A name has room for 8
// characters and its NUL; a longer one does not compile.
constexpr applet applets[NUM_APPLETS + 1] = {
#define APPLET(name, main, dir, suid, usage) {name, applet_word(dir, suid)},
#include "core/applets.def"
#undef APPLET
	{"", 0},
};

// One text per row, laid end to end, each ending in its NUL.
constexpr char usage_texts[] =
#define APPLET(name, main, dir, suid, usage) usage "\0"
#include "core/applets.def"
#undef APPLET
	;

const applet *current_applet;

namespace {

// The binary search in find_applet_by_name needs this order. Equal neighbours fail too, so a
// duplicate name stops the build.
constexpr bool names_in_strcmp_order()
{
	for (int i = 1; i < NUM_APPLETS; i++)
		if (applet_name_compare(applets[i - 1].name, applets[i].name) >= 0)
			return false;
	return true;
}
static_assert(names_in_strcmp_order(), "core/applets.def: rows must be in strcmp order of the names");

constexpr int row_of(const char *name)
{
	for (int i = 0; i < NUM_APPLETS; i++)
		if (applet_name_compare(name, applets[i].name) == 0)
			return i;
	return -1;
}

constexpr size_t count_texts()
{
	size_t n = 0;
	// The bound leaves out the NUL the compiler adds after the last text, which would count as one
	// row too many.
	for (size_t i = 0; i + 1 < sizeof usage_texts; i++)
		n += usage_texts[i] == '\0';
	return n;
}
static_assert(count_texts() == NUM_APPLETS, "core/applets.def: one usage text per row, without NUL bytes");

// Where each row's usage text starts in usage_texts.
struct text_offsets {
	uint16_t at[NUM_APPLETS];
};
constexpr text_offsets find_text_offsets()
{
	static_assert(sizeof usage_texts <= 0xffff, "usage texts need wider offsets");
	text_offsets o{};
	size_t n = 0;
	o.at[0] = 0;
	// Each NUL found starts the next row's text one byte later: "ab" then "c" give offsets 0 and
	// 3. The second condition stops at the last row, whose own NUL has no successor.
	for (size_t i = 0; i + 1 < sizeof usage_texts && n + 1 < NUM_APPLETS; i++)
		if (usage_texts[i] == '\0')
			o.at[++n] = uint16_t(i + 1);
	return o;
}
constexpr text_offsets usage_offsets = find_text_offsets();

} // namespace

const applet *find_applet_by_name(const char *name)
{
	size_t lo = 0, hi = NUM_APPLETS;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		int c = applet_name_compare(name, applets[mid].name);
		if (c == 0)
			return &applets[mid];
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return nullptr;
}

// A switch where the table would hold a pointer per row: its jump table is
// relative, so nothing in it is fixed up at load time.
applet_main_fn applet_main(const applet *a)
{
	switch (a - applets) {
#define APPLET(name, main, dir, suid, usage) \
	case row_of(name):                   \
		return main;
#include "core/applets.def"
#undef APPLET
	}
	return nullptr;
}

// The argument must be one of the NUM_APPLETS real rows: its distance from the start of applets
// indexes the offsets, which have no entry for the closing row.
void select_applet(const applet *a)
{
	current_applet = a;
	vk_applet_name = a->name;
	vk_applet_usage = usage_texts + usage_offsets.at[a - applets];
}

void vk_write_applet_names(FILE *out, const char *const *names, size_t count)
{
	size_t col = 0;
	for (size_t i = 0; i < count; i++) {
		col += size_t(fprintf(out, "%s%s", col == 0 ? "\t" : ", ", names[i]));
		// col counts the tab and separators as well. A line is ended once it passes 60 characters,
		// but never after the last name, so the caller ends the block.
		if (col > 60 && i + 1 < count) {
			fputs(",\n", out);
			col = 0;
		}
	}
}

void vk_print_applet_listing()
{
	fprintf(stderr,
	        "%s\n\n"
	        "Usage: varkit [function] [arguments]...\n"
	        "   or: [function] [arguments]...\n\n"
	        "\tVarkit is a multi-call binary that combines many common Unix\n"
	        "\tutilities into a single executable.  Most people will create a\n"
	        "\tlink to varkit for each function they wish to use, and Varkit\n"
	        "\twill act like whatever it was invoked as.\n\n"
	        "Currently defined functions:\n",
	        vk_msg_full_version);
	const char *names[NUM_APPLETS];
	for (int i = 0; i < NUM_APPLETS; i++)
		names[i] = applets[i].name;
	vk_write_applet_names(stderr, names, NUM_APPLETS);
	fputs("\n\n", stderr);
	vk_exit(0);
}
