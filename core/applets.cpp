// The applet table, the packed usage texts, the lookup and the help output.

#include "core/applets.h"

#include "common/libvk.h"
#include "vk_build_date.h"

#include <cstdlib>
#include <cstring>

#define NO_HELP "\b"

constexpr applet applets[NUM_APPLETS + 1] = {
#define APPLET(name, main, dir, suid, usage) {name, main, applet_word(dir, suid)},
#include "core/applets.def"
#undef APPLET
	{nullptr, nullptr, 0},
};

// One text per row, laid end to end, each ending in its NUL.
constexpr char usage_texts[] =
#define APPLET(name, main, dir, suid, usage) usage "\0"
#include "core/applets.def"
#undef APPLET
	;

const char *const vk_msg_full_version = "Varkit v1.00 (" VK_BUILD_DATE ") multi-call binary";

const applet *current_applet;

namespace {

constexpr int compare_names(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return (unsigned char)*a - (unsigned char)*b;
}

constexpr bool names_in_strcmp_order()
{
	for (int i = 1; i < NUM_APPLETS; i++)
		if (compare_names(applets[i - 1].name, applets[i].name) >= 0)
			return false;
	return true;
}
static_assert(names_in_strcmp_order(), "core/applets.def: rows must be in strcmp order of the names");

constexpr size_t count_texts()
{
	size_t n = 0;
	for (size_t i = 0; i + 1 < sizeof usage_texts; i++)
		n += usage_texts[i] == '\0';
	return n;
}
static_assert(count_texts() == NUM_APPLETS, "core/applets.def: one usage text per row, without NUL bytes");

} // namespace

const applet *find_applet_by_name(const char *name)
{
	size_t lo = 0, hi = NUM_APPLETS;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		int c = strcmp(name, applets[mid].name);
		if (c == 0)
			return &applets[mid];
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return nullptr;
}

void vk_show_usage()
{
	const char *text = usage_texts;
	for (ptrdiff_t i = current_applet - applets; i > 0; i--)
		text += strlen(text) + 1;
	if (*text == '\b')
		fprintf(stderr, "%s\n\nNo help available.\n\n", vk_msg_full_version);
	else
		fprintf(stderr, "%s\n\nUsage: %s %s\n\n", vk_msg_full_version, current_applet->name, text);
	vk_exit(1);
}

void vk_write_applet_names(FILE *out, const char *const *names, size_t count)
{
	size_t col = 0;
	for (size_t i = 0; i < count; i++) {
		col += size_t(fprintf(out, "%s%s", col == 0 ? "\t" : ", ", names[i]));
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
