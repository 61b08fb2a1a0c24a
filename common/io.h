// Streams and descriptors: checked opens, flushes and error checks of
// standard I/O, and the descriptor reads, writes and copies.
#pragma once

#include "common/fd.h"
#include "common/messages.h"

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

FILE *vk_xfopen(const char *path, const char *mode);
FILE *vk_wfopen(const char *path, const char *mode);
FILE *vk_wfopen_input(const char *name);
int vk_fclose_nonstdin(FILE *f);
int vk_xferror(FILE *f, const char *name);
int vk_xferror_stdout();
void vk_xfflush_stdout();
// For an applet that writes much: standard output, unless a terminal, in
// large blocks.  Called before anything is written to it.
void vk_stdout_block_buffered();
int vk_vfprintf(FILE *f, const char *fmt, va_list p) VK_PRINTF(2, 0);
int vk_printf(const char *fmt, ...) VK_PRINTF(1, 2);
int vk_xprint_file_by_name(const char *name);
void print_and_close_file(FILE *f);

ssize_t safe_read(int fd, void *buf, size_t count);
// safe_read for a loop over one descriptor: the caller asks isatty() once.
ssize_t safe_read_terminal(int fd, void *buf, size_t count, bool terminal);
ssize_t safe_write(int fd, const void *buf, size_t count);
ssize_t vk_full_write(int fd, const void *buf, size_t count);
// Copies from src to dst up to its end, or at most len bytes; the bytes
// copied, or -1 after a message.  With `src_name` a read error names the
// file it came from.
off_t vk_copyfd_eof(int src, int dst);
off_t vk_copyfd_size(int src, int dst, off_t len, const char *src_name = nullptr);
