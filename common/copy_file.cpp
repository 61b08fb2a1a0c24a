// copy_file: a file, a special file, a link or a whole tree, with its owner,
// permissions and times on request.

#include "common/fs.h"
#include "common/libvk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Each directory being copied, innermost first, with the directory it is
// copied into.  A source directory that is one of either kind is a loop: a
// link back up the tree, or the copy growing inside what it copies.
struct copy_level {
	const copy_level *up;
	dev_t src_dev;
	ino_t src_ino;
	dev_t dst_dev;
	ino_t dst_ino;
};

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
constexpr size_t buffer_size = 64 * 1024;
static char buffer[buffer_size];

// Copies `len` bytes from the current offsets, or everything up to the end
// of the input when `len` is negative.  The kernel copies while it can; its
// end is taken for the real one once `expect` bytes (the size the file had)
// are through.  0, or -1 after a message.
int copy_span(int in, int out, off_t len, off_t expect)
{
	bool kernel = expect > 0;
	off_t done = 0;
	while (len != 0) {
		if (kernel) {
			size_t want = len < 0 || off_t(kernel_chunk) < len ? kernel_chunk : size_t(len);
			ssize_t n = copy_file_range(in, nullptr, out, nullptr, want, 0);
			if (n > 0) {
				done += n;
				if (len > 0)
					len -= n;
				continue;
			}
			if (n == 0 && done >= expect)
				return 0;
			// Not offered here, or an end that some pseudo-files report too
			// early: plain reads and writes go on from the same offsets,
			// and tell a read error from a write error.
			kernel = false;
			continue;
		}
		size_t want = len < 0 || off_t(buffer_size) < len ? buffer_size : size_t(len);
		ssize_t n = safe_read_terminal(in, buffer, want, false);
		if (n == 0)
			return 0;
		if (n < 0) {
			vk_perror_msg("Read error");
			return -1;
		}
		if (vk_full_write(out, buffer, size_t(n)) != n) {
			vk_perror_msg("%s", vk_msg_write_error);
			return -1;
		}
		if (len > 0)
			len -= n;
	}
	return 0;
}

// Copies only the data of a file with holes, so that the copy has the same
// holes: a large sparse file would otherwise fill the flash with zeros.
// 1 when the file system cannot tell where the data is.
int copy_sparse(int in, int out)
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
			vk_perror_msg("Read error");
			return -1;
		}
		off_t hole = lseek(in, data, SEEK_HOLE);
		if (hole < 0 || lseek(in, data, SEEK_SET) < 0) {
			vk_perror_msg("Read error");
			return -1;
		}
		if (lseek(out, data, SEEK_SET) < 0) {
			vk_perror_msg("%s", vk_msg_write_error);
			return -1;
		}
		if (copy_span(in, out, hole - data, hole - data) < 0)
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
// does not tell (pseudo-files report a size their data does not fill).
bool has_holes(int in, const struct stat &st)
{
	if (!S_ISREG(st.st_mode) || st.st_size == 0)
		return false;
	off_t hole = lseek(in, 0, SEEK_HOLE);
	bool holes = hole >= 0 && hole < st.st_size;
	lseek(in, 0, SEEK_SET);
	return holes;
}

// Holes are kept only in a regular file; anything else (a device, a pipe,
// a terminal) is given every byte.
int copy_data(int in, int out, const struct stat &st, const struct stat &out_st)
{
	if (S_ISREG(out_st.st_mode) && has_holes(in, st)) {
		int r = copy_sparse(in, out);
		if (r <= 0)
			return r;
	}
	// A size of 0 may be a pseudo-file whose data only reads show.
	return copy_span(in, out, -1, st.st_size);
}

// ---- attributes ------------------------------------------------------------

// The set-user-id and set-group-id bits are only kept with the owner.
// `now`, when known, is what the destination already has: what matches is
// not set again.
void preserve_attributes(int fd, const char *dest, const struct stat &src, const struct stat *now)
{
	const struct timespec times[2] = {src.st_atim, src.st_mtim};
	mode_t mode = src.st_mode & 07777;
	int r = fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, dest, times, 0);
	if (r < 0)
		vk_perror_msg("unable to preserve times of `%s'", dest);
	if (!now || now->st_uid != src.st_uid || now->st_gid != src.st_gid) {
		r = fd >= 0 ? fchown(fd, src.st_uid, src.st_gid) : chown(dest, src.st_uid, src.st_gid);
		if (r < 0) {
			mode &= ~mode_t(06000);
			vk_perror_msg("unable to preserve ownership of `%s'", dest);
		}
		now = nullptr;
	}
	// A change of owner or a write may have dropped set-id bits since.
	if (now && (now->st_mode & 07777) == mode && !(mode & 06000))
		return;
	r = fd >= 0 ? fchmod(fd, mode) : chmod(dest, mode);
	if (r < 0)
		vk_perror_msg("unable to preserve permissions of `%s'", dest);
}

// ---- each kind of source ---------------------------------------------------

int copy_entry(const char *source, const char *dest, int flags, const copy_level *up);

int copy_directory(const char *source, const char *dest, int flags, const struct stat &src,
                   bool dest_exists, const struct stat &dst, const copy_level *up)
{
	if (!(flags & FILEOP_RECURSE)) {
		vk_error_msg("%s: omitting directory", source);
		return -1;
	}
	if (dest_exists && !S_ISDIR(dst.st_mode)) {
		vk_error_msg("`%s' is not a directory", dest);
		return -1;
	}
	for (const copy_level *l = up; l; l = l->up) {
		if ((l->src_dev == src.st_dev && l->src_ino == src.st_ino) ||
		    (l->dst_dev == src.st_dev && l->dst_ino == src.st_ino)) {
			vk_error_msg("%s: directory loop", source);
			return -1;
		}
	}
	if (!up && lies_within(src, dest, dest_exists)) {
		vk_error_msg("cannot copy a directory, `%s', into itself, `%s'", source, dest);
		return -1;
	}

	mode_t old_umask = umask(0);
	umask(old_umask);
	mode_t perms = src.st_mode & 07777;
	if (!(flags & FILEOP_PRESERVE))
		perms = src.st_mode & 0777 & ~old_umask;
	struct stat made = dst;
	if (!dest_exists) {
		umask(0);
		int r = mkdir(dest, perms | 0700);
		int err = errno;
		umask(old_umask);
		if (r < 0) {
			errno = err;
			vk_perror_msg("cannot create directory `%s'", dest);
			return -1;
		}
		if (lstat(dest, &made) < 0) {
			vk_perror_msg("unable to stat `%s'", dest);
			return -1;
		}
	}

	int status = 0;
	DIR *dir = opendir(source);
	if (!dir) {
		vk_perror_msg("unable to open directory `%s'", source);
		status = -1;
	} else {
		copy_level here = {up, src.st_dev, src.st_ino, made.st_dev, made.st_ino};
		while (struct dirent *e = readdir(dir)) {
			char *from = concat_subpath_file(source, e->d_name);
			if (!from)
				continue;
			char *to = concat_path_file(dest, e->d_name);
			if (copy_entry(from, to, flags, &here) < 0)
				status = -1;
			free(to);
			free(from);
		}
		closedir(dir);
		if (!dest_exists && chmod(dest, src.st_mode & 0777 & ~old_umask) < 0) {
			vk_perror_msg("unable to change permissions of `%s'", dest);
			status = -1;
		}
	}
	if (flags & FILEOP_PRESERVE)
		preserve_attributes(-1, dest, src, nullptr);
	return status;
}

int copy_regular(const char *source, const char *dest, int flags, const struct stat &src,
                 bool dest_exists, const struct stat &dst)
{
	vk_fd in(open(source, O_RDONLY | O_CLOEXEC));
	if (!in.valid()) {
		vk_perror_msg("unable to open `%s'", source);
		return -1;
	}
	vk_fd out;
	if (dest_exists) {
		// A link to the source would be truncated through: ask its target.
		struct stat target;
		if (S_ISLNK(dst.st_mode) && stat(dest, &target) == 0 && same_file(target, src))
			return same_file_error(source, dest);
		if (flags & FILEOP_INTERACTIVE) {
			vk_error_msg("overwrite `%s'? ", dest);
			if (!vk_ask_confirmation())
				return 0;
		}
		out = vk_fd(open(dest, O_WRONLY | O_CLOEXEC));
		if (!out.valid()) {
			if (!(flags & FILEOP_FORCE)) {
				vk_perror_msg("unable to open `%s'", dest);
				return -1;
			}
			if (unlink(dest) < 0) {
				vk_perror_msg("unable to remove `%s'", dest);
				return -1;
			}
		}
	}
	if (!out.valid()) {
		// New: a name that another process made meanwhile (a link to
		// somewhere else) is not written through.
		out = vk_fd(open(dest, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, src.st_mode & 0777));
		if (!out.valid()) {
			vk_perror_msg("unable to open `%s'", dest);
			return -1;
		}
	}
	// Truncated only once it is known not to be the source itself, whatever
	// name reached it.
	struct stat opened;
	if (fstat(out.get(), &opened) < 0) {
		vk_perror_msg("unable to stat `%s'", dest);
		return -1;
	}
	if (same_file(opened, src))
		return same_file_error(source, dest);
	if (S_ISREG(opened.st_mode) && opened.st_size > 0 && ftruncate(out.get(), 0) < 0) {
		vk_perror_msg("unable to open `%s'", dest);
		return -1;
	}

	int status = copy_data(in.get(), out.get(), src, opened);
	if (flags & FILEOP_PRESERVE)
		preserve_attributes(out.get(), dest, src, &opened);
	if (out.close() < 0) {
		vk_perror_msg("unable to close `%s'", dest);
		status = -1;
	}
	if (in.close() < 0) {
		vk_perror_msg("unable to close `%s'", source);
		status = -1;
	}
	return status;
}

int copy_special(const char *source, const char *dest, int flags, const struct stat &src,
                 bool dest_exists, const struct stat &dst)
{
	if (dest_exists) {
		// Replacing the file a link leads to with a copy of the link would
		// lose the file.
		struct stat target;
		if (S_ISLNK(src.st_mode) && stat(source, &target) == 0 && same_file(target, dst))
			return same_file_error(source, dest);
		if (!(flags & FILEOP_FORCE)) {
			errno = EEXIST;
			vk_perror_msg("unable to remove `%s'", dest);
			return -1;
		}
		if (unlink(dest) < 0) {
			vk_perror_msg("unable to remove `%s'", dest);
			return -1;
		}
	}
	if (S_ISLNK(src.st_mode)) {
		char *target = xreadlink(source);
		if (!target)
			return -1;
		int r = symlink(target, dest);
		free(target);
		if (r < 0) {
			vk_perror_msg("cannot create symlink `%s'", dest);
			return -1;
		}
		if ((flags & FILEOP_PRESERVE) && lchown(dest, src.st_uid, src.st_gid) < 0)
			vk_perror_msg("unable to preserve ownership of `%s'", dest);
		return 0;
	}
	if (S_ISFIFO(src.st_mode)) {
		if (mkfifo(dest, src.st_mode & 0777) < 0) {
			vk_perror_msg("cannot create fifo `%s'", dest);
			return -1;
		}
	} else if (mknod(dest, src.st_mode & (S_IFMT | 0777), src.st_rdev) < 0) {
		vk_perror_msg("unable to create `%s'", dest);
		return -1;
	}
	if (flags & FILEOP_PRESERVE)
		preserve_attributes(-1, dest, src, nullptr);
	return 0;
}

int copy_entry(const char *source, const char *dest, int flags, const copy_level *up)
{
	struct stat src;
	if (((flags & FILEOP_DEREFERENCE) ? stat(source, &src) : lstat(source, &src)) < 0) {
		vk_perror_msg("%s", source);
		return -1;
	}
	struct stat dst;
	bool dest_exists = lstat(dest, &dst) == 0;
	if (!dest_exists && errno != ENOENT) {
		vk_perror_msg("unable to stat `%s'", dest);
		return -1;
	}
	if (dest_exists && same_file(src, dst))
		return same_file_error(source, dest);

	switch (src.st_mode & S_IFMT) {
	case S_IFDIR: return copy_directory(source, dest, flags, src, dest_exists, dst, up);
	case S_IFREG: return copy_regular(source, dest, flags, src, dest_exists, dst);
	case S_IFBLK:
	case S_IFCHR:
	case S_IFSOCK:
	case S_IFIFO:
	case S_IFLNK: return copy_special(source, dest, flags, src, dest_exists, dst);
	}
	vk_error_msg("internal error: unrecognized file type");
	return -1;
}

} // namespace

int copy_file(const char *source, const char *dest, int flags)
{
	return copy_entry(source, dest, flags, nullptr);
}
