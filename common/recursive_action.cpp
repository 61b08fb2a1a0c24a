// A walk over a file or a tree that calls one function for each file and
// another for each directory.  Below the operand, entries are examined and
// reached relative to the open directory they lie in (common/tree_walk.h);
// the functions get the full names for their messages.

#include "common/fs.h"
#include "common/libvk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

// Adapts two caller functions, one for files and one for directories, to the callbacks of
// vk_walk_tree. The operand is examined first, and a plain file or an unrecursed directory is
// finished without a walk; otherwise a walk_job carries the functions through the tree. Callers'
// functions return 0 for failure, while the walk's callbacks use -1, so results are translated on
// the way in and again at the end.
struct walk_job {
	int post_order;
	vk_action_at_fn on_file, on_dir;
	void *context;
};

int ra_stat_failed(void *, const vk_walk_entry &at)
{
	vk_perror_msg("%s", at.path);
	return -1;
}

// Returns 1 to descend, 0 to go on without descending and -1 for a failure. A directory function
// that returns 2 before its contents prunes that directory without counting as an error. A failing
// file function gets no message here, unlike a failing directory function.
int ra_visit(void *context, const vk_walk_entry &at, struct stat *st)
{
	const auto &job = *static_cast<const walk_job *>(context);
	if (!S_ISDIR(st->st_mode))
		return !job.on_file || job.on_file(at, st, job.context) ? 0 : -1;
	if (job.on_dir && !job.post_order) {
		int r = job.on_dir(at, st, job.context);
		if (r == 0) {
			vk_perror_msg("%s", at.path);
			return -1;
		}
		if (r == 2)
			return 0;
	}
	return 1;
}

void ra_failed(void *, const vk_walk_entry &at, vk_walk_failure why)
{
	if (why == VK_WALK_LOOP)
		vk_error_msg("%s: directory loop", at.path);
	else
		vk_perror_msg("%s", at.path);
}

// In post-order the directory function runs here, once the contents are done; any nonzero result
// counts as success, and the status gathered below is passed on unchanged.
int ra_leave(void *context, const vk_walk_entry &at, struct stat *st, int status)
{
	const auto &job = *static_cast<const walk_job *>(context);
	if (job.on_dir && job.post_order && !job.on_dir(at, st, job.context)) {
		vk_perror_msg("%s", at.path);
		return -1;
	}
	return status;
}

// The callbacks that take only the full name.
struct by_name {
	vk_action_fn on_file, on_dir;
	void *context;
};

int by_name_file(const vk_walk_entry &at, struct stat *st, void *context)
{
	const auto &b = *static_cast<const by_name *>(context);
	return b.on_file(at.path, st, b.context);
}

int by_name_dir(const vk_walk_entry &at, struct stat *st, void *context)
{
	const auto &b = *static_cast<const by_name *>(context);
	return b.on_dir(at.path, st, b.context);
}

} // namespace

int recursive_action_at(const char *name, int recurse, int follow, int post_order,
                        vk_action_at_fn on_file, vk_action_at_fn on_dir, void *context)
{
	struct stat st;
	if ((follow ? stat(name, &st) : lstat(name, &st)) < 0) {
		vk_perror_msg("%s", name);
		return 0;
	}
	const vk_walk_entry top = {AT_FDCWD, name, name, true};
	if (!S_ISDIR(st.st_mode))
		return on_file ? on_file(top, &st, context) : 1;
	if (!recurse)
		return on_dir ? on_dir(top, &st, context) : 1;
	// The operand's own pre-order call is made here, ahead of the walk, with the same meanings of
	// 0 and 2 as in ra_visit. Its post-order call is left to ra_leave.
	if (on_dir && !post_order) {
		int r = on_dir(top, &st, context);
		if (r == 0) {
			vk_perror_msg("%s", name);
			return 0;
		}
		if (r == 2)
			return 1;
	}
	walk_job job = {post_order, on_file, on_dir, context};
	vk_walk_ops ops = {follow != 0, ra_stat_failed, ra_visit, ra_failed, ra_leave};
	return vk_walk_tree(name, st, ops, &job) < 0 ? 0 : 1;
}

int recursive_action(const char *name, int recurse, int follow, int post_order,
                     vk_action_fn on_file, vk_action_fn on_dir, void *context)
{
	by_name b = {on_file, on_dir, context};
	// A missing function must stay null rather than become an adapter, which would call through a
	// null pointer. The local record can be passed by address because the walk ends before this
	// returns.
	return recursive_action_at(name, recurse, follow, post_order, on_file ? by_name_file : nullptr,
	                           on_dir ? by_name_dir : nullptr, &b);
}
