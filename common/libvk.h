// The shared library of varkit: messages and exits, checked wrappers,
// descriptor and string helpers, option and number parsing, and the
// idle-limited read.
#pragma once

#include <getopt.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// ---- running applet and exit status ----------------------------------

extern const char *vk_applet_name;
extern int vk_default_error_retval;

// Every exit of the shared library goes through here.
[[noreturn]] void vk_exit(int status);

// Prints the running applet's usage and exits 1 (core/applets.cpp).
[[noreturn]] void vk_show_usage();

// ---- shared message texts --------------------------------------------

extern const char *const vk_msg_memory_exhausted;
extern const char *const vk_msg_invalid_date;
extern const char *const vk_msg_write_error;
extern const char *const vk_msg_can_not_create_raw_socket;
extern const char *const vk_msg_perm_denied_are_you_root;
extern const char *const vk_msg_standard_input;
extern const char *const vk_msg_standard_output;
extern const char *const vk_default_login_shell;

// ---- messages ---------------------------------------------------------

#define VK_PRINTF(f, a) __attribute__((format(printf, f, a)))

void vk_verror_msg(const char *fmt, va_list p) VK_PRINTF(1, 0);
void vk_error_msg(const char *fmt, ...) VK_PRINTF(1, 2);
[[noreturn]] void vk_error_msg_and_die(const char *fmt, ...) VK_PRINTF(1, 2);
void vk_vperror_msg(const char *fmt, va_list p) VK_PRINTF(1, 0);
void vk_perror_msg(const char *fmt, ...) VK_PRINTF(1, 2);
[[noreturn]] void vk_perror_msg_and_die(const char *fmt, ...) VK_PRINTF(1, 2);
[[noreturn]] void vk_perror_nomsg_and_die();
void vk_vherror_msg(const char *fmt, va_list p) VK_PRINTF(1, 0);
[[noreturn]] void vk_herror_msg_and_die(const char *fmt, ...) VK_PRINTF(1, 2);
void vk_warn_ignoring_args(int n);

[[noreturn]] void vk_fflush_stdout_and_exit(int status);

// ---- checked allocation ----------------------------------------------

void *xmalloc(size_t size);
void *xrealloc(void *ptr, size_t size);
void *xcalloc(size_t n, size_t size);
char *vk_xstrdup(const char *s);
char *vk_xstrndup(const char *s, size_t n);
char *vk_xasprintf(const char *fmt, ...) VK_PRINTF(1, 2);

// ---- streams ------------------------------------------------------------

FILE *vk_xfopen(const char *path, const char *mode);
FILE *vk_wfopen(const char *path, const char *mode);
FILE *vk_wfopen_input(const char *name);
int vk_fclose_nonstdin(FILE *f);
int vk_xferror(FILE *f, const char *name);
int vk_xferror_stdout();
void vk_xfflush_stdout();
int vk_vfprintf(FILE *f, const char *fmt, va_list p) VK_PRINTF(2, 0);
int vk_printf(const char *fmt, ...) VK_PRINTF(1, 2);
int vk_xprint_file_by_name(const char *name);
void print_and_close_file(FILE *f);

// ---- descriptors ------------------------------------------------------

ssize_t safe_read(int fd, void *buf, size_t count);
// safe_read for a loop over one descriptor: the caller asks isatty() once.
ssize_t safe_read_terminal(int fd, void *buf, size_t count, bool terminal);
ssize_t safe_write(int fd, const void *buf, size_t count);
ssize_t vk_full_write(int fd, const void *buf, size_t count);
off_t vk_copyfd_eof(int src, int dst);

// Closes the descriptor it holds when it goes out of scope.
class vk_fd {
public:
	vk_fd() = default;
	explicit vk_fd(int fd) : fd_(fd) {}
	vk_fd(const vk_fd &) = delete;
	vk_fd &operator=(const vk_fd &) = delete;
	vk_fd(vk_fd &&o) noexcept : fd_(o.release()) {}
	vk_fd &operator=(vk_fd &&o) noexcept;
	~vk_fd();
	int get() const { return fd_; }
	bool valid() const { return fd_ >= 0; }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	// Closes now; the result of close(), or 0 when nothing was open.
	int close();

private:
	int fd_ = -1;
};

// ---- strings ----------------------------------------------------------

char *safe_strncpy(char *dst, const char *src, size_t size);
char *last_char_is(const char *s, int c);
void chomp(char *s);
char *vk_skip_whitespace(const char *s);
size_t vk_strlen(const char *s);
char vk_process_escape_sequence(const char **ptr);

struct llist_t {
	char *data;
	llist_t *link;
};
llist_t *llist_add_to(llist_t *list, char *item);

// ---- options ----------------------------------------------------------

extern const char *vk_opt_complementaly;
extern const struct option *vk_applet_long_options;

// Bit 31 of the result: an incompatibility rule was broken.
inline constexpr unsigned long VK_OPT_INCOMPATIBLE = 0x80000000UL;

unsigned long vk_getopt_ulflags(int argc, char **argv, const char *option_letters, ...);

// ---- numbers ----------------------------------------------------------

struct suffix_mult {
	const char *suffix;
	unsigned int mult;
};

unsigned long vk_xgetularg_bnd_sfx(const char *arg, int base, unsigned long lower,
                                   unsigned long upper, const suffix_mult *suffixes);
unsigned long vk_xgetularg_bnd(const char *arg, int base, unsigned long lower,
                               unsigned long upper);
unsigned long vk_xgetularg10_bnd(const char *arg, unsigned long lower, unsigned long upper);
unsigned long vk_xgetularg10(const char *arg);
long vk_xgetlarg(const char *arg, int base, long lower, long upper);

int safe_strtol(const char *arg, long *out);
int safe_strtoul(const char *arg, unsigned long *out);
int safe_strtoi(const char *arg, int *out);

#include "common/procps.h"
#include "common/inet.h"
#include "common/devices.h"
#include "common/logging.h"
#include "common/icmp.h"
#include "common/netproc.h"
#include "common/routes.h"
#include "common/control.h"
#include "common/download.h"
#include "common/tftp.h"
