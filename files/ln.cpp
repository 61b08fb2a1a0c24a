// ln: make hard links, or symbolic links with -s.

#include "common/fs.h"
#include "common/libvk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

enum : unsigned long {
	OPT_s = 1 << 0,
	OPT_f = 1 << 1,
	OPT_n = 1 << 2,
};

// The directory entry a path names: its directory's real path and its last
// component; null when the directory cannot be resolved.
static char *entry_of(const char *path)
{
	char *copy = vk_xstrdup(path);
	size_t n = strlen(copy);
	while (n > 1 && copy[n - 1] == '/')
		copy[--n] = '\0';
	char *slash = strrchr(copy, '/');
	const char *base = slash ? slash + 1 : copy;
	const char *dir = ".";
	if (slash == copy)
		dir = "/";
	else if (slash) {
		*slash = '\0';
		dir = copy;
	}
	char *real = realpath(dir, nullptr);
	char *entry = real ? concat_path_file(real, base) : nullptr;
	free(real);
	free(copy);
	return entry;
}

static bool same_text(const char *a, const char *b)
{
	return a && b && strcmp(a, b) == 0;
}

// -f removes the link name first: refused when that name is the target's
// own directory entry, or the entry the target leads to through symbolic
// links (removing it would lose the file).  A second hard link to the same
// file is another entry, and is replaced.  A relative target of -s is read
// from the link's own directory.
static bool link_is_target(const char *target, const char *link, bool symbolic)
{
	struct stat l;
	if (lstat(link, &l) < 0)
		return false;
	char *resolved = nullptr;
	const char *slash = strrchr(link, '/');
	if (symbolic && target[0] != '/' && slash)
		resolved = vk_xasprintf("%.*s/%s", int(slash - link), link, target);
	const char *path = resolved ? resolved : target;
	char *link_entry = entry_of(link);
	char *target_entry = entry_of(path);
	char *target_final = realpath(path, nullptr);
	bool same = same_text(link_entry, target_entry) || same_text(link_entry, target_final);
	free(link_entry);
	free(target_entry);
	free(target_final);
	free(resolved);
	return same;
}

static int make_link(char *target, const char *link_name, bool into_directory, unsigned long opt)
{
	char *made = nullptr;
	if (into_directory) {
		char *copy = vk_xstrdup(target);
		made = concat_path_file(link_name, vk_get_last_path_component(copy));
		free(copy);
		link_name = made;
	}
	int status = 0;
	struct stat st;
	if (!(opt & OPT_s) && stat(target, &st) < 0) {
		vk_perror_msg("%s", target);
		status = 1;
	} else if ((opt & OPT_f) && link_is_target(target, link_name, opt & OPT_s)) {
		vk_error_msg("`%s' and `%s' are the same file", target, link_name);
		status = 1;
	} else {
		if (opt & OPT_f)
			unlink(link_name);
		if (((opt & OPT_s) ? symlink(target, link_name) : link(target, link_name)) < 0) {
			vk_perror_msg("%s", link_name);
			status = 1;
		}
	}
	free(made);
	return status;
}

int ln_main(int argc, char **argv)
{
	unsigned long opt = vk_getopt_ulflags(argc, argv, "sfn");
	argc -= optind;
	argv += optind;
	if (argc < 1)
		vk_show_usage();

	if (argc == 1) {
		char *copy = vk_xstrdup(argv[0]);
		int status = make_link(argv[0], vk_get_last_path_component(copy), false, opt);
		free(copy);
		return status;
	}
	const char *link_name = argv[argc - 1];
	bool into_directory = is_directory(link_name, !(opt & OPT_n), nullptr);
	int status = 0;
	for (int i = 0; i < argc - 1; i++)
		status |= make_link(argv[i], link_name, into_directory, opt);
	return status;
}
