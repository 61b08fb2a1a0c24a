// insmod: loads a kernel module with its parameters.

#include "common/libvk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The parameters as the kernel takes them: each followed by a blank, one
// with a blank in it between double quotes.
static char *parameter_text(int count, char **args)
{
	// Room for each argument's text plus two quotes and a blank, hence the 3; the starting 1 is
	// for the final NUL. "a=1" uses 4 of its 6 bytes, and a count of 0 gives an empty string.
	size_t size = 1;
	for (int i = 0; i < count; i++)
		size += strlen(args[i]) + 3;
	auto *text = static_cast<char *>(xmalloc(size));
	char *p = text;
	for (int i = 0; i < count; i++) {
		bool quote = strchr(args[i], ' ') != nullptr;
		size_t n = strlen(args[i]);
		if (quote)
			*p++ = '"';
		memcpy(p, args[i], n);
		p += n;
		if (quote)
			*p++ = '"';
		*p++ = ' ';
	}
	*p = '\0';
	return text;
}

// The load call reuses general error numbers: strerror would call an unresolved symbol "No such
// file or directory".
static const char *load_failure_reason(int err)
{
	switch (err) {
	case ENOENT:
		return "Unknown symbol in module";
	case ESRCH:
		return "Module has wrong symbol version";
	case ENOEXEC:
		return "Invalid module format";
	case EINVAL:
		return "Invalid parameters";
	default:
		return strerror(err);
	}
}

int insmod_main(int argc, char **argv)
{
	if (argc < 2)
		vk_show_usage();
	const char *path = argv[1];
	char *params = parameter_text(argc - 2, argv + 2);

	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		vk_perror_msg_and_die("cannot open module `%s'", path);
	struct stat st;
	if (fstat(fd, &st) < 0)
		vk_perror_msg_and_die("cannot open module `%s'", path);
	// An empty file ends here, as mmap refuses a length of 0.
	void *image = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
	if (image == MAP_FAILED)
		vk_perror_msg_and_die("cannot mmap `%s'", path);

	long ret = syscall(SYS_init_module, image, size_t(st.st_size), params);
	if (ret == 0)
		return 0;
	int err = errno;
	const char *reason = load_failure_reason(err);
	// strerror may change errno while the reason is looked up, so the value saved right after the
	// system call is put back before the message is printed.
	errno = err;
	vk_perror_msg_and_die("cannot insert `%s': %s (%li)", path, reason, ret);
}
