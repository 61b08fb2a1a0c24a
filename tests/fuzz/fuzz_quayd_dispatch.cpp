// The command dispatcher of quayd without a network: the first byte picks
// the session state, the rest is one command line per NUL-separated field.
// Commands that end the process, change the directory, touch files or open
// data connections are left out: the run must not act on this machine.

#include "fuzz_harness.h"

#include "ftpd/quayd.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

static bool allowed(const std::string &line)
{
	std::string clean;
	for (char c : line)
		if ((unsigned char)c >= 32)
			clean += c;
	static const char *const refused[] = {
		"QUIT", "PASS", "CWD", "XCWD", "SITE", "STOR", "APPE", "RETR", "LIST", "NLST",
		"MGET", "MPUT", "PASV", "EPSV", "DELE", "MKD", "XMKD", "RMD", "XRMD", "RNFR", "RNTO",
	};
	for (const char *r : refused)
		if (strncasecmp(clean.c_str(), r, strlen(r)) == 0)
			return false;
	return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int devnull = open("/dev/null", O_WRONLY);
	if (size < 1)
		return 0;
	session.control_out = devnull;
	session.cwd = "/";
	auto fields = split_fields(data + 1, size - 1);
	for (auto &f : fields) {
		session.state = data[0] & 3;
		if (f.size() > 255)
			f.resize(255);
		if (!allowed(f))
			continue;
		parsecmd(f.data());
	}
	session.state = 0;
	session.offset = 0;
	session.user[0] = 0;
	session.userinfo_set = 0;
	config_set_user(nullptr);
	return 0;
}
