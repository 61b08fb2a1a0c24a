// The shell's lexer and parser over any text, line after line, without
// running anything: input to tree.

#include "fuzz_harness.h"

#include "tests/unit/shell_fixture.h"

constexpr size_t max_input = 16384;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > max_input)
		return 0;
	shell_test::reset_shell(std::string(reinterpret_cast<const char *>(data), size));
	jmp_buf point;
	msh::recovery_point = &point;
	volatile int lines = 0;
	setjmp(point);
	msh::pop_all_levels();
	msh::drop_pending_heres();
	while (!msh::input_ended && lines < 10000) {
		lines = lines + 1;
		msh::release_here_files(1);
		msh::release_area(1);
		msh::merge_free_cells();
		msh::parser_reset();
		msh::in_compound = 0;
		msh::level.text_cursor = msh::line_buffer;
		msh::parse_line();
	}
	msh::release_here_files(1);
	msh::drop_pending_heres();
	return 0;
}
