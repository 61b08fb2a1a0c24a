// Shared by the fuzz targets: the library's exits come back here instead of
// ending the process, so one run can try many inputs.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern jmp_buf vk_fuzz_exit;
extern bool vk_fuzz_armed;
// The status the last exit asked for.
extern int vk_fuzz_exit_status;

// Splits the input at NUL bytes into owned texts.
inline std::vector<std::string> split_fields(const uint8_t *data, size_t size)
{
	std::vector<std::string> fields(1);
	for (size_t i = 0; i < size; i++) {
		if (data[i] == 0)
			fields.emplace_back();
		else
			fields.back() += char(data[i]);
	}
	return fields;
}
