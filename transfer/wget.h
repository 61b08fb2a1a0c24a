// The parsers of the wget applet, on their own so that tests and the fuzz
// targets can call them.
#pragma once

#include <cstddef>
#include <cstdint>

struct vk_conn;

struct wget_url {
	char *host;    // an IPv6 literal without its brackets
	uint16_t port; // from the URL, else the scheme's default
	char *path;    // after the first "/" past the host, without it
	char *user;    // "user:password" before an "@", or null
	bool is_ftp;
};

// Parses an http:// or ftp:// URL into `u` (texts are new copies).  Ends
// the applet for another scheme, a bad port or a control character.
void split_url(const char *url, wget_url *u);

// Base64 (RFC 4648, "=" padding) of `src` into dst[size]; false when the
// result with its NUL does not fit.
bool wget_base64(const char *src, char *dst, size_t size);

// The code of an HTTP status line: the number after its first run of
// blanks (0 when there is none).
int http_status_code(const char *line);

// Splits a header line in place: lower-cases the name and returns it, with
// *value at the text after the colon and its blanks, ended at the first CR
// or LF.  Null when the line is not "name: value" with a name of letters,
// digits and "-".
char *http_header_split(char *line, char **value);

// True when the line ends the header block (empty, or CRs and an LF).
bool http_header_end(const char *line);

// A chunk-size line: hexadecimal digits, then optionally blanks and a
// ";extension", then the line end.  False for anything else, a size that
// does not fit 63 bits included.
bool http_chunk_size(const char *line, uint64_t *size);

// Reads a response head from `c` as the download does and, when `body_fd`
// is not negative, the body into it.  For the tests and the fuzz target:
// the result is the status code; failures end the applet.  A redirection
// changes the target but nothing is resolved.
int wget_read_response(vk_conn *c, int body_fd);
