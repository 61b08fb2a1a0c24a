/*
 * Feeds literal urls, lines and whole responses to the wget parsing helpers and response reader,
 * and compares what comes back; nothing here touches a network. The string helpers are called
 * directly. The response reader is reached through body_of(), which puts pipes where the
 * connection and the output file would be. Input that must be refused ends the process, so it runs
 * in a death test that expects exit status 1 and matches standard error against a regular
 * expression. Those tests set vk_applet_name first, because the expected messages begin with it.
 */
#include "common/libvk.h"
#include "transfer/download.h"
#include "transfer/wget.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct url_case {
	const char *url;
	// Without the brackets an IPv6 host has in the url.
	const char *host;
	int port;
	const char *path;
	const char *user; // null: none
	bool ftp;
};

const url_case url_cases[] = {
	{"http://example.org", "example.org", 80, "", nullptr, false},
	{"http://example.org/", "example.org", 80, "", nullptr, false},
	{"http://example.org:8080/a/b.bin", "example.org", 8080, "a/b.bin", nullptr, false},
	{"http://example.org:/x", "example.org", 80, "x", nullptr, false},
	{"ftp://host/pub/f", "host", 21, "pub/f", nullptr, true},
	{"http://u:p@h/x", "h", 80, "x", "u:p", false},
	{"http://a@b:c@h:81/x@y", "h", 81, "x@y", "a@b:c", false},
	{"http://[::1]/p", "::1", 80, "p", nullptr, false},
	{"http://[fe80::1:a]:8000/", "fe80::1:a", 8000, "", nullptr, false},
	{"http://user@[2001:db8::2]:9/q?x=1", "2001:db8::2", 9, "q?x=1", "user", false},
	{"http://h/a:b", "h", 80, "a:b", nullptr, false},
	{"http://h:65535", "h", 65535, "", nullptr, false},
	// Percent-encoded user and password are decoded; the first colon as
	// written separates them.
	{"http://al%40ice:p%3As%25@h/x", "h", 80, "x", "al@ice:p:s%", false},
	{"http://u%zz:%4@h/", "h", 80, "", "u%zz:%4", false},
};

class SplitUrl : public ::testing::TestWithParam<url_case> {};

TEST_P(SplitUrl, Fields)
{
	const url_case &c = GetParam();
	wget_url u;
	split_url(c.url, &u);
	EXPECT_STREQ(u.host, c.host);
	EXPECT_EQ(u.port, c.port);
	EXPECT_STREQ(u.path, c.path);
	if (c.user)
		EXPECT_STREQ(u.user, c.user);
	else
		EXPECT_EQ(u.user, nullptr);
	EXPECT_EQ(u.is_ftp, c.ftp);
	// The strings belong to the caller; free() accepts the null user of a url that has none.
	free(u.host);
	free(u.path);
	free(u.user);
}

INSTANTIATE_TEST_SUITE_P(Table, SplitUrl, ::testing::ValuesIn(url_cases));

struct bad_url {
	const char *url;
	const char *message;
};

// The scheme is matched with its case, and 65536 is the first port past the range. The escaped CR
// LF shows that the character check also covers decoded text. An escaped colon is refused in the
// user name, since after decoding "a:b" it would pass for the separator, while the table above
// accepts one in a password.
const bad_url bad_urls[] = {
	{"https://h/", "^wget: not an http or ftp url: https://h/\n$"},
	{"HTTP://h/", "^wget: not an http or ftp url: HTTP://h/\n$"},
	{"h/x", "^wget: not an http or ftp url: h/x\n$"},
	{"http://h:0/", "^wget: bad port in url: http://h:0/\n$"},
	{"http://h:65536/", "^wget: bad port in url: http://h:65536/\n$"},
	{"http://h:80x/", "^wget: bad port in url: http://h:80x/\n$"},
	{"http://h:-1/", "^wget: bad port in url: http://h:-1/\n$"},
	{"http://h/a\r\nX-Evil: 1", "^wget: bad character in url: "},
	{"ftp://h/a\nDELE b", "^wget: bad character in url: "},
	{"ftp://u%0d%0aDELE%20x:p@h/", "^wget: bad character in url: "},
	{"http://a%3Ab:c@h/", "^wget: bad character in url: "},
};

class SplitUrlRefuses : public ::testing::TestWithParam<bad_url> {};

TEST_P(SplitUrlRefuses, WithItsMessage)
{
	vk_applet_name = "wget";
	wget_url u;
	// The call runs in a child process, so its exit does not end the test run and u stays unset
	// here.
	EXPECT_EXIT(split_url(GetParam().url, &u), ::testing::ExitedWithCode(1), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, SplitUrlRefuses, ::testing::ValuesIn(bad_urls));

TEST(WgetBase64, Rfc4648Vectors)
{
	// The lengths cover two, one and no padding characters. The last input has bytes above 0x7f,
	// which must not be sign-extended: its 6-bit groups are 63, 63, 59 and 61, giving "//79".
	const char *cases[][2] = {
		{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
		{"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
		{"\xff\xfe\xfd", "//79"},
	};
	for (auto &c : cases) {
		char out[64];
		// A failure has to stop here, as out might hold no string to compare.
		ASSERT_TRUE(wget_base64(c[0], out, sizeof out)) << c[0];
		EXPECT_STREQ(out, c[1]);
	}
}

TEST(WgetBase64, RefusesWhatDoesNotFit)
{
	char out[509];
	// 381 bytes encode to 508 characters: the most the buffer takes.
	std::string in(381, 'a');
	EXPECT_TRUE(wget_base64(in.c_str(), out, sizeof out));
	EXPECT_EQ(strlen(out), 508u);
	in += 'a';
	// 382 bytes need 128 groups of four, 512 characters and a NUL, which is more than 509.
	EXPECT_FALSE(wget_base64(in.c_str(), out, sizeof out));
}

TEST(HttpStatus, CodeAfterFirstBlanks)
{
	EXPECT_EQ(http_status_code("HTTP/1.1 200 OK\r\n"), 200);
	EXPECT_EQ(http_status_code("HTTP/1.0 \t 404 Not Found\r\n"), 404);
	EXPECT_EQ(http_status_code("HTTP/1.1 100 Continue\r\n"), 100);
	// No blank means no code, and that is reported as 0.
	EXPECT_EQ(http_status_code("garbage\r\n"), 0);
	EXPECT_EQ(http_status_code(""), 0);
}

TEST(HttpHeader, SplitsAndLowerCases)
{
	char line[] = "Content-Length: \t 1234\r\n";
	char *value;
	char *name = http_header_split(line, &value);
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name, "content-length");
	EXPECT_STREQ(value, "1234");

	// A header with nothing after its colon is valid: the value is an empty string, not a failure.
	char empty[] = "X-A:\r\n";
	ASSERT_NE(http_header_split(empty, &value), nullptr);
	EXPECT_STREQ(value, "");

	// Any token character in a name; the blanks after the value go.
	char token[] = "X_Under.Mark~!: spaced value \t \r\n";
	name = http_header_split(token, &value);
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name, "x_under.mark~!");
	EXPECT_STREQ(value, "spaced value");

	for (const char *bad : {"no colon here\r\n", ": empty name\r\n", "Bad Name: x\r\n",
	                        "X(paren): x\r\n", "X\"quote: x\r\n", "\r\n"}) {
		// The function takes a writable line, so each literal is copied first.
		std::string copy = bad;
		EXPECT_EQ(http_header_split(copy.data(), &value), nullptr) << bad;
	}
}

TEST(HttpHeader, EndOfHeaders)
{
	EXPECT_TRUE(http_header_end("\r\n"));
	EXPECT_TRUE(http_header_end("\n"));
	// Extra CRs before the LF still count as an empty line, but a blank does not.
	EXPECT_TRUE(http_header_end("\r\r\n"));
	EXPECT_FALSE(http_header_end("a\r\n"));
	EXPECT_FALSE(http_header_end(" \r\n"));
}

TEST(HttpChunk, Sizes)
{
	// Sizes are hexadecimal, so "10" is 16. Blanks and an extension may follow the digits, but
	// signs, a 0x prefix and a second number are refused. Seventeen digits starting with 1 are
	// 2^64, one more than uint64_t holds.
	const struct {
		const char *line;
		bool ok;
		uint64_t size;
	} cases[] = {
		{"0\r\n", true, 0},
		{"1a\r\n", true, 26},
		{"FFff\n", true, 0xffff},
		{"10;name=value\r\n", true, 16},
		{"10 ; ext\r\n", true, 16},
		{"7fffffffffffffff\r\n", true, 0x7fffffffffffffffull},
		{"800000000000000\r\n", true, 0x800000000000000ull},
		{"10000000000000000\r\n", false, 0},
		{"-1\r\n", false, 0},
		{"+1\r\n", false, 0},
		{"0x10\r\n", false, 0},
		{"g\r\n", false, 0},
		{"\r\n", false, 0},
		{"12 34\r\n", false, 0},
		{"", false, 0},
	};
	for (auto &c : cases) {
		// No row expects 99, so a success that stores nothing is noticed.
		uint64_t size = 99;
		EXPECT_EQ(http_chunk_size(c.line, &size), c.ok) << c.line;
		if (c.ok) {
			EXPECT_EQ(size, c.size) << c.line;
		}
	}
}

// Runs a response through the reader as the download does and returns
// the body it wrote.
std::string body_of(const std::string &response, int *code)
{
	int in[2], out[2];
	EXPECT_EQ(pipe(in), 0);
	EXPECT_EQ(pipe(out), 0);
	// The whole response is written before anything reads it, so it has to fit in the pipe's
	// buffer or this write blocks for ever. The same holds for the body in the second pipe.
	EXPECT_EQ(write(in[1], response.data(), response.size()), ssize_t(response.size()));
	// Without this close the reader would wait for more instead of seeing the end of input.
	close(in[1]);
	vk_conn c;
	vk_conn_attach(&c, in[0]);
	*code = wget_read_response(&c, out[1]);
	close(in[0]);
	// The loop below ends when no write end is left open.
	close(out[1]);
	std::string body;
	char buf[4096];
	ssize_t n;
	while ((n = read(out[0], buf, sizeof buf)) > 0)
		body.append(buf, size_t(n));
	close(out[0]);
	return body;
}

TEST(WgetResponse, LengthChunksAndContinue)
{
	int code;
	// The length bounds the body, so EXTRA is not copied.
	EXPECT_EQ(body_of("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", &code), "hello");
	EXPECT_EQ(code, 200);
	// The interim 100 response is skipped, and without a length the body runs to the end of input.
	EXPECT_EQ(body_of("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nto the end", &code),
	          "to the end");
	// The coding name matches in any case; the chunks of 5 and 1 bytes join up, and neither the
	// extension nor the trailer reaches the body.
	EXPECT_EQ(body_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
	                  "5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nTrailer: 1\r\n\r\n",
	                  &code),
	          "hello!");
}

TEST(WgetResponse, Refusals)
{
	vk_applet_name = "wget";
	int code;
	// A chunk of size 3 followed by "hello" is caught because "lo" stands where the line end
	// should be. Input that stops after a complete chunk is still premature, as the zero-size
	// chunk has not come.
	const struct {
		const char *response;
		const char *message;
	} cases[] = {
		{"", "^wget: no response from server\n$"},
		{"HTTP/1.1 404 Not Found\r\n\r\n", "^wget: server returned error 404: HTTP/1.1 404 Not Found\n$"},
		{"HTTP/1.1 206 Partial\r\n\r\n", "^wget: server returned error 206: HTTP/1.1 206 Partial\n$"},
		{"HTTP/1.1 200 OK\r\nBad Line\r\n\r\n", "^wget: bad header line: Bad Line\n$"},
		{"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", "^wget: content-length 12x is garbage\n$"},
		{"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "^wget: content-length -1 is garbage\n$"},
		{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
		 "^wget: server wants to do gzip transfer encoding\n$"},
		{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "^wget: connection closed prematurely\n$"},
		{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
		 "^wget: bad chunk size: -5\n$"},
		{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "^wget: bad chunk size: zz\n$"},
		{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
		 "^wget: chunk longer than its size\n$"},
		{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "^wget: connection closed prematurely\n$"},
		{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "^wget: connection closed prematurely\n$"},
		{"HTTP/1.1 302 Found\r\nLocation: gopher://h/\r\n\r\n", "^wget: not an http or ftp url: gopher://h/\n$"},
		{"HTTP/1.1 302 Found\r\nLocation: /a\x01" "b\r\n\r\n", "^wget: bad header line: location: "},
	};
	for (auto &c : cases)
		EXPECT_EXIT(body_of(c.response, &code), ::testing::ExitedWithCode(1), c.message) << c.response;
}

TEST(WgetResponse, OverlongLocationIsRefusedOtherHeadersSkipped)
{
	vk_applet_name = "wget";
	int code;
	// Longer than the reader's line buffer. Such a header is dropped when its value is not needed,
	// and the Content-Length after it still counts; a cut Location would lead to the wrong place,
	// so it is fatal.
	std::string longvalue(2000, 'a');
	EXPECT_EQ(body_of("HTTP/1.1 200 OK\r\nX-Long: " + longvalue + "\r\nContent-Length: 2\r\n\r\nok", &code),
	          "ok");
	EXPECT_EXIT(body_of("HTTP/1.1 302 Found\r\nLocation: /" + longvalue + "\r\n\r\n", &code),
	            ::testing::ExitedWithCode(1), "^wget: bad header line: location: /a");
}

} // namespace
