// copy_file: a file, a special file, a link or a whole tree, with its owner,
// permissions and times on request.  A tree is read and written relative to
// open directories (common/tree_walk.h), never through full names that
// another process could change under the copy, and without a limit on its
// depth.

#include "common/fs.h"
#include "common/grow_array.h"
#include "common/libvk.h"
#include "common/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int same_file_error(const char *source, const char *dest)
{
	vk_error_msg("`%s' and `%s' are the same file", source, dest);
	return -1;
}

// Whether `dest`, or the directory that will hold it, lies within the
// directory `src`.  Walks up by "..", so links in `dest` cannot hide it.
bool lies_within(const struct stat &src, const char *dest, bool dest_exists)
{
	char *copy = vk_xstrdup(dest);
	const char *start = copy;
	if (!dest_exists) {
		char *end = copy + strlen(copy);
		while (end > copy + 1 && end[-1] == '/')
			*--end = '\0';
		char *slash = strrchr(copy, '/');
		if (!slash)
			start = ".";
		else
			slash[slash == copy] = '\0';
	}
	vk_fd dir(open(start, O_PATH | O_DIRECTORY | O_CLOEXEC));
	free(copy);
	struct stat here;
	while (dir.valid() && fstat(dir.get(), &here) == 0) {
		if (same_file(here, src))
			return true;
		vk_fd parent(openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
		struct stat above;
		if (!parent.valid() || fstat(parent.get(), &above) < 0 || same_file(above, here))
			break;
		dir = std::move(parent);
	}
	return false;
}

// ---- data ------------------------------------------------------------------

// Far larger than any read: the kernel splits it as it likes.
constexpr size_t kernel_chunk = size_t(1) << 30;

// Copies `len` bytes from the current offsets, or everything up to the end
// of the input when `len` is negative.  The kernel copies while it can; its
// end is taken for the real one once `expect` bytes (the size the file had)
// are through.  0, or -1 after a message that names `from` for a read
// error.
int copy_span(int in, int out, off_t len, off_t expect, const char *from)
{
	off_t done = 0;
	while (expect > 0 && len != 0) {
		size_t want = len < 0 || off_t(kernel_chunk) < len ? kernel_chunk : size_t(len);
		ssize_t n = copy_file_range(in, nullptr, out, nullptr, want, 0);
		if (n == 0 && done >= expect)
			return 0;
		if (n <= 0)
			break;
		done += n;
		if (len > 0)
			len -= n;
	}
	if (len == 0)
		return 0;
	// Not offered here, or an end that some pseudo-files report too early:
	// plain reads and writes go on from the same offsets, and tell a read
	// error from a write error.
	return vk_copyfd_size(in, out, len, from) < 0 ? -1 : 0;
}

// Copies only the data of a file with holes, so that the copy has the same
// holes: a large sparse file would otherwise fill the flash with zeros.
// 1 when the file system cannot tell where the data is.
int copy_sparse(int in, int out, const char *from)
{
	off_t end = lseek(in, 0, SEEK_END);
	if (end < 0)
		return 1;
	off_t pos = 0;
	while (pos < end) {
		off_t data = lseek(in, pos, SEEK_DATA);
		if (data < 0) {
			if (errno == ENXIO)
				break;
			if (pos == 0) {
				lseek(in, 0, SEEK_SET);
				return 1;
			}
			vk_perror_msg("unable to read `%s'", from);
			return -1;
		}
		off_t hole = lseek(in, data, SEEK_HOLE);
		if (hole < 0 || lseek(in, data, SEEK_SET) < 0) {
			vk_perror_msg("unable to read `%s'", from);
			return -1;
		}
		if (lseek(out, data, SEEK_SET) < 0) {
			vk_perror_msg("%s", vk_msg_write_error);
			return -1;
		}
		if (copy_span(in, out, hole - data, hole - data, from) < 0)
			return -1;
		pos = hole;
	}
	if (ftruncate(out, end) < 0) {
		vk_perror_msg("%s", vk_msg_write_error);
		return -1;
	}
	return 0;
}

// A file has holes when the file system says so: a small block count alone
// does not tell (pseudo-files report a size their data does not fill).  One
// whose blocks cover its size has none worth keeping.
bool has_holes(int in, const struct stat &st)
{
	if (!S_ISREG(st.st_mode) || st.st_size == 0 || st.st_blocks * 512 >= st.st_size)
		return false;
	off_t hole = lseek(in, 0, SEEK_HOLE);
	bool holes = hole >= 0 && hole < st.st_size;
	lseek(in, 0, SEEK_SET);
	return holes;
}

// Holes are kept only in a regular file; anything else (a device, a pipe,
// a terminal) is given every byte.
int copy_data(int in, int out, const struct stat &st, const struct stat &out_st,
              const char *from)
{
	if (S_ISREG(out_st.st_mode) && has_holes(in, st)) {
		int r = copy_sparse(in, out, from);
		if (r <= 0)
			return r;
	}
	// A size of 0 may be a pseudo-file whose data only reads show.
	return copy_span(in, out, -1, st.st_size, from);
}

// ---- attributes ------------------------------------------------------------

// Where a file is: the open directory it lies in and its name there (for an
// operand, AT_FDCWD and the name given), with its full name for messages.
struct place {
	int dirfd;
	const char *name;
	const char *path;
};

// The set-user-id and set-group-id bits are only kept with the owner.
// `now`, when known, is what the destination already has: what matches is
// not set again.  With a descriptor everything is set on it; without one
// (special files), on the name, never through a link put in its place.
void preserve_attributes(int fd, const place &to, const struct stat &src, const struct stat *now)
{
	const struct timespec times[2] = {src.st_atim, src.st_mtim};
	mode_t mode = src.st_mode & 07777;
	int r = fd >= 0 ? futimens(fd, times)
	                : utimensat(to.dirfd, to.name, times, AT_SYMLINK_NOFOLLOW);
	if (r < 0)
		vk_perror_msg("unable to preserve times of `%s'", to.path);
	if (!now || now->st_uid != src.st_uid || now->st_gid != src.st_gid) {
		r = fd >= 0 ? fchown(fd, src.st_uid, src.st_gid)
		            : fchownat(to.dirfd, to.name, src.st_uid, src.st_gid, AT_SYMLINK_NOFOLLOW);
		if (r < 0) {
			mode &= ~mode_t(06000);
			vk_perror_msg("unable to preserve ownership of `%s'", to.path);
		}
		now = nullptr;
	}
	// A change of owner or a write may have dropped set-id bits since.
	if (now && (now->st_mode & 07777) == mode && !(mode & 06000))
		return;
	r = fd >= 0 ? fchmod(fd, mode) : vk_fchmodat_nofollow(to.dirfd, to.name, mode);
	if (r < 0)
		vk_perror_msg("unable to preserve permissions of `%s'", to.path);
}

// ---- the copy of a tree ------------------------------------------------------

// A directory being filled: the source's attributes, given to it when it is
// done, and whether the copy made it.
struct filling {
	struct stat src;
	bool made;
};

struct copy_job {
	int flags;
	mode_t umask;
	const char *source;
	size_t source_len;
	const char *dest;
	// The destination directories being filled, from the operand's copy
	// down, beside the source directories the walk has open.
	vk_dir_chain dirs;
	grow_array<filling> fills; // one for each of dirs
	// The destination's full name of the entry at hand (messages only).
	char *to_path = nullptr;
	size_t to_cap = 0;

	copy_job() = default;
	copy_job(const copy_job &) = delete;
	copy_job &operator=(const copy_job &) = delete;
	~copy_job()
	{
		free(to_path);
	}
};

// The destination's full name for a source entry below the operand: the
// same names below the operand's copy.
const char *dest_path_of(copy_job &job, const char *source_path)
{
	const char *rest = source_path + job.source_len;
	while (*rest == '/')
		rest++;
	size_t dest_len = strlen(job.dest);
	bool slash = *rest && dest_len && job.dest[dest_len - 1] != '/';
	size_t need = dest_len + slash + strlen(rest) + 1;
	if (need > job.to_cap) {
		job.to_cap = need * 2;
		job.to_path = static_cast<char *>(xrealloc(job.to_path, job.to_cap));
	}
	memcpy(job.to_path, job.dest, dest_len);
	if (slash)
		job.to_path[dest_len] = '/';
	strcpy(job.to_path + dest_len + slash, rest);
	return job.to_path;
}

int copy_entry(copy_job &job, const place &from, const place &to, const struct stat &src,
               bool top);

// The walk's calls back: the source entry lies in the walk's open
// directory, its copy in the innermost directory being filled.
int copy_stat_failed(void *, const vk_walk_entry &at)
{
	vk_perror_msg("%s", at.path);
	return -1;
}

int copy_visit(void *context, const vk_walk_entry &at, struct stat *st)
{
	auto &job = *static_cast<copy_job *>(context);
	const place from = {at.dirfd, at.name, at.path};
	const place to = {job.dirs.fd(), at.name, dest_path_of(job, at.path)};
	return copy_entry(job, from, to, *st, false);
}

// A directory that was filled is given its permissions (and with -p its
// owner and times) through its descriptor, once nothing more is written
// into it.
int finish_directory(copy_job &job, const char *source_path, bool entered)
{
	const filling &f = job.fills.back();
	const place to = {job.dirs.fd(), "", dest_path_of(job, source_path)};
	int status = 0;
	if (entered && f.made && fchmod(to.dirfd, f.src.st_mode & 0777 & ~job.umask) < 0) {
		vk_perror_msg("unable to change permissions of `%s'", to.path);
		status = -1;
	}
	if (job.flags & FILEOP_PRESERVE)
		preserve_attributes(to.dirfd, to, f.src, nullptr);
	job.fills.count--;
	if (!job.dirs.pop()) {
		// The copy was moved meanwhile: nothing more is written.
		vk_perror_msg("unable to open directory `%s'", to.path);
		status = -1;
	}
	return status;
}

void copy_failed(void *context, const vk_walk_entry &at, vk_walk_failure why)
{
	auto &job = *static_cast<copy_job *>(context);
	if (why == VK_WALK_LOOP) {
		vk_error_msg("%s: directory loop", at.path);
		return;
	}
	vk_perror_msg("unable to open directory `%s'", at.path);
	if (why != VK_WALK_REOPEN)
		finish_directory(job, at.path, false);
}

int copy_leave(void *context, const vk_walk_entry &at, struct stat *, int status)
{
	auto &job = *static_cast<copy_job *>(context);
	int r = finish_directory(job, at.path, true);
	return status < 0 || r < 0 ? -1 : 0;
}

// ---- each kind of source ---------------------------------------------------

int copy_directory(copy_job &job, const place &from, const place &to, const struct stat &src,
                   bool dest_exists, const struct stat &dst, bool top)
{
	if (!(job.flags & FILEOP_RECURSE)) {
		vk_error_msg("%s: omitting directory", from.path);
		return -1;
	}
	if (dest_exists && !S_ISDIR(dst.st_mode)) {
		vk_error_msg("`%s' is not a directory", to.path);
		return -1;
	}
	// A source directory that is one being filled: the copy would grow
	// inside what it copies.
	if (job.dirs.holds(src)) {
		vk_error_msg("%s: directory loop", from.path);
		return -1;
	}
	if (top && lies_within(src, to.path, dest_exists)) {
		vk_error_msg("cannot copy a directory, `%s', into itself, `%s'", from.path, to.path);
		return -1;
	}

	if (!dest_exists) {
		mode_t perms = (job.flags & FILEOP_PRESERVE) ? src.st_mode & 07777
		                                             : src.st_mode & 0777 & ~job.umask;
		umask(0);
		int r = mkdirat(to.dirfd, to.name, perms | 0700);
		int err = errno;
		umask(job.umask);
		if (r < 0) {
			errno = err;
			vk_perror_msg("cannot create directory `%s'", to.path);
			return -1;
		}
	}
	// Filled through its descriptor: the directory made (or found), not a
	// link put in its place.
	vk_fd dir(openat(to.dirfd, to.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	struct stat made;
	if (!dir.valid() || fstat(dir.get(), &made) < 0 ||
	    (dest_exists && !same_file(made, dst))) {
		if (dir.valid())
			errno = ENOENT;
		vk_perror_msg("unable to open directory `%s'", to.path);
		return -1;
	}
	job.fills.add(filling{src, !dest_exists});
	job.dirs.push(dir.release(), made);
	if (!top)
		return 1;
	vk_walk_ops ops = {(job.flags & FILEOP_DEREFERENCE) != 0, copy_stat_failed, copy_visit,
	                   copy_failed, copy_leave};
	return vk_walk_tree(from.path, src, ops, &job);
}

// Opens the source examined as `src`, without following a link unless links
// are followed, and without waiting on a FIFO put in the place of a regular
// file: only that same file is read.  A FIFO or device examined as such is
// opened as a reader of its data opens it, waiting for a FIFO's writer.
int open_source(const place &from, const struct stat &src, int flags)
{
	bool regular = S_ISREG(src.st_mode);
	int fd = openat(from.dirfd, from.name,
	                O_RDONLY | O_CLOEXEC | (regular ? O_NONBLOCK : 0) |
	                    ((flags & FILEOP_DEREFERENCE) ? 0 : O_NOFOLLOW));
	if (fd < 0)
		return -1;
	struct stat st;
	if (fstat(fd, &st) < 0 || !same_file(st, src) ||
	    (st.st_mode & S_IFMT) != (src.st_mode & S_IFMT)) {
		close(fd);
		errno = ENOENT;
		return -1;
	}
	// O_NONBLOCK stays: reads and writes of a regular file do not heed it.
	return fd;
}

int copy_regular(const copy_job &job, const place &from, const place &to,
                 const struct stat &src, bool dest_exists, const struct stat &dst)
{
	vk_fd in(open_source(from, src, job.flags));
	if (!in.valid()) {
		vk_perror_msg("unable to open `%s'", from.path);
		return -1;
	}
	vk_fd out;
	if (dest_exists) {
		// A link to the source would be truncated through: ask its target.
		struct stat target;
		if (S_ISLNK(dst.st_mode) && fstatat(to.dirfd, to.name, &target, 0) == 0 &&
		    same_file(target, src))
			return same_file_error(from.path, to.path);
		if (job.flags & FILEOP_INTERACTIVE) {
			vk_error_msg("overwrite `%s'? ", to.path);
			if (!vk_ask_confirmation())
				return 0;
		}
		out = vk_fd(openat(to.dirfd, to.name, O_WRONLY | O_CLOEXEC));
		if (!out.valid()) {
			if (!(job.flags & FILEOP_FORCE)) {
				vk_perror_msg("unable to open `%s'", to.path);
				return -1;
			}
			if (unlinkat(to.dirfd, to.name, 0) < 0) {
				vk_perror_msg("unable to remove `%s'", to.path);
				return -1;
			}
		}
	}
	if (!out.valid()) {
		// New: a name that another process made meanwhile (a link to
		// somewhere else) is not written through.
		out = vk_fd(openat(to.dirfd, to.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
		                   src.st_mode & 0777));
		if (!out.valid()) {
			vk_perror_msg("unable to open `%s'", to.path);
			return -1;
		}
	}
	// Truncated only once it is known not to be the source itself, whatever
	// name reached it.
	struct stat opened;
	if (fstat(out.get(), &opened) < 0) {
		vk_perror_msg("unable to stat `%s'", to.path);
		return -1;
	}
	if (same_file(opened, src))
		return same_file_error(from.path, to.path);
	if (S_ISREG(opened.st_mode) && opened.st_size > 0 && ftruncate(out.get(), 0) < 0) {
		vk_perror_msg("unable to open `%s'", to.path);
		return -1;
	}

	int status = copy_data(in.get(), out.get(), src, opened, from.path);
	if (job.flags & FILEOP_PRESERVE)
		preserve_attributes(out.get(), to, src, &opened);
	if (out.close() < 0) {
		vk_perror_msg("unable to close `%s'", to.path);
		status = -1;
	}
	if (in.close() < 0) {
		vk_perror_msg("unable to close `%s'", from.path);
		status = -1;
	}
	return status;
}

int copy_special(const copy_job &job, const place &from, const place &to,
                 const struct stat &src, bool dest_exists, const struct stat &dst)
{
	if (dest_exists) {
		// Replacing the file a link leads to with a copy of the link would
		// lose the file.
		struct stat target;
		if (S_ISLNK(src.st_mode) && fstatat(from.dirfd, from.name, &target, 0) == 0 &&
		    same_file(target, dst))
			return same_file_error(from.path, to.path);
		if (!(job.flags & FILEOP_FORCE)) {
			errno = EEXIST;
			vk_perror_msg("unable to remove `%s'", to.path);
			return -1;
		}
		if (unlinkat(to.dirfd, to.name, 0) < 0) {
			vk_perror_msg("unable to remove `%s'", to.path);
			return -1;
		}
	}
	if (S_ISLNK(src.st_mode)) {
		char *target = xreadlinkat(from.dirfd, from.name, from.path);
		if (!target)
			return -1;
		int r = symlinkat(target, to.dirfd, to.name);
		free(target);
		if (r < 0) {
			vk_perror_msg("cannot create symlink `%s'", to.path);
			return -1;
		}
		if ((job.flags & FILEOP_PRESERVE) &&
		    fchownat(to.dirfd, to.name, src.st_uid, src.st_gid, AT_SYMLINK_NOFOLLOW) < 0)
			vk_perror_msg("unable to preserve ownership of `%s'", to.path);
		return 0;
	}
	if (S_ISFIFO(src.st_mode)) {
		if (mkfifoat(to.dirfd, to.name, src.st_mode & 0777) < 0) {
			vk_perror_msg("cannot create fifo `%s'", to.path);
			return -1;
		}
	} else if (mknodat(to.dirfd, to.name, src.st_mode & (S_IFMT | 0777), src.st_rdev) < 0) {
		vk_perror_msg("unable to create `%s'", to.path);
		return -1;
	}
	if (job.flags & FILEOP_PRESERVE)
		preserve_attributes(-1, to, src, nullptr);
	return 0;
}

int copy_entry(copy_job &job, const place &from, const place &to, const struct stat &src,
               bool top)
{
	struct stat dst;
	bool dest_exists = fstatat(to.dirfd, to.name, &dst, AT_SYMLINK_NOFOLLOW) == 0;
	if (!dest_exists && errno != ENOENT) {
		vk_perror_msg("unable to stat `%s'", to.path);
		return -1;
	}
	if (dest_exists && same_file(src, dst))
		return same_file_error(from.path, to.path);

	bool contents = job.flags & FILEOP_CONTENTS;
	switch (src.st_mode & S_IFMT) {
	case S_IFDIR: return copy_directory(job, from, to, src, dest_exists, dst, top);
	case S_IFREG: return copy_regular(job, from, to, src, dest_exists, dst);
	case S_IFBLK:
	case S_IFCHR:
	case S_IFIFO:
		if (contents)
			return copy_regular(job, from, to, src, dest_exists, dst);
		return copy_special(job, from, to, src, dest_exists, dst);
	case S_IFSOCK:
	case S_IFLNK: return copy_special(job, from, to, src, dest_exists, dst);
	}
	vk_error_msg("internal error: unrecognized file type");
	return -1;
}

} // namespace

int copy_file(const char *source, const char *dest, int flags)
{
	struct stat src;
	if (((flags & FILEOP_DEREFERENCE) ? stat(source, &src) : lstat(source, &src)) < 0) {
		vk_perror_msg("%s", source);
		return -1;
	}
	copy_job job;
	job.flags = flags;
	job.umask = umask(0);
	umask(job.umask);
	job.source = source;
	job.source_len = strlen(source);
	job.dest = dest;
	return copy_entry(job, {AT_FDCWD, source, source}, {AT_FDCWD, dest, dest}, src, true);
}
