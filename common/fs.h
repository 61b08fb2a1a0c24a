// File-system helpers: copy, remove, walk, directory creation, modes and
// paths.  None of them exits (but for memory exhaustion); all report through
// the message functions and return a status.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

enum : int {
	FILEOP_PRESERVE = 1,
	FILEOP_DEREFERENCE = 2,
	FILEOP_RECURSE = 4,
	FILEOP_FORCE = 8,
	FILEOP_INTERACTIVE = 16,
	// A device or FIFO source is read for its data instead of made again.
	FILEOP_CONTENTS = 32,
};

using vk_stat_fn = int (*)(const char *, struct stat *);
using vk_action_fn = int (*)(const char *name, struct stat *st, void *context);
struct vk_walk_entry;
// The same, told where the file is: its open directory and name there.
using vk_action_at_fn = int (*)(const vk_walk_entry &at, struct stat *st, void *context);

int copy_file(const char *source, const char *dest, int flags);
int remove_file(const char *path, int flags);
int recursive_action(const char *name, int recurse, int follow, int post_order,
                     vk_action_fn on_file, vk_action_fn on_dir, void *context);
int recursive_action_at(const char *name, int recurse, int follow, int post_order,
                        vk_action_at_fn on_file, vk_action_at_fn on_dir, void *context);
int vk_make_directory(char *path, long mode, int flags);
int vk_parse_mode(const char *text, mode_t *mode);
const char *vk_mode_string(mode_t mode);

bool vk_is_dot_or_dotdot(const char *name);
char *concat_path_file(const char *path, const char *name);
char *concat_subpath_file(const char *path, const char *name);
char *vk_get_last_path_component(char *path);
char *vk_simplify_path(const char *path);
char *xgetcwd(char *buf);
char *xreadlink(const char *path);
// The same for `name` below dirfd; `path` names it in the message.
char *xreadlinkat(int dirfd, const char *name, const char *path);
int is_directory(const char *name, int follow, struct stat *st);

int vk_stat(const char *name, struct stat *st);
int vk_lstat(const char *name, struct stat *st);
int cp_mv_stat2(const char *name, struct stat *st, vk_stat_fn sf);
int cp_mv_stat(const char *name, struct stat *st);
int vk_ask_confirmation();
