// Checked stream wrappers.

#include "common/libvk.h"

#include <unistd.h>
#include <stdio_ext.h>

#include <cerrno>
#include <cstring>

// Wraps stdio so that callers need not test each call themselves. The functions that exit report
// the error and end the program; vk_wfopen and vk_xprint_file_by_name report a failed open and let
// the caller go on.
FILE *vk_xfopen(const char *path, const char *mode)
{
	FILE *f = fopen(path, mode);
	if (!f)
		vk_perror_msg_and_die("%s", path);
	return f;
}

FILE *vk_wfopen(const char *path, const char *mode)
{
	FILE *f = fopen(path, mode);
	if (!f) {
		vk_perror_msg("%s", path);
		// The error has been reported, so a later look at errno does not find it again.
		errno = 0;
	}
	return f;
}

FILE *vk_wfopen_input(const char *name)
{
	// The first test compares pointers, not text.
	if (name == vk_msg_standard_input || !*name || strcmp(name, "-") == 0)
		return stdin;
	return vk_wfopen(name, "r");
}

int vk_fclose_nonstdin(FILE *f)
{
	if (f == stdin)
		return 0;
	return fclose(f);
}

int vk_xferror(FILE *f, const char *name)
{
	if (ferror(f))
		vk_error_msg_and_die("%s", name);
	return 0;
}

int vk_xferror_stdout()
{
	return vk_xferror(stdout, vk_msg_standard_output);
}

void vk_xfflush_stdout()
{
	if (fflush(stdout))
		vk_perror_msg_and_die("%s", vk_msg_standard_output);
}

// The device's C library gives standard output a buffer of 1 KiB, which
// makes a write for every dozen lines of a long listing.  A terminal keeps
// its line buffering.
void vk_stdout_block_buffered()
{
	static char block[16384];
	if (isatty(STDOUT_FILENO))
		return;
	fflush(stdout);
	setvbuf(stdout, block, _IOFBF, sizeof block);
}

// vfprintf fails without marking the stream for some errors (a bad
// multibyte sequence, an oversized result); mark it so ferror() sees it.
static void mark_stream_error(FILE *f)
{
#ifdef _IO_ERR_SEEN
	f->_flags |= _IO_ERR_SEEN;
#else
	// musl's FILE is opaque; its stdio_ext.h has the setter.
	__fseterr(f);
#endif
}

int vk_vfprintf(FILE *f, const char *fmt, va_list p)
{
	int r = vfprintf(f, fmt, p);
	if (r < 0)
		mark_stream_error(f);
	return r;
}

int vk_printf(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	int r = vk_vfprintf(stdout, fmt, p);
	va_end(p);
	return r;
}

void print_and_close_file(FILE *f)
{
	// The copy writes straight to the descriptor, so text still buffered in stdout must go out
	// first to keep the order.
	vk_xfflush_stdout();
	if (vk_copyfd_eof(fileno(f), STDOUT_FILENO) == -1)
		vk_exit(vk_default_error_retval);
	fclose(f);
}

int vk_xprint_file_by_name(const char *name)
{
	FILE *f = vk_wfopen(name, "r");
	if (!f)
		return -1;
	print_and_close_file(f);
	return 0;
}
