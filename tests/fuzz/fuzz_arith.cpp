// $(( )) arithmetic over any text: the input split at NUL bytes is the
// expression, then the texts of the variables a, b and c.  Assignments
// store into the same three.

#include "fuzz_harness.h"

#include "shell/arith.h"

#include <string>

namespace {

std::vector<std::string> values;

std::string *slot(std::string_view name)
{
	if (name.size() != 1 || name[0] < 'a' || name[0] > 'c')
		return nullptr;
	size_t i = size_t(name[0] - 'a') + 1;
	return i < values.size() ? &values[i] : nullptr;
}

const char *get(std::string_view name, void *)
{
	std::string *s = slot(name);
	return s ? s->c_str() : nullptr;
}

bool set(std::string_view name, int64_t value, void *)
{
	std::string *s = slot(name);
	if (!s)
		return name != "r";
	*s = std::to_string(value);
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	values = split_fields(data, size);
	const msh::arith_env env{get, set, nullptr};
	msh::arith_result r = msh::arith_eval(values[0].c_str(), env);
	if (r.status != msh::arith_status::ok && r.status != msh::arith_status::illegal_number &&
	    r.status != msh::arith_status::assign_failed && !msh::arith_message(r.status))
		__builtin_trap();
	return 0;
}
