// A walk over a tree relative to open directories: every entry is examined
// and acted on through the descriptor of the directory it lies in, never
// through a full name that another process could change under the walk,
// and without a limit on the depth.
#pragma once

#include "common/grow_array.h"

#include <sys/stat.h>

#include <cstddef>

// Where an entry is: the open directory it lies in and its name there (for
// the top of the walk AT_FDCWD and the operand), with its full name for
// messages.
struct vk_walk_entry {
	int dirfd;
	const char *name;
	const char *path;
	bool top;
};

enum vk_walk_failure { VK_WALK_OPEN, VK_WALK_READ, VK_WALK_REOPEN, VK_WALK_LOOP };

// The walk's calls back.  Results are 0 (done) or -1 (failed); visit may
// also return 1 to enter the directory it was given.
struct vk_walk_ops {
	bool follow; // examine and enter what links lead to (loops are refused)
	// An entry could not be examined (errno tells why).
	int (*stat_failed)(void *context, const vk_walk_entry &at);
	int (*visit)(void *context, const vk_walk_entry &at, struct stat *st);
	// A directory could not be opened or read, or an ancestor could not be
	// opened again (the walk stops), or it is open further up already.
	void (*failed)(void *context, const vk_walk_entry &at, vk_walk_failure why);
	// A directory entered is done; status is what its entries gave.
	int (*leave)(void *context, const vk_walk_entry &at, struct stat *st, int status);
	// Visit needs only the type of an entry that is not a directory, where
	// the directory tells it: such entries are not examined, and visit gets
	// the type alone in st_mode (links are not followed then).
	bool types_suffice = false;
};

// Walks the directory `path`, already examined as `top` (the top itself is
// not visited, only left).  Returns 0 or -1.
int vk_walk_tree(const char *path, const struct stat &top, const vk_walk_ops &ops,
                 void *context);

// Opens the directory `name` below dirfd (without following a link unless
// asked to), and only when it is still the directory that was examined.
int vk_open_directory_at(int dirfd, const char *name, const struct stat &seen, bool follow);

// Changes the mode of `name` below dirfd, never through a link put in its
// place (a link itself cannot be changed: EOPNOTSUPP).
int vk_fchmodat_nofollow(int dirfd, const char *name, mode_t mode);

// The directories from the top of a walk down to the one at hand, each known
// by device and inode.  Only the deepest few keep their descriptor, so a
// tree of any depth needs a bounded number of them; an ancestor's is opened
// again through ".." when the walk comes back to it, and only when it is
// still the directory first seen (a tree moved meanwhile stops the walk).
// A directory entered through a link keeps its parent open: its ".." leads
// elsewhere.
struct vk_dir_chain {
	struct link {
		int fd;
		bool pinned; // its child was reached through a link
		struct stat st;
	};
	grow_array<link> links;

	vk_dir_chain() = default;
	vk_dir_chain(const vk_dir_chain &) = delete;
	vk_dir_chain &operator=(const vk_dir_chain &) = delete;
	~vk_dir_chain();

	// Takes the open directory fd, examined as st, as the deepest.  With
	// `followed`, it may have been reached through a link.
	void push(int fd, const struct stat &st, bool followed = false);
	// The deepest directory's descriptor.
	int fd() const { return links.back().fd; }
	const struct stat &st() const { return links.back().st; }
	// How many directories deep the chain is.
	std::size_t depth() const { return links.count; }
	// Closes and drops the deepest; the one above it is open again
	// afterwards.  False (errno set) when it could not be opened again:
	// the walk must stop there.
	bool pop();
	// Whether the directory is one of the chain (a loop, when entering it).
	bool holds(const struct stat &st) const;
};
