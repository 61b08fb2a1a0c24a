// A walk over a file or a tree that calls one function for each file and
// another for each directory.

#include "common/fs.h"
#include "common/libvk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

// The directories open above the current one.  Following links, a link to
// one of them would make the walk endless.
struct walk_level {
	const walk_level *up;
	dev_t dev;
	ino_t ino;
};

struct walk_job {
	int recurse, follow, post_order;
	vk_action_fn on_file, on_dir;
	void *context;
};

int walk(const walk_job &job, const char *name, const walk_level *up)
{
	struct stat st;
	if ((job.follow ? stat(name, &st) : lstat(name, &st)) < 0) {
		vk_perror_msg("%s", name);
		return 0;
	}
	if (!S_ISDIR(st.st_mode))
		return job.on_file ? job.on_file(name, &st, job.context) : 1;
	if (!job.recurse)
		return job.on_dir ? job.on_dir(name, &st, job.context) : 1;

	for (const walk_level *l = up; l; l = l->up) {
		if (l->dev == st.st_dev && l->ino == st.st_ino) {
			vk_error_msg("%s: directory loop", name);
			return 0;
		}
	}
	if (job.on_dir && !job.post_order) {
		int r = job.on_dir(name, &st, job.context);
		if (r == 0) {
			vk_perror_msg("%s", name);
			return 0;
		}
		if (r == 2)
			return 1;
	}
	DIR *dir = opendir(name);
	if (!dir) {
		vk_perror_msg("%s", name);
		return 0;
	}
	walk_level here = {up, st.st_dev, st.st_ino};
	bool failed = false;
	while (struct dirent *e = readdir(dir)) {
		char *path = concat_subpath_file(name, e->d_name);
		if (!path)
			continue;
		if (!walk(job, path, &here))
			failed = true;
		free(path);
	}
	closedir(dir);
	if (job.on_dir && job.post_order && !job.on_dir(name, &st, job.context)) {
		vk_perror_msg("%s", name);
		return 0;
	}
	return failed ? 0 : 1;
}

} // namespace

int recursive_action(const char *name, int recurse, int follow, int post_order,
                     vk_action_fn on_file, vk_action_fn on_dir, void *context)
{
	walk_job job = {recurse, follow, post_order, on_file, on_dir, context};
	return walk(job, name, nullptr);
}
