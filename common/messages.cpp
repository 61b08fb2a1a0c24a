// Messages in the one form every applet uses:
//   name: text[: system error text]
// Standard output is flushed first so that earlier output comes out before
// the message.

#include "common/libvk.h"

#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char *vk_applet_name = "varkit";
int vk_default_error_retval = 1;
// Here rather than beside vk_exit, which a test harness may replace.
void (*vk_exit_hook)(int status);

const char vk_msg_memory_exhausted[] = "memory exhausted";
const char vk_msg_invalid_date[] = "invalid date `%s'";
const char vk_msg_write_error[] = "Write Error";
const char vk_msg_can_not_create_raw_socket[] = "can`t create raw socket";
const char vk_msg_perm_denied_are_you_root[] = "permission denied. (are you root?)";
const char vk_msg_standard_input[] = "standard input";
const char vk_msg_standard_output[] = "standard output";
const char vk_default_login_shell[] = "-/bin/sh";

void vk_verror_msg(const char *fmt, va_list p)
{
	fflush(stdout);
	fprintf(stderr, "%s: ", vk_applet_name);
	vfprintf(stderr, fmt, p);
}

void vk_error_msg(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	vk_verror_msg(fmt, p);
	va_end(p);
	putc('\n', stderr);
}

void vk_error_msg_and_die(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	vk_verror_msg(fmt, p);
	va_end(p);
	putc('\n', stderr);
	vk_exit(vk_default_error_retval);
}

// The error number is taken on entry: the output below may change it.
static void vperror_with(int err, const char *fmt, va_list *p)
{
	fflush(stdout);
	fprintf(stderr, "%s: ", vk_applet_name);
	if (fmt && *fmt) {
		vfprintf(stderr, fmt, *p);
		fputs(": ", stderr);
	}
	fprintf(stderr, "%s\n", strerror(err));
}

void vk_vperror_msg(const char *fmt, va_list p)
{
	int err = errno;
	va_list q;
	va_copy(q, p);
	vperror_with(err, fmt, &q);
	va_end(q);
}

void vk_perror_msg(const char *fmt, ...)
{
	int err = errno;
	va_list p;
	va_start(p, fmt);
	vperror_with(err, fmt, &p);
	va_end(p);
}

void vk_perror_msg_and_die(const char *fmt, ...)
{
	int err = errno;
	va_list p;
	va_start(p, fmt);
	vperror_with(err, fmt, &p);
	va_end(p);
	vk_exit(vk_default_error_retval);
}

void vk_perror_nomsg_and_die()
{
	vperror_with(errno, nullptr, nullptr);
	vk_exit(vk_default_error_retval);
}

void vk_vherror_msg(const char *fmt, va_list p)
{
	int err = h_errno;
	fflush(stdout);
	fprintf(stderr, "%s: ", vk_applet_name);
	if (fmt && *fmt) {
		vfprintf(stderr, fmt, p);
		fputs(": ", stderr);
	}
	fprintf(stderr, "%s\n", hstrerror(err));
}

void vk_herror_msg_and_die(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	vk_vherror_msg(fmt, p);
	va_end(p);
	vk_exit(vk_default_error_retval);
}

void vk_warn_ignoring_args(int n)
{
	if (n)
		vk_perror_msg("ignoring all arguments");
}

// A closed or full standard output is reported, not only in the status.
void vk_fflush_stdout_and_exit(int status)
{
	if (fflush(stdout) || ferror(stdout)) {
		vk_perror_msg("%s", vk_msg_write_error);
		status = vk_default_error_retval;
	}
	vk_exit(status);
}
