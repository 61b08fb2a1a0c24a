// /etc/quayd.conf: a global section, user sections and group sections, each
// with options and directory sections.  Parsed once before the first
// connection; every lookup asks again, so a value can depend on the user
// and on the current directory.

#include "ftpd/config.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

struct option_entry {
	char *key, *value;
	option_entry *next;
};

struct directory_section {
	char *path;
	option_entry *options;
	directory_section *next;
};

struct section {
	char *name; // user name or group member text; null for the global one
	option_entry *options;
	directory_section *directories;
	section *next;
};

section config_global;
section *config_users;
section *config_groups;

// The user given with USER, whose sections apply; empty before.
char config_user[31];
bool config_user_set;

char *copy_range(const char *begin, const char *end)
{
	size_t n = size_t(end - begin);
	char *s = static_cast<char *>(malloc(n + 1));
	if (!s)
		abort();
	memcpy(s, begin, n);
	s[n] = 0;
	return s;
}

void free_options(option_entry *o)
{
	while (o) {
		option_entry *next = o->next;
		free(o->key);
		free(o->value);
		delete o;
		o = next;
	}
}

void free_section_body(section *s)
{
	free_options(s->options);
	for (directory_section *d = s->directories; d;) {
		directory_section *next = d->next;
		free(d->path);
		free_options(d->options);
		delete d;
		d = next;
	}
	s->options = nullptr;
	s->directories = nullptr;
}

// name="value": the name is everything before the first '=', which must be
// followed at once by a double quote; the value runs to the next double
// quote or the end of the line.  Anything else yields no option.
option_entry *parse_option_line(const char *line)
{
	const char *eq = strchr(line, '=');
	if (!eq || eq == line || eq[1] != '"')
		return nullptr;
	const char *v = eq + 2;
	const char *end = strchr(v, '"');
	if (!end) {
		end = v + strlen(v);
		while (end > v && (end[-1] == '\n' || end[-1] == '\r'))
			end--;
	}
	auto *o = new option_entry;
	o->key = copy_range(line, eq);
	o->value = copy_range(v, end);
	o->next = nullptr;
	return o;
}

bool blank_line(const char *line)
{
	return line[0] == 0 || (line[0] == '\n' && line[1] == 0) ||
	       (line[0] == '\r' && line[1] == '\n' && line[2] == 0);
}

// Reads option lines up to a line holding '}' or the end of the file.
// Directory sections open only where dirs is given.
void create_options(FILE *f, option_entry **options, directory_section **dirs)
{
	option_entry **otail = options;
	while (*otail)
		otail = &(*otail)->next;
	directory_section **dtail = dirs;
	while (dtail && *dtail)
		dtail = &(*dtail)->next;

	while (char *line = config_read_line(f)) {
		if (strchr(line, '}'))
			return;
		if (blank_line(line))
			continue;
		if (dirs && strstr(line, "directory") && strchr(line, '{')) {
			const char *q1 = strchr(line, '"');
			const char *q2 = q1 ? strchr(q1 + 1, '"') : nullptr;
			auto *d = new directory_section;
			d->path = q2 ? copy_range(q1 + 1, q2) : copy_range(line, line);
			d->options = nullptr;
			d->next = nullptr;
			*dtail = d;
			dtail = &d->next;
			create_options(f, &d->options, nullptr);
			continue;
		}
		if (option_entry *o = parse_option_line(line)) {
			*otail = o;
			otail = &o->next;
		}
	}
}

// Every " {", "{ ", " }" and "} " becomes the bare brace.
void squeeze_braces(char *line)
{
	char *w = line;
	for (char *r = line; *r; r++) {
		if (*r == ' ' && (r[1] == '{' || r[1] == '}'))
			continue;
		if (*r == ' ' && w > line && (w[-1] == '{' || w[-1] == '}'))
			continue;
		*w++ = *r;
	}
	*w = 0;
}

void append_section(section **list, const char *name_begin, const char *name_end, FILE *f)
{
	auto *s = new section;
	s->name = copy_range(name_begin, name_end);
	s->options = nullptr;
	s->directories = nullptr;
	s->next = nullptr;
	while (*list)
		list = &(*list)->next;
	*list = s;
	create_options(f, &s->options, &s->directories);
}

const char *find_option(const option_entry *o, const char *key)
{
	for (; o; o = o->next)
		if (strcasecmp(o->key, key) == 0)
			return o->value;
	return nullptr;
}

// The directory sections match the current directory with "/" appended
// when it begins with the section's path and a "/"; the longest path that
// defines the key wins, the earlier one on a tie.
const char *find_in_directories(const directory_section *d, const char *key,
                                const char *here)
{
	const char *best = nullptr;
	size_t best_len = 0;
	size_t here_len = strlen(here);
	for (; d; d = d->next) {
		size_t n = strlen(d->path);
		// "/" and "/pub/" name the same directories as "" and "/pub".
		while (n > 0 && d->path[n - 1] == '/')
			n--;
		if (n + 1 > here_len || strncmp(here, d->path, n) != 0 || here[n] != '/')
			continue;
		const char *v = find_option(d->options, key);
		if (v && (!best || n > best_len)) {
			best = v;
			best_len = n;
		}
	}
	return best;
}

const char *find_in_section(const section *s, const char *key, const char *here)
{
	if (here)
		if (const char *v = find_in_directories(s->directories, key, here))
			return v;
	return find_option(s->options, key);
}

} // namespace

char *config_read_line(FILE *f)
{
	static char line[256];
	if (!fgets(line, sizeof line, f))
		return nullptr;
	char *p = line;
	for (;;) {
		char *hash = strchr(p, '#');
		char *quote = strchr(p, '"');
		if (!hash)
			break;
		if (quote && quote < hash) {
			char *close = strchr(quote + 1, '"');
			if (!close) {
				line[0] = 0;
				break;
			}
			p = close + 1;
			continue;
		}
		*hash = 0;
		break;
	}
	char *s = line;
	while (*s == ' ' || *s == '\t')
		s++;
	return s;
}

void config_parse(FILE *f)
{
	while (char *line = config_read_line(f)) {
		if (!strchr(line, '{'))
			continue;
		squeeze_braces(line);
		char *brace = strchr(line, '{');
		if (strcasecmp(line, "global{\n") == 0)
			create_options(f, &config_global.options, &config_global.directories);
		else if (strncmp(line, "user ", 5) == 0)
			append_section(&config_users, line + 5, brace, f);
		else if (strncmp(line, "group ", 6) == 0)
			append_section(&config_groups, line + 6, brace, f);
	}
}

void config_clear()
{
	free_section_body(&config_global);
	for (section **list : {&config_users, &config_groups}) {
		for (section *s = *list; s;) {
			section *next = s->next;
			free_section_body(s);
			free(s->name);
			delete s;
			s = next;
		}
		*list = nullptr;
	}
}

bool config_init()
{
	FILE *f = fopen("/etc/quayd.conf", "r");
	if (!f)
		return false;
	config_parse(f);
	fclose(f);
	return true;
}

void config_set_user(const char *user)
{
	config_user_set = user != nullptr;
	snprintf(config_user, sizeof config_user, "%s", user ? user : "");
}

const char *config_getoption(const char *key)
{
	char here[256];
	const char *dir = nullptr;
	if (getcwd(here, 255) && strlen(here) <= 254) {
		strcat(here, "/");
		dir = here;
	}
	if (config_user_set)
		for (const section *s = config_users; s; s = s->next)
			if (strcmp(s->name, config_user) == 0)
				if (const char *v = find_in_section(s, key, dir))
					return v;
	if (const char *v = find_in_section(&config_global, key, dir))
		return v;
	return "";
}

long config_number(const char *key, long def)
{
	const char *v = config_getoption(key);
	if (!*v)
		return def;
	char *end;
	errno = 0;
	long n = strtol(v, &end, 10);
	if (*end || errno || n < 0)
		return def;
	return n;
}

bool option_is(const char *key, const char *word)
{
	return strcasecmp(config_getoption(key), word) == 0;
}

bool option_begins(const char *key, const char *word)
{
	return strncasecmp(config_getoption(key), word, strlen(word)) == 0;
}
