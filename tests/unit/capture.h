// Runs a piece of code with descriptors 1 and 2 sent to files, and returns
// what it wrote.  `merged` sends both to one file, to check their order.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

struct captured {
	std::string out;
	std::string err;
};

inline std::string read_all(FILE *f)
{
	std::string s;
	rewind(f);
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		s.append(buf, n);
	fclose(f);
	return s;
}

template <class F> captured capture(F body, bool merged = false)
{
	fflush(stdout);
	fflush(stderr);
	FILE *o = tmpfile();
	FILE *e = merged ? nullptr : tmpfile();
	int saved_out = dup(1), saved_err = dup(2);
	dup2(fileno(o), 1);
	dup2(fileno(e ? e : o), 2);
	body();
	fflush(stdout);
	fflush(stderr);
	dup2(saved_out, 1);
	dup2(saved_err, 2);
	close(saved_out);
	close(saved_err);
	captured c;
	c.out = read_all(o);
	if (e)
		c.err = read_all(e);
	return c;
}
