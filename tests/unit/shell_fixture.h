// Drives the shell's lexer and parser over a text, without running
// anything: a fresh arena and input stack, the text as the only source,
// failures caught at a recovery point of the test's own.
#pragma once

#include "shell/msh.h"

#include <unistd.h>

#include <csetjmp>
#include <string>
#include <vector>

namespace shell_test {

inline std::string shell_input;

inline void reset_shell(const std::string &text)
{
	using namespace msh;
	arena_init();
	forget_variables();
	forget_functions();
	level = level_record{};
	level.source_top = -1;
	level.text_cursor = line_buffer;
	current_area = 1;
	pending_heres = active_heres = nullptr;
	input_ended = false;
	in_compound = 0;
	line_number = 1;
	at_start = 1;
	peek_token = 0;
	pending_fd = -1;
	is_interactive = 0;
	for (int &o : option_flags)
		o = 0;
	// Parse only: no diagnostic ends the process, no substitution runs.
	opt('n') = 1;
	set_special("IFS", " \t\n");
	shell_input = text;
	source_arg a{};
	a.word = reinterpret_cast<const unsigned char *>(shell_input.c_str());
	a.fd = -1;
	a.buf_id = uint32_t(-1);
	push_source(&a, string_reader, SOURCE_OTHER);
}

// Diagnostics go to a pipe that the test reads back.
class captured_stderr {
public:
	captured_stderr()
	{
		if (pipe(fds_) == 0) {
			saved_ = dup(2);
			dup2(fds_[1], 2);
			close(fds_[1]);
		}
	}
	std::string text()
	{
		dup2(saved_, 2);
		close(saved_);
		std::string s;
		char buf[512];
		ssize_t n;
		while ((n = read(fds_[0], buf, sizeof buf)) > 0)
			s.append(buf, size_t(n));
		close(fds_[0]);
		done_ = true;
		return s;
	}
	~captured_stderr()
	{
		if (!done_)
			text();
	}

private:
	int fds_[2] = {-1, -1};
	int saved_ = -1;
	bool done_ = false;
};

} // namespace shell_test
