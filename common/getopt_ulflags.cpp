// Options to a flag word: bit i belongs to the i-th option letter.  The
// complementary rules (vk_opt_complementaly) let one option switch others
// on or off, collect its arguments in a list, or exclude others.

#include "common/libvk.h"

#include <cstdint>
#include <cstring>

// Turns the command line into a bit word in which bit i stands for the i-th letter of the option
// string. vk_getopt_ulflags builds one record per letter, takes a target pointer from the variable
// arguments for each letter that has a colon, lets apply_rules add the effects of
// vk_opt_complementaly, then runs getopt_long and applies the matching record to each option
// found. Both globals are read during the call, so a caller sets them beforehand.
const char *vk_opt_complementaly;
static const struct option no_long_options[] = {{nullptr, 0, nullptr, 0}};
const struct option *vk_applet_long_options = no_long_options;

namespace {

struct opt_record {
	unsigned char letter;
	unsigned char list_count;
	uint32_t switch_on;
	uint32_t switch_off;
	uint32_t incompatible;
	void *target;
};

constexpr int max_options = 32;

opt_record *find_record(opt_record *records, int count, int letter)
{
	for (int i = 0; i < count; i++)
		if (records[i].letter == letter)
			return &records[i];
	return nullptr;
}

enum class rule_mode { also_set, clear, incompatible };

// Rules are groups split by ':', each led by the letter it belongs to. With letters "abc", "a-b~c"
// gives a switch_off = 2 and incompatible = 4. A '-' or '~' holds for the rest of its group, and
// letters without a record are skipped.
void apply_rules(opt_record *records, int count, const char *rules)
{
	const char *s = rules;
	while (*s) {
		if (*s == ':') {
			s++;
			continue;
		}
		opt_record *x = find_record(records, count, (unsigned char)*s);
		rule_mode mode = rule_mode::also_set;
		for (s++; *s && *s != ':'; s++) {
			if (*s == '-') {
				mode = rule_mode::clear;
				continue;
			}
			if (*s == '~') {
				mode = rule_mode::incompatible;
				continue;
			}
			if (!x)
				continue;
			if (*s == '*') {
				x->list_count++;
				continue;
			}
			opt_record *y = find_record(records, count, (unsigned char)*s);
			if (!y)
				continue;
			uint32_t bit = uint32_t(1) << (y - records);
			switch (mode) {
			case rule_mode::also_set: x->switch_on |= bit; break;
			case rule_mode::clear: x->switch_off |= bit; break;
			case rule_mode::incompatible: x->incompatible |= bit; break;
			}
		}
	}
}

} // namespace

unsigned long vk_getopt_ulflags(int argc, char **argv, const char *option_letters, ...)
{
	opt_record records[max_options];
	int count = 0;
	va_list p;
	va_start(p, option_letters);

	const char *s = option_letters;
	if (*s == '+' || *s == '-')
		s++;
	while (*s && count < max_options) {
		opt_record &r = records[count];
		r.letter = (unsigned char)*s;
		r.list_count = 0;
		r.switch_on = uint32_t(1) << count;
		r.switch_off = 0;
		r.incompatible = 0;
		r.target = nullptr;
		count++;
		s++;
		// The target pointers are taken in letter order, so the caller passes exactly one for each
		// letter with a colon; a null one drops the argument.
		if (*s == ':') {
			r.target = va_arg(p, void *);
			while (*s == ':')
				s++;
		}
	}
	va_end(p);

	if (vk_opt_complementaly)
		apply_rules(records, count, vk_opt_complementaly);

	uint32_t flags = 0;
	unsigned long broken = 0;
	int c;
	while ((c = getopt_long(argc, argv, option_letters, vk_applet_long_options, nullptr)) > 0) {
		opt_record *r = find_record(records, count, c);
		if (!r)
			vk_show_usage();
		// Only options already seen count here, so "a~b" catches b followed by a; the other order
		// needs a rule on b.
		if (flags & r->incompatible)
			broken = VK_OPT_INCOMPATIBLE;
		if (r->list_count) {
			llist_t **head = static_cast<llist_t **>(r->target);
			if (head)
				*head = llist_add_to(*head, optarg);
		} else if (r->target) {
			*static_cast<char **>(r->target) = optarg;
		}
		// Clearing comes before setting, so a bit in both masks ends up set.
		flags = (flags & ~r->switch_off) | r->switch_on;
	}
	return flags | broken;
}
