// chmod: change permission modes, of whole trees with -R.

#include "common/fs.h"
#include "common/libvk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

struct chmod_job {
	const char *mode_text;
};

static int change_mode(const vk_walk_entry &at, struct stat *st, void *context)
{
	const auto *job = static_cast<const chmod_job *>(context);
	struct stat target;
	if (S_ISLNK(st->st_mode)) {
		// A link met in the walk may lead out of the tree: left alone.  An
		// operand that is a link changes what it leads to, from that mode.
		if (!at.top)
			return 1;
		if (stat(at.path, &target) < 0) {
			vk_perror_msg("%s", at.path);
			return 0;
		}
		st = &target;
	}
	mode_t mode = st->st_mode;
	if (!vk_parse_mode(job->mode_text, &mode))
		vk_error_msg_and_die("invalid mode: %s", job->mode_text);
	// Below the operand the file is changed in the directory it was found
	// in, and never through a link put in its place meanwhile.
	if ((at.top ? fchmodat(AT_FDCWD, at.path, mode & 07777, 0)
	            : vk_fchmodat_nofollow(at.dirfd, at.name, mode & 07777)) < 0) {
		int err = errno;
		struct stat now;
		if (!at.top && err == EOPNOTSUPP &&
		    fstatat(at.dirfd, at.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode))
			return 1;
		errno = err;
		vk_perror_msg("%s", at.path);
		return 0;
	}
	return 1;
}

static bool only_r_letters(const char *s)
{
	return s[strspn(s, "R")] == '\0';
}

int chmod_main(int argc, char **argv)
{
	int recurse = 0;
	bool options = true;
	int count = 0;
	// Operands are gathered in place, over the arguments already read.
	for (int i = 1; i < argc; i++) {
		char *arg = argv[i];
		if (options && arg[0] == '-') {
			if (strcmp(arg, "--") == 0) {
				options = false;
				continue;
			}
			if (arg[1] == 'R') {
				if (!only_r_letters(arg + 1))
					vk_show_usage();
				recurse = 1;
				continue;
			}
			if (count > 0)
				vk_show_usage();
		}
		argv[count++] = arg;
	}
	if (count < 2)
		vk_show_usage();

	int status = 0;
	for (int i = 1; i < count; i++) {
		chmod_job job = {argv[0]};
		if (!recursive_action_at(argv[i], recurse, 0, 0, change_mode, change_mode, &job))
			status = 1;
	}
	return status;
}
