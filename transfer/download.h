// Download clients (wget, ftpget): a buffered reader of lines and bytes on
// a connected descriptor, and the passive FTP client both applets share.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- connection reader -------------------------------------------------

// Reads lines and bytes from one descriptor.  Lines are bounded by the
// caller's buffer; bytes of a body go straight into the caller's buffer
// once what was read ahead is used up.  A read that waits longer than the
// idle limit for a byte fails with ETIMEDOUT; lines may take at most
// `line_budget` bytes in all (the rest of an over-long line included),
// after which a read fails with EMSGSIZE.
struct vk_conn {
	int fd = -1;
	size_t start = 0;
	size_t end = 0;
	bool eof = false;
	long idle_ms = -1;           // no limit when negative
	struct timespec since = {};  // when the last byte arrived
	uint64_t line_budget = UINT64_MAX;
	char buf[4096];
};

enum vk_line_result : int {
	VK_LINE_OK = 0,       // a whole line, its LF (if any) kept
	VK_LINE_TOO_LONG = 1, // the line did not fit: its rest was read and dropped
	VK_LINE_EOF = -1,     // nothing before the end of input
	VK_LINE_ERROR = -2,   // a read failed (errno says why)
};

// The idle limit every connection attached from now on gets, in seconds
// (0: none).  900 until changed.
extern unsigned vk_download_idle_seconds;

// xconnect within the idle limit: a server whose host never answers is
// given up as one that stops sending is.  Failures end the applet.
int vk_download_connect(const struct sockaddr_in *server);

// Attaches a connection; its idle limit is vk_download_idle_seconds.
void vk_conn_attach(vk_conn *c, int fd);
// Reads one line (through its LF, or to the end of input) into line[size]:
// at most size-1 characters and a NUL.  A read interrupted by a signal is
// retried.
vk_line_result vk_conn_getline(vk_conn *c, char *line, size_t size);
// Up to `count` bytes: what was read ahead first, else one read().  0 at
// the end of input; -1 with errno (EINTR included, so that the caller can
// do its periodic work between tries).
ssize_t vk_conn_read(vk_conn *c, void *dst, size_t count);

// True when `text` holds a control character (below 0x20 or 0x7f) other
// than those in `allowed`.
bool vk_has_control_char(const char *text, const char *allowed = "");

// Text a server sent, for a message: control characters shown as ^X, at
// most `size` - 1 characters.  One of a few rotating buffers, so that a
// message may show two.
const char *vk_server_text(const char *text, size_t size = 512);

// ---- output file ----------------------------------------------------------

// Where a body goes.  A regular file (or a new name) is written under a
// temporary name beside it and takes the user's name only once the whole
// body has arrived, so that a failed download leaves the file the user had
// as it was; the temporary is removed at exit and on a fatal signal.
// Anything else (a device, a FIFO) is written itself.
struct vk_output {
	char *name = nullptr; // where the body ends up
	char *temp = nullptr; // the temporary, until it is renamed over `name`
	int fd = -1;
};

// Opens `name` for a whole new body.  Failures end the applet.
void vk_output_create(vk_output *o, const char *name);
// Opens the existing file `name` to append to; its size in *size.  False
// (nothing open) when there is no such file or it is empty.
bool vk_output_append(vk_output *o, const char *name, uint64_t *size);
// Drops what is open and opens `name` for a whole new body instead (a
// server that cannot resume); an appended file stays as it was.
void vk_output_restart(vk_output *o);
// The body is complete: closes, and puts the temporary in the file's
// place.  Failures end the applet.
void vk_output_commit(vk_output *o);
// Closes without keeping anything new (an appended file stays as it was).
void vk_output_abandon(vk_output *o);

// ---- passive FTP client ---------------------------------------------------

struct vk_ftp {
	vk_conn ctl;
	struct sockaddr_in server;
	bool verbose; // the dialogue is echoed on standard error
	int code;     // code of the last reply
	char reply[512];
};

// Connects the control connection (xconnect), checks the greeting and logs
// in with `user` and `password`.  Every failure ends the applet with its
// message.
void vk_ftp_login(vk_ftp *f, const struct sockaddr_in *server, const char *user,
                  const char *password, bool verbose);
// Sends "CMD ARG\r\n" (`arg` may be null) and reads the reply; returns its
// code.  The reply text from its fifth character on is vk_ftp_text().
int vk_ftp_command(vk_ftp *f, const char *cmd, const char *arg);
const char *vk_ftp_text(const vk_ftp *f);
// SIZE: true with the size when the server answered 213.
bool vk_ftp_size(vk_ftp *f, const char *path, uint64_t *size);
// PASV and the data connection to the port it names, on the server's own
// address.
int vk_ftp_open_data(vk_ftp *f);
// REST: true when the server accepted the offset (350).
bool vk_ftp_rest(vk_ftp *f, uint64_t offset);
// RETR: ends the applet unless the server starts the transfer.
void vk_ftp_retr(vk_ftp *f, const char *path);
// After the announced size has been read from the data connection: more
// data ends the applet.
void vk_ftp_expect_end(vk_conn *data);
// After the data connection was closed: the end reply must be 226; QUIT.
void vk_ftp_finish(vk_ftp *f);
